#pragma once
// A settings object with a few cameras, the fake camera backend with a live view, and a
// private Temp/ folder, for the snapshot service tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "external/camera_sdk/fake_camera_backend.h"
#include "http/snapshot_service.h"
#include "settings/program_values.h"

// Time moves only when the handler pauses; each pause first runs the hook.
class TFakeSnapshotClock : public TSnapshotClock {
 public:
  int64_t NowMs() override { return Now; }
  void SleepMs(int32_t ms) override {
    Now += ms;
    ++Pauses;
    if (OnSleep) OnSleep(Now);
  }
  std::atomic<int64_t> Now{1000};  // the service's own thread reads it too
  int Pauses = 0;
  std::function<void(int64_t)> OnSleep;
};

class TSnapshotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pvs_http_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    TempFolder = Root + "/Temp/";
    std::filesystem::create_directories(TempFolder);

    Backend = std::make_shared<TFakeCameraBackend>();
    ASSERT_TRUE(SetCameraBackend(Backend));
    ASSERT_EQ(NET_DVR_Init(), 1);
    Backend->AddCamera("127.0.0.1", "admin", "camera-pw");
    Backend->SetCaptureSize(96, 72);
    Login = NET_DVR_Login("127.0.0.1", 8000, "admin", "camera-pw", nullptr);
    ASSERT_GE(Login, 0);
    TNetDvrClientInfo client{1, 0, 0, 0};
    LiveView = NET_DVR_RealPlay(Login, &client);
    ASSERT_GE(LiveView, 0);

    AddCamera("Cam1", LiveView, 64, 48);
    AddCamera("Off", LiveView, 64, 48, /*enabled=*/false, /*http=*/false);
    AddCamera("NoHttp", LiveView, 64, 48, true, false);
    AddCamera("Камера", LiveView, 32, 24);
    AddCamera("Dead", -1, 64, 48);
    AddCamera("Full", LiveView, 0, 48);

    SnapshotWaitingInterval = 5000;
    SnapshotCounter = 1;
    Service = std::make_unique<TSnapshotService>(&Settings, TempFolder);
    Clock = std::make_shared<TFakeSnapshotClock>();
    // By default a pause lets the fake camera finish what it was asked.
    Clock->OnSleep = [this](int64_t) { Backend->WaitForCaptures(); };
    Service->SetClock(Clock);
  }

  void TearDown() override {
    Service.reset();
    NET_DVR_Cleanup();
    SetCameraBackend(nullptr);
    std::filesystem::remove_all(Root);
  }

  void AddCamera(const std::string& name, int32_t handle, uint16_t w, uint16_t h,
                 bool enabled = true, bool http = true) {
    THikVisionCAMSettings cam;
    cam.name = name;
    cam.enabled = enabled;
    cam.http_enabled = http;
    cam.shapshot_width = w;
    cam.shapshot_height = h;
    Settings.AddCamera(cam);
    int32_t index = -1;
    THikVisionCAMSettings* added = Settings.FindByName(name, index);
    added->RealPlayHandle = handle;
    added->UserID = handle >= 0 ? Login : -1;
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(TempFolder))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::vector<std::string> CaptureNames() const {
    std::vector<std::string> names;
    for (const TFakeCallRecord& r : Backend->Calls())
      if (r.Call == TFakeCall::CapturePicture) names.push_back(r.Text);
    return names;
  }

  TSnapshotReply Get(const std::string& path, const char* user = nullptr,
                     const char* password = nullptr) {
    TSnapshotRequest request;
    request.Document = path;
    if (user) {
      request.AuthExists = true;
      request.AuthUsername = user;
      request.AuthPassword = password;
    }
    TSnapshotReply reply;
    Service->OnHTTPCommandGet(request, reply);
    return reply;
  }

  std::string Root;
  std::string TempFolder;
  std::shared_ptr<TFakeCameraBackend> Backend;
  int32_t Login = -1;
  int32_t LiveView = -1;
  TPellmarSettings Settings;
  std::unique_ptr<TSnapshotService> Service;
  std::shared_ptr<TFakeSnapshotClock> Clock;
};
