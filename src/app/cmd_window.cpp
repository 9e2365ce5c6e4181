// The default command: the server with its window and tray icon. Built only where the
// program links the Qt window (a display-free build has --headless alone).

#if __has_include(<QApplication>)

#include <QApplication>

#include "command_registry.h"
#include "host/headless_runner.h"
#include "host/pellmar_window.h"
#include "host/server_backends.h"
#include "settings/app_paths.h"
#include "settings/host_messages.h"
#include "ui/settings_button.h"

namespace {

int RunWindow(const TCommandContext& ctx) {
  // SIGINT and SIGTERM close the window as the runtime's close request does.
  BlockShutdownSignals();
  SetAppFolder(ctx.dir);
  const TServerPaths paths{ctx.executablePath, AppPaths()};
  InstallServerBackends(paths.App);

  int argc = 1;
  char name[] = "pellmar_video_server";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Hiding the window or closing a dialog never ends the program; closing the window does.
  QApplication::setQuitOnLastWindowClosed(false);

  SetSettingsButtonHandler(&RunSettingsButton);
  TPellmarWindow window(paths);
  if (!window.OnCreateDialog()) return 1;
  QObject::connect(&window, &TPellmarWindow::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  const uint32_t handle = window.Handle();
  TShutdownSignals stopSignals([handle] { PostHostMessage(handle, WM_HOST_COMMAND, 3, 0); });
  return QApplication::exec();
}

TRegisterCommand reg({"", "(none)", "run the server with its window and tray icon", 0,
                      &RunWindow, 0});

}  // namespace

#endif
