// Program entry: parses the command line and hands over to one registered command.
// Without a command the server starts with its window (see cmd_window.cpp).

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_registry.h"
#include "conditions/number_format.h"
#include "settings/process_guard.h"

namespace {

std::string ExecutablePath(const char* argv0) {
  char buf[PATH_MAX];
  // readlink() writes no terminator, so one byte of buf is kept free for the one added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    return buf;
  }
  // Without a readable /proc link the name as invoked has to do, and that may be a relative path.
  return argv0;
}

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "Usage: pellmar_video_server [--dir DIR] [COMMAND]\n"
               "\n"
               "Video data server for IP cameras beside a SCADA runtime.\n"
               "\n"
               "Options:\n"
               "  --dir DIR        folder of the settings file, the INI file, Temp/ and\n"
               "                   VideoData/ (default: the program's own folder)\n"
               "  --help           show this text\n"
               "  --version        show the version\n"
               "\n"
               "Commands:\n");
  for (const auto& c : RegisteredCommands()) {
    // The width pads but never cuts: "--eval TEXT" (11 characters) gets five blanks more, while a
    // synopsis longer than 16 pushes its help text to the right.
    std::fprintf(out, "  %-16s %s\n", c.synopsis, c.help);
  }
  std::fprintf(out,
               "\n"
               "Exit codes:\n"
               "  0  orderly end (the runtime's close request, SIGINT/SIGTERM, \"Выгрузить\")\n"
               "  1  the SCADA runtime does not answer\n"
               "  2  bad usage: unknown argument, a --dir folder that does not exist (--check),\n"
               "     no display for the window, a rejected condition (--eval), a camera name\n"
               "     the server refuses (--check)\n"
               "  3  --test-connection: no live view or no picture from the camera\n");
}

// Numbers typed into dialogs and stored in alarm descriptions use the user's regional
// decimal separator. Read it without switching the process locale, so number parsing
// elsewhere stays independent of it.
void TakeRegionalDecimalSeparator() {
  // The empty name takes the locale from the environment (LC_ALL, LC_NUMERIC, LANG). If that names
  // a locale which is not installed, the separator stays as it was.
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (!loc) return;
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  // Only a single '.' or ',' is passed on; a longer radix text leaves the separator unchanged.
  if (radix && (radix[0] == '.' || radix[0] == ',') && radix[1] == '\0') {
    pvs::conditions::SetRegionalDecimalSeparator(radix[0]);
  }
  // Freed last, because radix may point into the locale's own data.
  freelocale(loc);
}

// The result points into the registry's vector, so it holds only while no further command
// registers. The empty flag finds the window command, if that is built in.
const TCommandInfo* FindCommand(const char* flag) {
  for (const auto& c : RegisteredCommands()) {
    if (std::strcmp(c.flag, flag) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Every mode may read the settings file, which holds passwords.
  KeepSecretsOutOfDumps();
  TakeRegionalDecimalSeparator();
  TCommandContext ctx;
  ctx.executablePath = ExecutablePath(argv[0]);
  const TCommandInfo* command = nullptr;

  // Arguments are handled from left to right, so --help or --version ends the program at once,
  // even after a command, unless an earlier argument was already refused.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      PrintHelp(stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("pellmar_video_server %s\n", PVS_VERSION);
      return 0;
    }
    if (std::strcmp(a, "--dir") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pellmar_video_server: --dir needs a folder\n");
        return 2;
      }
      // A repeated --dir replaces the earlier one. It may also follow the command, since the
      // command runs only after the whole line is read.
      ctx.dir = argv[++i];
      continue;
    }
    const TCommandInfo* c = FindCommand(a);
    if (!c || command) {
      std::fprintf(stderr, "pellmar_video_server: %s: %s\nTry --help.\n",
                   c ? "only one command at a time" : "unknown argument", a);
      return 2;
    }
    command = c;
    // The command's arguments are taken as they stand, even when they look like options: "--eval
    // --help" checks the text "--help". For "--eval X --dir D", X is consumed here and the outer
    // loop goes on at --dir.
    for (int k = 0; k < c->argCount; ++k) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pellmar_video_server: %s needs %d argument(s)\n", c->flag,
                     c->argCount);
        return 2;
      }
      ctx.args.emplace_back(argv[++i]);
    }
  }

  // A build without the window has no command with an empty flag; the help then goes to standard
  // error with exit code 2.
  if (!command) command = FindCommand("");  // the window, when it is built
  if (!command) {
    PrintHelp(stderr);
    return 2;
  }
  return command->run(ctx);
}
