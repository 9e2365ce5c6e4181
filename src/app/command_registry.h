#pragma once
// Commands of the program register themselves here (one cmd_*.cpp each), so adding a
// command never touches main.cpp.

#include <string>
#include <vector>

struct TCommandContext {
  std::string dir;                 // --dir DIR, empty = the executable's folder
  std::string executablePath;      // absolute path of the running program
  std::vector<std::string> args;   // arguments that follow the command's own flag
};

// Returns the process exit code.
using TCommandProc = int (*)(const TCommandContext& ctx);

struct TCommandInfo {
  const char* flag;       // "--check"
  const char* synopsis;   // "--check" or "--eval TEXT"
  const char* help;       // one line
  int argCount;           // number of arguments the command takes after its flag
  TCommandProc run;
  int order;              // position in --help
};

struct TRegisterCommand {
  explicit TRegisterCommand(const TCommandInfo& info);
};

const std::vector<TCommandInfo>& RegisteredCommands();
