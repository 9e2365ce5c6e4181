// --headless: the server without a window, as a service runs it. Status lines go to
// standard output; SIGINT, SIGTERM or the runtime's close request end it.

#include "command_registry.h"
#include "host/headless_runner.h"
#include "host/server_backends.h"
#include "run_report.h"
#include "settings/app_paths.h"

namespace {

int RunHeadlessCommand(const TCommandContext& ctx) {
  // Before any layer starts a thread: a signal must reach only the runner's waiter.
  BlockShutdownSignals();
  SetAppFolder(ctx.dir);
  THeadlessOptions options;
  options.Paths = {ctx.executablePath, AppPaths()};
  const TAppPaths paths = options.Paths.App;
  InstallServerBackends(paths);
  options.OnStarting = [paths] { ReportStarting(paths); };
  options.OnEnded = [](const std::string& why) { ReportEnded(why); };
  const int code = RunHeadless(std::move(options));
  if (code == kExitNoRuntime) ReportNoRuntime(paths);
  return code;
}

TRegisterCommand reg({"--headless", "--headless",
                      "run without a window; the status log goes to standard output", 0,
                      &RunHeadlessCommand, 5});

}  // namespace
