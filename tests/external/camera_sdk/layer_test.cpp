// The NET_DVR_ calls over the scripted backend: initialisation counting, per-thread errors,
// the local configuration record, event posting and the connection test's log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/host_messages.h"
#include "external/camera_sdk/connection_test.h"
#include "external/camera_sdk/fake_camera_backend.h"
#include "external/camera_sdk/frame_sink.h"
#include "external/camera_sdk/hcnetsdk.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh scripted backend that knows one camera. The layer itself is left
// uninitialised, so a test calls NET_DVR_Init when it needs it.
class CameraLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<TFakeCameraBackend>();
    fake_->AddCamera("127.0.0.21", "admin", "12345");
    // A backend cannot be replaced while the layer is in use, so this also catches a reference
    // left over from an earlier test.
    ASSERT_TRUE(SetCameraBackend(fake_));
  }
  void TearDown() override {
    // Initialisation is counted, so the clean-up repeats until no reference is left. Otherwise a
    // test that ended early would keep the layer in use and the backend could not be taken out.
    while (NET_DVR_Cleanup()) {
    }
    SetCameraBackend(nullptr);
  }
  // Returns only the view handle; the login stays open until the last clean-up ends it. The window
  // argument is a frame sink's handle, or 0 for none. EXPECT_ is used because ASSERT_ works only
  // in functions returning void.
  int32_t LoginAndPlay(uint32_t window = 0) {
    int32_t user = NET_DVR_Login("127.0.0.21", 8000, "admin", "12345", nullptr);
    EXPECT_GE(user, 0);
    TNetDvrClientInfo info{1, 0, window, 0};
    return NET_DVR_RealPlay(user, &info);
  }
  std::shared_ptr<TFakeCameraBackend> fake_;
};

TEST_F(CameraLayer, EveryCallNeedsInitialisation) {
  TNetDvrLocalGeneralCfg cfg{};
  TNetDvrClientInfo info{1, 0, 0, 0};
  // Each lambda turns its call's own sign of success into a bool: calls that return a handle
  // succeed from 0 upwards, the others with a nonzero value.
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"Cleanup", [] { return NET_DVR_Cleanup() != 0; }},
      {"GetSDKLocalCfg", [&] { return NET_DVR_GetSDKLocalCfg(17, &cfg) != 0; }},
      {"SetSDKLocalCfg", [&] { return NET_DVR_SetSDKLocalCfg(17, &cfg) != 0; }},
      {"SetDVRMessage", [] { return NET_DVR_SetDVRMessage(1690, 1) != 0; }},
      {"SetCapturePictureMode", [] { return NET_DVR_SetCapturePictureMode(0) != 0; }},
      {"Login", [] { return NET_DVR_Login("127.0.0.21", 8000, "admin", "12345", nullptr) >= 0; }},
      {"RealPlay", [&] { return NET_DVR_RealPlay(0, &info) >= 0; }},
      {"CapturePicture", [] { return NET_DVR_CapturePicture(0, "/tmp/x.bmp") != 0; }},
      {"SaveRealData", [] { return NET_DVR_SaveRealData_V30(0, 2, "/tmp/x.mp4") != 0; }},
      {"GetSaveRealDataState", [] {
         uint32_t state = 0;
         return NET_DVR_GetSaveRealDataState(0, &state) != 0;
       }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_NOT_INITIALISED) << name;
  }
  // The refusals must come from the layer itself, before anything reaches the backend.
  EXPECT_TRUE(fake_->Calls().empty());
}

// The count runs 1, 2, 1, 0 through the two Init and two Cleanup calls. Only the step to 0 may
// close the live view and the login.
TEST_F(CameraLayer, InitIsCountedSoAnInnerCleanupKeepsCamerasRunning) {
  ASSERT_TRUE(NET_DVR_Init());
  int32_t view = LoginAndPlay();
  ASSERT_GE(view, 0);
  ASSERT_TRUE(NET_DVR_Init());     // e.g. the connection test inside the server
  ASSERT_TRUE(NET_DVR_Cleanup());  // its clean-up
  EXPECT_EQ(fake_->OpenLiveViews(), 1);
  EXPECT_FALSE(SetCameraBackend(nullptr));  // still in use
  // Recording on the outer view shows that it still works after the inner clean-up, not merely
  // that it is still counted.
  EXPECT_TRUE(NET_DVR_SaveRealData_V30(view, 2, (fs::temp_directory_path() / "pvs_cnt.mp4").c_str()));
  EXPECT_TRUE(NET_DVR_StopSaveRealData(view));
  ASSERT_TRUE(NET_DVR_Cleanup());  // the last reference shuts the backend down
  EXPECT_EQ(fake_->OpenLiveViews(), 0);
  EXPECT_EQ(fake_->OpenLogins(), 0);
  // The view handle was valid before, but the missing initialisation is what gets reported, not an
  // invalid handle.
  EXPECT_FALSE(NET_DVR_StopRealPlay(view));
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_NOT_INITIALISED);
  int startups = 0;
  for (const auto& c : fake_->Calls()) startups += c.Call == TFakeCall::Startup;
  // Two Init calls may start the backend only once.
  EXPECT_EQ(startups, 1);
  fs::remove(fs::temp_directory_path() / "pvs_cnt.mp4");
}

// A failed start must not take a reference, so the Cleanup after it has nothing to release.
// Setting the scripted error back to DVR_ERR_NONE lets the next Init succeed, which shows that the
// failure is not remembered.
TEST_F(CameraLayer, FailedStartupLeavesLayerUninitialised) {
  fake_->FailCall(TFakeCall::Startup, DVR_ERR_NOT_SUPPORTED);
  EXPECT_FALSE(NET_DVR_Init());
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_NOT_SUPPORTED);
  EXPECT_FALSE(NET_DVR_Cleanup());
  fake_->FailCall(TFakeCall::Startup, DVR_ERR_NONE);
  EXPECT_TRUE(NET_DVR_Init());
}

// A camera that is known but unreachable and an address that was not added both give
// DVR_ERR_CONNECT. The user name is compared by case, so "Admin" fails like a wrong password, and
// null arguments are refused as parameter errors.
TEST_F(CameraLayer, LoginResultsAndErrorNumbers) {
  ASSERT_TRUE(NET_DVR_Init());
  fake_->AddCamera("127.0.0.22", "admin", "12345");
  fake_->SetCameraReachable("127.0.0.22", false);
  struct Case {
    const char* address;
    const char* user;
    const char* password;
    bool ok;
    uint32_t error;
  };
  const Case cases[] = {
      {"127.0.0.21", "admin", "12345", true, DVR_ERR_NONE},
      {"127.0.0.21", "admin", "wrong", false, DVR_ERR_PASSWORD},
      {"127.0.0.21", "Admin", "12345", false, DVR_ERR_PASSWORD},
      {"127.0.0.23", "admin", "12345", false, DVR_ERR_CONNECT},
      {"127.0.0.22", "admin", "12345", false, DVR_ERR_CONNECT},
      {nullptr, "admin", "12345", false, DVR_ERR_PARAMETER},
      {"127.0.0.21", "admin", nullptr, false, DVR_ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    int32_t id = NET_DVR_Login(c.address, 8000, c.user, c.password, nullptr);
    EXPECT_EQ(id >= 0, c.ok) << (c.address ? c.address : "null") << " " << c.user;
    if (!c.ok) {
      EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(NET_DVR_GetLastError(), c.error) << (c.address ? c.address : "null");
  }
}

// Each thread reads its error right after its own failing login, and the values are compared only
// after both have been joined. A single shared error number would also have overwritten the main
// thread's DVR_ERR_NONE.
TEST_F(CameraLayer, LastErrorBelongsToTheCallingThread) {
  ASSERT_TRUE(NET_DVR_Init());
  uint32_t errA = 0, errB = 0;
  std::thread a([&] {
    NET_DVR_Login("127.0.0.21", 8000, "admin", "bad", nullptr);
    errA = NET_DVR_GetLastError();
  });
  a.join();
  std::thread b([&] {
    NET_DVR_Login("127.0.0.99", 8000, "admin", "12345", nullptr);
    errB = NET_DVR_GetLastError();
  });
  b.join();
  EXPECT_EQ(errA, DVR_ERR_PASSWORD);
  EXPECT_EQ(errB, DVR_ERR_CONNECT);
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_NONE);  // this thread's last call was Init
}

// The layer is initialised and a live view is running, so the errors come from the arguments or
// the state of the view. Stopping a recording that was not started counts as a wrong order of
// calls, even though the handle is valid.
TEST_F(CameraLayer, ArgumentChecks) {
  ASSERT_TRUE(NET_DVR_Init());
  int32_t view = LoginAndPlay();
  // The nonzero last field asks for multicast, which is refused as unsupported; the other records
  // in these tests leave it at 0.
  TNetDvrClientInfo multicast{1, 0, 0, 0x7F000001};
  TNetDvrLocalGeneralCfg cfg{};
  struct Case {
    const char* what;
    std::function<bool()> call;
    uint32_t error;
  };
  const Case cases[] = {
      {"RealPlay null record", [] { return NET_DVR_RealPlay(0, nullptr) >= 0; }, DVR_ERR_PARAMETER},
      {"RealPlay multicast", [&] { return NET_DVR_RealPlay(0, &multicast) >= 0; },
       DVR_ERR_NOT_SUPPORTED},
      {"RealPlay unknown login", [] {
         TNetDvrClientInfo i{1, 0, 0, 0};
         return NET_DVR_RealPlay(77, &i) >= 0;
       }, DVR_ERR_INVALID_HANDLE},
      {"SaveRealData type 1", [&] { return NET_DVR_SaveRealData_V30(view, 1, "/tmp/a.mp4") != 0; },
       DVR_ERR_PARAMETER},
      {"SaveRealData null", [&] { return NET_DVR_SaveRealData_V30(view, 2, nullptr) != 0; },
       DVR_ERR_PARAMETER},
      {"SaveRealData missing folder",
       [&] { return NET_DVR_SaveRealData_V30(view, 2, "/nonexistent-dir/x/a.mp4") != 0; },
       DVR_ERR_FILE},
      {"StopSaveRealData idle", [&] { return NET_DVR_StopSaveRealData(view) != 0; }, DVR_ERR_ORDER},
      {"GetSaveRealDataState null", [&] { return NET_DVR_GetSaveRealDataState(view, nullptr) != 0; },
       DVR_ERR_PARAMETER},
      {"CapturePicture empty", [&] { return NET_DVR_CapturePicture(view, "") != 0; },
       DVR_ERR_PARAMETER},
      {"CapturePicture stale", [] { return NET_DVR_CapturePicture(555, "/tmp/a.bmp") != 0; },
       DVR_ERR_INVALID_HANDLE},
      {"GetSDKLocalCfg type 16", [&] { return NET_DVR_GetSDKLocalCfg(16, &cfg) != 0; },
       DVR_ERR_PARAMETER},
      {"SetCapturePictureMode jpeg", [] { return NET_DVR_SetCapturePictureMode(1) != 0; },
       DVR_ERR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(NET_DVR_GetLastError(), c.error) << c.what;
  }
}

TEST_F(CameraLayer, StreamPathGetsItsLeadingSlash) {
  SetCameraStreamLocation(8554, "live");
  EXPECT_EQ(CameraStreamPort(), 8554);
  EXPECT_EQ(CameraStreamPath(), "/live");
  // These are also the port and path that kStreamLine expects. TearDown does not reset the
  // location, so a test that ends on other values would disturb connection tests run after it in
  // the same process.
  SetCameraStreamLocation(554, "/Streaming/Channels/101");
  EXPECT_EQ(CameraStreamPath(), "/Streaming/Channels/101");
}

// The record is read, changed and written back as raw bytes. Only the eight bytes from offset 8
// have a meaning checked here, 50 * 1048576 = 52428800 bytes; the final comparison covers all 256.
TEST_F(CameraLayer, LocalConfigCarriesTheRecordFileSizeAtByteEight) {
  ASSERT_TRUE(NET_DVR_Init());
  uint8_t record[256] = {};
  ASSERT_TRUE(NET_DVR_GetSDKLocalCfg(17, record));
  const uint64_t size = 50ull * 1048576;
  std::memcpy(record + 8, &size, 8);
  record[0] = 0xAB;  // bytes the program does not touch survive the round trip
  ASSERT_TRUE(NET_DVR_SetSDKLocalCfg(17, record));
  EXPECT_EQ(fake_->RecordFileSize(), size);
  uint8_t again[256] = {};
  ASSERT_TRUE(NET_DVR_GetSDKLocalCfg(17, again));
  EXPECT_EQ(std::memcmp(record, again, 256), 0);
}

// Events have two receivers, switched independently. The window hears the first two events; after
// the target is set to 0 the third reaches only the procedure, which gives two posted messages but
// three codes.
TEST_F(CameraLayer, EventsArePostedToTheMessageTargetAndTheProcedure) {
  ASSERT_TRUE(NET_DVR_Init());
  int32_t view = LoginAndPlay();
  struct Posted {
    uint32_t msg;
    uintptr_t w;
    intptr_t l;
  };
  std::vector<Posted> posted;
  uint32_t window = RegisterHostWindow([&](uint32_t m, uintptr_t w, intptr_t l) {
    posted.push_back({m, w, l});
  });
  // A lambda passed as a plain function pointer cannot capture, so its results go to a static.
  // That outlives the test body and is cleared first in case the test is repeated.
  static std::vector<uint32_t> procCodes;
  procCodes.clear();
  ASSERT_TRUE(NET_DVR_SetExceptionCallBack_V30(
      0, 0, [](uint32_t type, int32_t, int32_t, void*) { procCodes.push_back(type); }, nullptr));
  ASSERT_TRUE(NET_DVR_SetDVRMessage(1690, window));
  fake_->EmitEvent(DVR_EXCEPTION_PREVIEW, view);
  fake_->EmitEvent(DVR_PREVIEW_RECONNECTED, view);
  // Posting is switched off before the window is unregistered, so the layer no longer holds the
  // number of a window that is gone.
  ASSERT_TRUE(NET_DVR_SetDVRMessage(1690, 0));
  fake_->EmitEvent(DVR_EXCEPTION_PREVIEW, view);
  UnregisterHostWindow(window);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].msg, 1690u);
  EXPECT_EQ(posted[0].w, 0x8003u);
  EXPECT_EQ(posted[0].l, view);
  EXPECT_EQ(posted[1].w, 0x8005u);
  EXPECT_EQ(procCodes, (std::vector<uint32_t>{0x8003, 0x8005, 0x8003}));
}

// A panel must not keep showing the last picture of a view that is gone: the layer tells
// the view's sink when the stream drops, when the view stops and when its login ends, on
// whatever thread that happens; other views' sinks hear nothing.
TEST_F(CameraLayer, SinksHearWhenTheirLiveViewEnds) {
  // The counter is atomic because StreamEnded runs on whichever thread reports the end, and two of
  // the steps below use a separate one.
  struct TCountingSink : TFrameSink {
    bool WantsFrames() const override { return true; }
    void DeliverFrame(const TVideoFrame&) override {}
    void StreamEnded() override { ++ended; }
    std::atomic<int> ended{0};
  } a, b;
  const uint32_t wa = RegisterFrameSink(&a);
  const uint32_t wb = RegisterFrameSink(&b);
  ASSERT_TRUE(NET_DVR_Init());
  const int32_t va = LoginAndPlay(wa);
  const int32_t vb = LoginAndPlay(wb);
  ASSERT_GE(va, 0);
  ASSERT_GE(vb, 0);

  std::thread([&] { fake_->EmitEvent(DVR_EXCEPTION_PREVIEW, va); }).join();
  EXPECT_EQ(a.ended, 1);
  fake_->EmitEvent(DVR_PREVIEW_RECONNECTED, va);
  EXPECT_EQ(a.ended, 1) << "only a lost stream clears";
  // Stopping the view adds its own notice to the one for the lost stream, which takes the count
  // from 1 to 2.
  std::thread([&] { EXPECT_TRUE(NET_DVR_StopRealPlay(va)); }).join();
  EXPECT_EQ(a.ended, 2);
  fake_->EmitEvent(DVR_EXCEPTION_PREVIEW, va);
  EXPECT_EQ(a.ended, 2) << "a stopped view is forgotten";
  EXPECT_EQ(b.ended, 0);
  // View b was not stopped by the test, so its single notice can only come from this clean-up.
  EXPECT_TRUE(NET_DVR_Cleanup());
  EXPECT_EQ(b.ended, 1) << "the last cleanup ends every view";
  // Both sinks are locals, so their handles must be withdrawn before they go out of scope.
  UnregisterFrameSink(wa);
  UnregisterFrameSink(wb);
}

TEST_F(CameraLayer, FakeCaptureAppearsOnlyWhenReleasedAndIsABitmap) {
  ASSERT_TRUE(NET_DVR_Init());
  int32_t view = LoginAndPlay();
  fs::path file = fs::temp_directory_path() / ("pvs_fake_cap_" + std::to_string(getpid()) + ".bmp");
  fake_->SetCaptureSize(5, 3);
  fake_->HoldCaptures(true);
  // Success means that the capture was accepted, not that the file exists: while captures are held
  // the call returns true and nothing is on disk. Code that uses the picture has to wait for it.
  ASSERT_TRUE(NET_DVR_CapturePicture(view, file.c_str()));
  EXPECT_FALSE(fs::exists(file));
  fake_->HoldCaptures(false);
  fake_->WaitForCaptures();
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  // The total is 54 + 48 = 102 bytes for 3 rows of 5 pixels.
  ASSERT_EQ(bytes.size(), 54u + 3 * 16);  // rows of 15 bytes padded to 16
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[28], 24);
  fs::remove(file);
}

// One outcome of the connection test with its complete log, in order. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct TestLogCase {
  const char* name;
  const char* address;
  const char* password;
  bool failRealPlay;
  std::vector<std::string> lines;
};

// The address tried, never with the user or password.
const char* const kStreamLine = "Адрес видеопотока: rtsp://127.0.0.21:554/Streaming/Channels/101.";

// Deriving from CameraLayer gives each case its own backend, so the RealPlay failure scripted for
// one does not reach the next.
class ConnectionTestLines : public CameraLayer,
                            public ::testing::WithParamInterface<TestLogCase> {};

TEST_P(ConnectionTestLines, LogsTheDialogsLines) {
  const TestLogCase& c = GetParam();
  if (c.failRealPlay) fake_->FailCall(TFakeCall::RealPlay, DVR_ERR_STREAM);
  std::vector<std::string> lines;
  // The user name is passed with blanks around it, and the "Works" case pads the address and
  // password too. Since the backend compares them exactly, that login succeeds only if all three
  // are trimmed.
  auto session = RunConnectionTest(c.address, " admin\t", c.password, 0,
                                   [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, c.lines);
  // Ending the session must work for all the outcomes in the table, including those where no login
  // or live view came about.
  EndConnectionTest(session);
  EXPECT_EQ(fake_->OpenLogins(), 0);
  EXPECT_FALSE(NET_DVR_Cleanup()) << "the test must release exactly its own reference";
}

// A blank address is reported first, but initialisation and login still run, so the log goes on to
// the failure with code 7. No stream line appears there, as there is no address to show.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTestLines,
    ::testing::Values(
        TestLogCase{"EmptyAddress",
                    " \t",
                    "12345",
                    false,
                    {"Invalid IP address.", "Библиотека HickVision инициализирована.",
                     "NET_DVR_Login failure.", "Причина: нет соединения с камерой (код 7)."}},
        TestLogCase{
            "WrongPassword",
            "127.0.0.21",
            "nope",
            false,
            {"Библиотека HickVision инициализирована.", kStreamLine, "NET_DVR_Login failure.",
             "Причина: неверное имя пользователя или пароль (код 1)."}},
        TestLogCase{"Works",
                    " 127.0.0.21 ",
                    "12345\r\n",
                    false,
                    {"Библиотека HickVision инициализирована.", kStreamLine, "NET_DVR_Login OK.",
                     "NET_DVR_RealPlay OK."}},
        TestLogCase{"RealPlayFails",
                    "127.0.0.21",
                    "12345",
                    true,
                    {"Библиотека HickVision инициализирована.", kStreamLine, "NET_DVR_Login OK.",
                     "NET_DVR_RealPlay failure. Code = 10",
                     "Причина: видеопоток прервался или не содержит кадров (код 10)."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection test logs in to the same camera as the server and opens a view of its own. Ending
// it must close just that one, which leaves one open view that the server can still stop itself.
TEST_F(CameraLayer, ConnectionTestInsideTheServerLeavesItsCamerasAlone) {
  ASSERT_TRUE(NET_DVR_Init());  // the server
  int32_t serverView = LoginAndPlay();
  auto session = RunConnectionTest("127.0.0.21", "admin", "12345", 0, [](const std::string&) {});
  EXPECT_GE(session.RealPlayHandle, 0);
  EndConnectionTest(session);
  EXPECT_EQ(fake_->OpenLiveViews(), 1);
  EXPECT_TRUE(NET_DVR_StopRealPlay(serverView));
}

TEST_F(CameraLayer, ConnectionTestWhoseInitFailedDoesNotReleaseTheServersReference) {
  ASSERT_TRUE(NET_DVR_Init());
  fake_->FailCall(TFakeCall::Startup, DVR_ERR_NOT_SUPPORTED);
  // A session that holds no reference must not release one. The count stays at 1, so the first
  // Cleanup below succeeds and the second finds nothing left.
  TConnectionTestSession failed;  // as if Init had failed: no reference held
  EndConnectionTest(failed);
  EXPECT_TRUE(NET_DVR_Cleanup());  // the server's reference is still there
  EXPECT_FALSE(NET_DVR_Cleanup());
}

}  // namespace
