// The default command: the server with its window and tray icon. Built only where the
// program links the Qt window (a display-free build has --headless alone).

#if __has_include(<QApplication>)

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/host_messages.h"
#include "command_registry.h"
#include "host/headless_runner.h"
#include "host/pellmar_window.h"
#include "host/server_backends.h"
#include "run_report.h"
#include "settings/app_paths.h"
#include "ui/settings_button.h"
#include "ui/ui_common.h"

namespace {

const char* const kNoDisplayHint =
    "no display to open the window on; run with --headless for the server without a window "
    "(the status log then goes to standard output)";

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Qt ends the process with abort() when its platform cannot start (no X server at DISPLAY).
// While the application object is made, its messages are held back, and that fatal one
// becomes a plain reason and exit code 2.
std::atomic<bool> gMakingApplication{false};
std::vector<std::string> gHeldMessages;
QtMessageHandler gPreviousHandler = nullptr;

void StartUpMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  if (!gMakingApplication) {
    if (gPreviousHandler) gPreviousHandler(type, context, message);
    return;
  }
  if (type == QtFatalMsg) {
    const char* display = std::getenv("DISPLAY");
    ReportLine(std::string(kNoDisplayHint) + " (DISPLAY=" + (display ? display : "") +
               ", Qt: " + (gHeldMessages.empty() ? message.toStdString() : gHeldMessages[0]) +
               ")");
    _exit(kExitUsage);
  }
  gHeldMessages.push_back(message.toStdString());
}

int RunWindow(const TCommandContext& ctx) {
  // SIGINT and SIGTERM close the window as the runtime's close request does.
  BlockShutdownSignals();
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    ReportLine(std::string(kNoDisplayHint) + " (DISPLAY is not set)");
    return kExitUsage;
  }
  SetAppFolder(ctx.dir);
  const TServerPaths paths{ctx.executablePath, AppPaths()};
  InstallServerBackends(paths.App);

  int argc = 1;
  char name[] = "pellmar_video_server";
  char* argv[] = {name, nullptr};
  gPreviousHandler = qInstallMessageHandler(&StartUpMessageHandler);
  gMakingApplication = true;
  QApplication app(argc, argv);
  gMakingApplication = false;
  for (const std::string& m : gHeldMessages) std::fprintf(stderr, "%s\n", m.c_str());
  gHeldMessages.clear();
  // Hiding the window or closing a dialog never ends the program; closing the window does.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's own dialogs (the folder browser, standard buttons) in Russian like the forms.
  if (!InstallQtTranslations())
    ReportLine("warning: Qt's Russian translations (qt6-translations-l10n) are not installed");

  SetSettingsButtonHandler(&RunSettingsButton);
  TPellmarWindow window(paths);
  if (!window.OnCreateDialog([&paths] { ReportStarting(paths.App); })) {
    ReportNoRuntime(paths.App);
    return kExitNoRuntime;
  }
  QObject::connect(&window, &TPellmarWindow::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  const uint32_t handle = window.Handle();
  std::atomic<int> stopSignal{0};
  int code = kExitOk;
  {
    TShutdownSignals stopSignals([handle, &stopSignal, &window](int sig) {
      stopSignal = sig;
      window.NoteStopSignal(sig);
      PostHostMessage(handle, WM_HOST_COMMAND, 3, 0);
    });
    code = QApplication::exec();
  }
  const TStopReason signalReason = StopReasonSignal(stopSignal.load());
  ReportEnded(signalReason.Report.empty() ? window.CloseReason().Report : signalReason.Report);
  return code;
}

TRegisterCommand reg({"", "(none)", "run the server with its window and tray icon", 0,
                      &RunWindow, 0});

}  // namespace

#endif
