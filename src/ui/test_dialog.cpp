/*
 * Tries a connection to one camera and shows its picture and a log of the steps. The first
 * showEvent queues OnShowDialog, which runs the test, sends its messages to the list and keeps the
 * session. The destructor ends that session, so it lasts as long as the dialog object.
 */
#include "ui/test_dialog.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "external/camera_sdk/frame_sink_widget.h"
#include "ui/ui_common.h"

namespace {

// The hourglass for the duration of a scope, restored on every path.
class TBusyCursor {
 public:
  // Qt stacks override cursors, so each one set needs exactly one restore; copying is forbidden
  // because a copy would restore twice.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

THikVisionTestDialog::THikVisionTestDialog(QWidget* owner, const THikVisionCAMSettings& camera)
    : QDialog(owner) {
  CopyCAMSettings(camera, camera_);
  setObjectName("THikVisionTestDialog");
  setWindowTitle(QStringLiteral("HikVision тестовое соединение..."));
  setFixedSize(757, 599);

  VideoPanel_ = new QFrame(this);
  VideoPanel_->setObjectName("VideoPanel");
  VideoPanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  VideoPanel_->setGeometry(8, 8, 741, 441);
  QLabel* caption = MakeLabel(VideoPanel_, QStringLiteral("Connecting to HikVision failure!!!"), 2,
                              2, 737, 437, true);
  caption->setObjectName("VideoPanelCaption");
  caption->setAlignment(Qt::AlignCenter);
  playWindow_ = AttachFrameSink(VideoPanel_);

  LogListBox_ = new QListWidget(this);
  LogListBox_->setObjectName("LogListBox");
  LogListBox_->setGeometry(8, 457, 741, 104);

  QPushButton* ok = MakeButton(this, "OkBitBtn", QStringLiteral("Ok"), 341, 568);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  LogListBox_->setFocus();
}

// The child widgets still exist while this body runs, so OnDestroyDialog can reach VideoPanel_.
THikVisionTestDialog::~THikVisionTestDialog() { OnDestroyDialog(); }

void THikVisionTestDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can receive more than one show event; the flag keeps the test to a single run.
  if (started_) return;
  started_ = true;
  LogListBox_->setFocus();
  // Runs once the dialog is on screen, so the user sees it while the login waits.
  QTimer::singleShot(0, this, &THikVisionTestDialog::OnShowDialog);
}

void THikVisionTestDialog::OnShowDialog() {
  TBusyCursor busy;
  session_ = RunConnectionTest(camera_.ip_address, camera_.user_name, camera_.password, playWindow_,
                               [this](const std::string& line) { AddLogLine(line); });
  finished_ = true;
}

void THikVisionTestDialog::OnDestroyDialog() {
  // The session is ended before the picture is cleared, so that clearing is the last step on the
  // panel.
  EndConnectionTest(session_);
  if (TFrameSinkWidget* sink = FrameSinkOf(VideoPanel_)) sink->ClearPicture();
}

void THikVisionTestDialog::AddLogLine(const std::string& line) { LogListBox_->addItem(ToQ(line)); }

// True means only that the window was closed with "Ok", not that the connection worked.
bool ExecuteTestDialog(QWidget* owner, const THikVisionCAMSettings& camera) {
  THikVisionTestDialog dialog(owner, camera);
  return dialog.exec() == QDialog::Accepted;
}
