// The default command: the server with its window and tray icon.

#include <QApplication>

#include "command_registry.h"
#include "host/pellmar_window.h"
#include "host/server_backends.h"
#include "settings/app_paths.h"
#include "ui/settings_button.h"

namespace {

int RunWindow(const TCommandContext& ctx) {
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
  return QApplication::exec();
}

TRegisterCommand reg({"", "(none)", "run the server with its window and tray icon", 0,
                      &RunWindow, 0});

}  // namespace
