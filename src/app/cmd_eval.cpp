// --eval TEXT: checks a condition text against the running SCADA runtime as the condition
// editor does and prints one line: True or False (empty for an empty text), exit code 0;
// or the error code, a blank and the message, exit code 2. No runtime: exit code 1.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/host_messages.h"
#include "command_registry.h"
#include "conditions/conditions_decoder.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "settings/app_paths.h"

namespace {

// Keeps the answer on one line whatever the text held.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

int RunEval(const TCommandContext& ctx) {
  const TAppPaths paths(ctx.dir.empty() ? TAppPaths::FolderOf(ctx.executablePath) : ctx.dir);
  TScadaSocketOptions options;
  options.Path = ScadaSocketPath(paths.IniFile());
  SetScadaRuntimeBackend(MakeSocketScadaRuntime(options));
  const int connection = QEB_KelvaroConnect(MakeRuntimeConnectInfo(
      0, static_cast<uint32_t>(getpid()), WM_HOST_COMMAND, ctx.executablePath.c_str()));
  if (connection < 0) {
    std::fprintf(stderr,
                 "pellmar_video_server: the SCADA runtime does not answer at %s (code %d)\n",
                 options.Path.c_str(), connection);
    return 1;
  }
  TCondictionItem item;
  const int32_t code = item.Check(ctx.args.empty() ? std::string() : ctx.args[0]);
  if (code == 0) {
    std::printf("%s\n", item.Decoder().ResultText().c_str());
  } else {
    std::printf("%d %s\n", code, OneLine(item.ErrorText()).c_str());
  }
  QEB_KelvaroDisconnect();
  return code == 0 ? 0 : 2;
}

TRegisterCommand reg({"--eval", "--eval TEXT", "check a condition text against the runtime", 1,
                      &RunEval, 30});

}  // namespace
