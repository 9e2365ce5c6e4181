/*
 * Gives the video server a fixed-size desktop window with a tray icon, and passes everything that
 * arrives from other threads to the window's own thread. The constructor builds the controls,
 * registers a message handle, then creates the server with callbacks that reach into those
 * controls. OnCreateDialog connects the runtime before starting the server, and decides whether
 * the window is shown or stays behind the tray icon. Host, tray and camera messages are queued to
 * Dispatch, while status lines are queued to DrainStatusLines. Closing records a stop reason
 * first, then shuts the server down once through OnDestroyDialog and emits Closed.
 */
#include "host/pellmar_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>
#include <mutex>

#include "base/failure.h"
#include "base/host_messages.h"
#include "host/cam_list_box.h"
#include "host/headless_runner.h"
#include "host/live_view_panel.h"
#include "host/status_grid.h"

// Also becomes the tray tip, because OnCreateDialog passes windowTitle() to AddTrayIcon.
const char* const kPellmarWindowCaption = "Kelvaro Pellmar  сервер видеоданных...";

namespace {

// Guards gSettingsHandler, which is shared by the whole process rather than held per window.
std::mutex gHandlerLock;
TSettingsButtonHandler gSettingsHandler;

constexpr intptr_t kLeftButtonUp = 514;         // single click on the tray icon
constexpr intptr_t kLeftButtonDoubleClick = 515;
constexpr intptr_t kRightButtonUp = 517;
constexpr intptr_t kMiddleButtonUp = 520;
constexpr uintptr_t kTrayIconId = 1;
constexpr int kTipLength = 63;  // the tray tip holds 63 characters

// Painted in code, so no image file has to be present at run time. QPixmap needs a running
// QGuiApplication, so this must not be called from a static initialiser.
QIcon AppIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 128));
  p.drawRoundedRect(2, 2, 60, 60, 10, 10);
  p.setBrush(Qt::white);
  p.drawRoundedRect(10, 22, 32, 22, 4, 4);  // camera body
  p.drawPolygon(QPolygon({QPoint(42, 33), QPoint(55, 24), QPoint(55, 42)}));  // lens cone
  p.setBrush(QColor(0, 255, 0));
  p.drawEllipse(QPoint(18, 29), 3, 3);  // recording light
  return QIcon(pm);
}

QFont WindowFont() {
  QFont f;
  f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                 QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  // Sized in pixels rather than points, because the controls sit at fixed pixel coordinates and
  // text that grew with the screen's DPI would overflow them.
  f.setPixelSize(11);
  // The family above is a narrow face; where it is missing the substitutes are wider, and
  // a condensed cut keeps the texts inside the sizes this window was laid out for.
  f.setStretch(QFont::SemiCondensed);
  return f;
}

}  // namespace

// Replaces any earlier handler. An empty one turns the settings button into a no-op.
void SetSettingsButtonHandler(TSettingsButtonHandler handler) {
  std::lock_guard<std::mutex> g(gHandlerLock);
  gSettingsHandler = std::move(handler);
}

TPellmarWindow::TPellmarWindow(TServerPaths paths, QWidget* parent) : QDialog(parent) {
  setObjectName("PellmarWindow");
  setWindowTitle(QString::fromUtf8(kPellmarWindowCaption));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  setWindowIcon(AppIcon());
  setFont(WindowFont());
  setFixedSize(661, 518);
  // Must precede the service callbacks below, which dereference panels_ and camList_.
  BuildControls();

  // Messages from the runtime, the tray and the camera layer arrive on any thread and are
  // handled on this one.
  handle_ = RegisterHostWindow([this](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // Queuing also means that a message arriving during construction waits for the event loop, so
    // Dispatch does not run before server_ exists. With this as the context object, calls still
    // pending when the window is destroyed are dropped.
    QMetaObject::invokeMethod(
        this, [this, msg, wParam, lParam] { Dispatch(msg, wParam, lParam); },
        Qt::QueuedConnection);
  });

  THostServices services;
  services.WindowHandle = handle_;
  services.PanelHandle = [this](int position) -> uint32_t {
    // Positions outside 0..8 get 0, which the server takes as no panel, so a tenth camera has no
    // live view here.
    return (position >= 0 && position < 9) ? panels_[static_cast<size_t>(position)]->Handle()
                                           : 0;
  };
  services.FillCAMList = [this](const TPellmarSettings& settings) {
    std::vector<TCamListEntry> entries;
    for (int32_t i = 0; i < settings.Count(); ++i) {
      const THikVisionCAMSettings* cam = settings.GetItem(i);
      entries.push_back({cam->name, cam->ip_address, cam->description});
    }
    camList_->FillCAMList(std::move(entries));
    // A panel names the enabled camera it belongs to, so a camera whose live view has
    // stopped is not taken for a disabled one.
    for (int i = 0; i < 9; ++i) {
      // With four cameras configured, positions 4 to 8 get a null record and therefore an empty
      // name, the same as a disabled camera.
      const THikVisionCAMSettings* cam = i < settings.Count() ? settings.GetItem(i) : nullptr;
      panels_[static_cast<size_t>(i)]->SetCamera(
          cam && cam->enabled ? QString::fromStdString(cam->name) : QString());
    }
  };
  // Qt keeps override cursors on a stack, so each BeginBusy needs its own EndBusy or the wait
  // cursor stays.
  services.BeginBusy = [] { QApplication::setOverrideCursor(Qt::WaitCursor); };
  services.EndBusy = [] { QApplication::restoreOverrideCursor(); };
  // The server takes the thread that creates it as its host thread, so start-up, shutdown and
  // camera messages have to stay on this window's thread.
  server_ = std::make_unique<TPellmarServer>(std::move(services), std::move(paths));

  // Lines can be added from any thread, so the wake-up only queues a drain and leaves the list
  // widget to this thread.
  server_->StatusLog().SetWakeup([this] {
    QMetaObject::invokeMethod(this, [this] { DrainStatusLines(); }, Qt::QueuedConnection);
  });

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect r = screen->availableGeometry();
    // Centres within the area left free by task bars. For a free area of 1920 x 1040 at the
    // origin, the centre (959, 519) less (330, 259) puts the window at (629, 260).
    move(r.center() - QPoint(width() / 2, height() / 2));
  }
}

// The shutdown comes first, while the panels, the log wake-up and the message handle still exist.
// The wake-up is cleared next because its callback captures this window. Child widgets outlive
// server_, since the base class deletes them after the members are gone.
TPellmarWindow::~TPellmarWindow() {
  OnDestroyDialog();
  server_->StatusLog().SetWakeup({});
  UnregisterHostWindow(handle_);
}

// Every widget gets a parent, directly or through a layout or tab page, so Qt frees them all with
// the window and the stored pointers do not own anything.
void TPellmarWindow::BuildControls() {
  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl");
  pages_->setGeometry(6, 5, 645, 470);

  auto* camerasSheet = new QWidget;
  camerasSheet->setObjectName("CamerasTabSheet");
  pages_->addTab(camerasSheet, QStringLiteral("Камеры"));
  auto* camerasLayout = new QVBoxLayout(camerasSheet);
  camerasLayout->setContentsMargins(0, 0, 0, 0);
  camerasPages_ = new QTabWidget(camerasSheet);
  camerasPages_->setObjectName("CamerasPageControl");
  camerasLayout->addWidget(camerasPages_);

  // "Список": picture and advice at the top, the camera list and the status log below.
  auto* listSheet = new QWidget;
  listSheet->setObjectName("CAMListTabSheet");
  camerasPages_->addTab(listSheet, QStringLiteral("Список"));
  auto* listLayout = new QVBoxLayout(listSheet);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  auto* top = new QWidget(listSheet);
  top->setMinimumHeight(71);
  auto* picture = new QLabel(top);
  picture->setObjectName("Image1");
  picture->setGeometry(6, 7, 64, 64);
  picture->setPixmap(AppIcon().pixmap(64, 64));
  auto* advice = new QLabel(top);
  advice->setObjectName("InfoLabel");
  advice->setGeometry(81, 8, 543, 59);
  advice->setAlignment(Qt::AlignCenter);
  advice->setWordWrap(true);
  QFont bold = font();
  bold.setBold(true);
  advice->setFont(bold);
  advice->setText(QStringLiteral(
      "Мы рекомендуем выполнять все настройки для камер HikVision в редакторе "
      "технологических данных. Только в нем вы можете добавить новую камеру и привязать ее к "
      "элементу отображения. Все настройки, выполненные из сервера не будут занесены в "
      "дистрибутивный комплект вашего проекта."));
  listLayout->addWidget(top);
  listLayout->addStretch(1);
  camList_ = new TCamListBox(listSheet);
  camList_->setFixedSize(629, 191);
  listLayout->addWidget(camList_, 0, Qt::AlignLeft);
  statusList_ = new TStatusListEditor(listSheet);
  statusList_->setFixedSize(629, 143);
  listLayout->addWidget(statusList_, 0, Qt::AlignLeft);

  // "Состояние": nine live views in a 3 x 3 grid, numbered row by row.
  auto* screensSheet = new QWidget;
  screensSheet->setObjectName("ScreensTabSheet");
  camerasPages_->addTab(screensSheet, QStringLiteral("Состояние"));
  auto* screensLayout = new QVBoxLayout(screensSheet);
  screensLayout->setContentsMargins(0, 0, 0, 0);
  auto* background = new QWidget(screensSheet);
  background->setObjectName("BackGroundPanel");
  screensLayout->addWidget(background);
  for (int i = 0; i < 9; ++i) {
    auto* panel = new TLiveViewPanel(background);
    panel->setObjectName(QStringLiteral("Cam%1Panel").arg(i + 1));
    // Column is i % 3 and row is i / 3. Panel index 5 is column 2, row 1, which places it at x = 2
    // + 416 = 418 and y = 3 + 136 = 139.
    panel->setGeometry(2 + 208 * (i % 3), 3 + 136 * (i / 3), 208, 136);
    panels_[static_cast<size_t>(i)] = panel;
  }
  camerasPages_->setCurrentWidget(listSheet);

  auto button = [this](const char* name, const QString& caption, int x) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(name);
    b->setGeometry(x, 487, 75, 22);
    // A QDialog makes a focused auto-default button the default one. Turning that off keeps Enter
    // on the hide button unless code changes it, so Enter cannot unload the server by accident.
    b->setAutoDefault(false);
    return b;
  };
  hideButton_ = button("HideBitBtn", QStringLiteral("Скрыть"), 255);
  closeButton_ = button("CloseBitBtn", QStringLiteral("Выгрузить"), 335);
  settingsButton_ = button("SettingsBitBtn", QStringLiteral("Настроить..."), 576);
  hideButton_->setDefault(true);
  connect(hideButton_, &QPushButton::clicked, this, &TPellmarWindow::HideBitBtnClick);
  connect(closeButton_, &QPushButton::clicked, this, &TPellmarWindow::CloseBitBtnClick);
  connect(settingsButton_, &QPushButton::clicked, this, &TPellmarWindow::SettingsBitBtnClick);
}

// False means the runtime connection failed and nothing was started or shown. The connected
// callback runs between the connection and StartUp. A StartUp failure still returns true, because
// the parts already started keep running and the window must stay to report it.
bool TPellmarWindow::OnCreateDialog(const std::function<void()>& connected) {
  if (server_->ConnectRuntime() < 0) return false;
  if (connected) connected();
  try {
    server_->StartUp();
  } catch (const std::exception& e) {
    show();
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("pellmar_video_server"),
                                QString::fromStdString(e.what()), QMessageBox::Ok, this);
    box->setObjectName("StartupErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the caller can go on to its event loop. Nothing keeps a pointer
    // to the box, hence WA_DeleteOnClose above.
    box->open();
    DrainStatusLines();
    return true;
  }
  DrainStatusLines();
  // With a working tray icon the window stays hidden until a double click. Without one it must be
  // shown, or the user could not reach it.
  if (!AddTrayIcon(handle_, windowTitle(), WM_TRAY_ICON)) show();
  return true;
}

// Reached from both closeEvent and the destructor; the flag makes the second call do nothing.
// closeReason_ has to be set beforehand, since it is handed over here.
void TPellmarWindow::OnDestroyDialog() {
  if (destroyed_) return;
  destroyed_ = true;
  server_->ShutDown(closeReason_);
  // The icon is null until AddTrayIcon has run, as after a failed start-up.
  if (!TrayIconHandle.isNull()) RemoveTrayIcon(handle_);
}

void TPellmarWindow::Dispatch(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case WM_HOST_COMMAND:
      WMHostCommand(wParam, lParam);
      break;
    case WM_TRAY_ICON:
      WMTrayIcon(wParam, lParam);
      break;
    case WM_DVR_MESSAGE:
      server_->WMDVRMessage(wParam, lParam);
      break;
    default:
      break;
  }
}

// Accepts only the values 2 and 3. A reason already recorded wins, then the stop signal if it
// yields a report, and the runtime's own close request is the last choice. close() then leads to
// closeEvent.
void TPellmarWindow::WMHostCommand(uintptr_t wParam, intptr_t) {
  if (wParam != 2 && wParam != 3) return;
  if (closeReason_.Report.empty()) closeReason_ = StopReasonSignal(stopSignal_.load());
  if (closeReason_.Report.empty()) closeReason_ = StopReasonRuntimeClose(static_cast<int>(wParam));
  close();
}

void TPellmarWindow::WMTrayIcon(uintptr_t wParam, intptr_t lParam) {
  if (wParam != kTrayIconId || lParam != kLeftButtonDoubleClick) return;
  try {
    showNormal();
    raise();
    activateWindow();
  } catch (...) {
    // Showing the window is a convenience; the server goes on either way.
    pvs::base::LogCaught([this](const std::string& line) { server_->AddStatusLine(line); },
                         "Окно не показано");
  }
}

void TPellmarWindow::HideBitBtnClick() {
  // Without a tray icon a hidden window could never be shown again: minimise it instead.
  if (tray_ && tray_->isVisible())
    hide();
  else
    showMinimized();
}

void TPellmarWindow::CloseBitBtnClick() {
  // Set before close(), because closeEvent fills in its general reason only when none is recorded.
  if (closeReason_.Report.empty()) closeReason_ = StopReasonUnloadPressed();
  close();
}

void TPellmarWindow::SettingsBitBtnClick() {
  TSettingsButtonHandler handler;
  {
    std::lock_guard<std::mutex> g(gHandlerLock);
    // Copied under the lock but called after its release, so a handler that stays open for long or
    // calls SetSettingsButtonHandler cannot block on it.
    handler = gSettingsHandler;
  }
  if (handler) handler(this, server_->Paths().App.SettingsFile());
}

// Returns whether the icon is really visible, which OnCreateDialog relies on. It can be called
// again: the tray object is reused and its settings are replaced.
bool TPellmarWindow::AddTrayIcon(uint32_t window, const QString& tip, uint32_t message) {
  TrayIconHandle = windowIcon();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (!tray_) tray_ = new QSystemTrayIcon(this);
  tray_->setIcon(TrayIconHandle);
  tray_->setToolTip(tip.left(kTipLength));
  // Without this, a repeated call would leave two connections and post each click twice.
  disconnect(tray_, &QSystemTrayIcon::activated, nullptr, nullptr);
  connect(tray_, &QSystemTrayIcon::activated, this,
          [window, message](QSystemTrayIcon::ActivationReason reason) {
            // Translates Qt's reasons into mouse message numbers. A double click becomes 515, is
            // posted to the window's handle and reaches WMTrayIcon through Dispatch. The other
            // values are posted as well, but WMTrayIcon ignores them.
            intptr_t mouse = 0;
            switch (reason) {
              case QSystemTrayIcon::Trigger: mouse = kLeftButtonUp; break;
              case QSystemTrayIcon::DoubleClick: mouse = kLeftButtonDoubleClick; break;
              case QSystemTrayIcon::Context: mouse = kRightButtonUp; break;
              case QSystemTrayIcon::MiddleClick: mouse = kMiddleButtonUp; break;
              default: return;
            }
            PostHostMessage(window, message, kTrayIconId, mouse);
          });
  tray_->show();
  return tray_->isVisible();
}

void TPellmarWindow::RemoveTrayIcon(uint32_t) {
  // Only hides the icon; the object is a child of the window and is freed with it. tray_ is null
  // when the desktop has no tray.
  if (tray_) tray_->hide();
}

void TPellmarWindow::DrainStatusLines() {
  for (const TStatusLine& line : server_->StatusLog().TakeLines()) statusList_->AppendLine(line);
}

// ShutDown runs on this thread, so the window does not respond until it returns. Closed is emitted
// last, so its receivers find the server already stopped.
void TPellmarWindow::closeEvent(QCloseEvent* event) {
  if (closeReason_.Report.empty()) closeReason_ = StopReasonWindowClosed();
  OnDestroyDialog();
  event->accept();
  hide();
  emit Closed();
}

// QDialog calls this on Escape and would hide the dialog. Left empty, Escape does nothing, so the
// window cannot vanish without a shutdown or a tray icon to bring it back.
void TPellmarWindow::reject() {}
