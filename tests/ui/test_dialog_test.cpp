/*
 * Runs the connection test dialog against a fake camera layer and checks its log, focus, caption
 * and picture. The fixture installs the fake with one known camera, and Run opens the dialog
 * modally, waits for the test to finish, notes what it shows and closes it. Afterwards the tests
 * count the logins and live views still open in the fake, so a dialog that leaves its own open, or
 * closes those of others, is noticed.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/fake_camera_backend.h"
#include "external/camera_sdk/frame_sink_widget.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "ui/test_dialog.h"
#include "ui_test_support.h"

namespace {

const char* const kAddress = "127.0.0.5";

class ConnectionTestDialog : public ::testing::Test {
 protected:
  // The fake must be installed before a dialog runs; the only login it is given is admin with the
  // password "right" at this address.
  void SetUp() override {
    backend_->AddCamera(kAddress, "admin", "right");
    ASSERT_TRUE(SetCameraBackend(backend_));
  }
  void TearDown() override { SetCameraBackend(nullptr); }

  // Copies of what the dialog showed, since the dialog is closed by the time Run returns.
  struct TSeen {
    QStringList log;
    bool captionVisible = false;
    bool hasFocus = false;
    bool picture = false;
  };
  // Runs the dialog for a camera with these fields and closes it with "Ok" once the test
  // has run.
  TSeen Run(const char* address, const char* password, bool pushFrame = false) {
    THikVisionCAMSettings camera;
    SetCAMDefaults(camera);
    camera.ip_address = address;
    // The blanks are deliberate: the fake knows "admin", so a successful login shows that the name
    // was trimmed.
    camera.user_name = " admin ";
    camera.password = password;
    TSeen seen;
    TModalScript script;
    // Capturing by reference is sound here, as the step runs inside ExecuteTestDialog, while the
    // locals of Run are alive.
    script.Then<THikVisionTestDialog>([&](THikVisionTestDialog* d) {
      EXPECT_TRUE(WaitUntil([d] { return d->TestFinished(); }));
      for (int i = 0; i < d->LogListBox()->count(); ++i)
        seen.log << d->LogListBox()->item(i)->text();
      seen.hasFocus = d->focusWidget() == d->LogListBox();
      // A negative handle means no live view was started, so there is nothing to push a frame to.
      if (pushFrame && d->Session().RealPlayHandle >= 0) {
        EXPECT_TRUE(backend_->PushFrame(d->Session().RealPlayHandle));
        TFrameSinkWidget* sink = FrameSinkOf(d->VideoPanel());
        EXPECT_TRUE(WaitUntil([sink] { return sink && sink->HasPicture(); }));
        seen.picture = sink && sink->HasPicture();
      }
      seen.captionVisible = Child<QLabel>(d, "VideoPanelCaption")->isVisible();
      Child<QPushButton>(d, "OkBitBtn")->click();
    });
    EXPECT_TRUE(ExecuteTestDialog(nullptr, camera));
    return seen;
  }

  // Shared with the installed backend, so the tests can still query it after a dialog has closed.
  std::shared_ptr<TFakeCameraBackend> backend_ = std::make_shared<TFakeCameraBackend>();
};

// A blank address is reported first and no stream address is logged, yet the login is still tried
// and fails with code 7. The password " right " succeeds because it is trimmed like the user name.
TEST_F(ConnectionTestDialog, LogLinesForEachOutcome) {
  struct TCase {
    const char* label;
    const char* address;
    const char* password;
    bool failLiveView;
    QStringList log;
  };
  const QString init = QStringLiteral("Библиотека HickVision инициализирована.");
  // The address tried, never with the user or password.
  const QString url = QStringLiteral("Адрес видеопотока: rtsp://%1:554/Streaming/Channels/101.")
                          .arg(QString::fromLatin1(kAddress));
  const TCase cases[] = {
      {"EmptyAddress",
       "  ",
       "right",
       false,
       {"Invalid IP address.", init, "NET_DVR_Login failure.",
        "Причина: нет соединения с камерой (код 7)."}},
      {"WrongPassword",
       kAddress,
       "wrong",
       false,
       {init, url, "NET_DVR_Login failure.",
        "Причина: неверное имя пользователя или пароль (код 1)."}},
      {"Reachable",
       kAddress,
       " right ",
       false,
       {init, url, "NET_DVR_Login OK.", "NET_DVR_RealPlay OK."}},
      {"LiveViewRefused",
       kAddress,
       "right",
       true,
       {init, url, "NET_DVR_Login OK.", "NET_DVR_RealPlay failure. Code = 10",
        "Причина: видеопоток прервался или не содержит кадров (код 10)."}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Set on every pass, so a failure ordered for one case cannot carry over to the next.
    backend_->FailCall(TFakeCall::RealPlay, c.failLiveView ? DVR_ERR_STREAM : DVR_ERR_NONE);
    const TSeen seen = Run(c.address, c.password);
    EXPECT_EQ(seen.log, c.log);
    EXPECT_TRUE(seen.hasFocus);
    EXPECT_TRUE(seen.captionVisible);
    // Closing stopped the view, logged out and released the layer.
    EXPECT_EQ(backend_->OpenLogins(), 0);
    EXPECT_EQ(backend_->OpenLiveViews(), 0);
  }
}

// The dialog shares the layer with a login and view opened beforehand. After it closes, exactly
// one of each must remain, and stopping them must still succeed, which shows that the dialog
// released only its own.
TEST_F(ConnectionTestDialog, LivePictureInThePanelAndTheServersCamerasKeepRunning) {
  // The running server holds the layer and a live view of its own.
  ASSERT_TRUE(NET_DVR_Init());
  const int32_t serverLogin = NET_DVR_Login(kAddress, 8000, "admin", "right", nullptr);
  ASSERT_GE(serverLogin, 0);
  TNetDvrClientInfo info{1, 0, 0, 0};
  const int32_t serverView = NET_DVR_RealPlay(serverLogin, &info);
  ASSERT_GE(serverView, 0);

  const TSeen seen = Run(kAddress, "right", true);
  EXPECT_TRUE(seen.picture);
  EXPECT_EQ(seen.log.last(), QStringLiteral("NET_DVR_RealPlay OK."));

  EXPECT_EQ(backend_->OpenLogins(), 1);
  EXPECT_EQ(backend_->OpenLiveViews(), 1);
  EXPECT_TRUE(NET_DVR_StopRealPlay(serverView));
  EXPECT_TRUE(NET_DVR_Logout(serverLogin));
  EXPECT_TRUE(NET_DVR_Cleanup());
}

}  // namespace
