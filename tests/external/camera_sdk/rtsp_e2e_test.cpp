// The RTSP backend against fake-camera on loopback addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/host_messages.h"
#include "external/camera_sdk/frame_sink.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/camera_sdk/rtsp_backend.h"
#include "fake_camera_process.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kPath = "/Streaming/Channels/101";

using pvs::test::WaitUntil;

// A port on the address that nobody listens on.
int ClosedPort(const char* address) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t LE(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

// The camera events the layer posts to a window (stream lost 0x8003, back 0x8005), in order.
class TCameraEvents {
 public:
  TCameraEvents() {
    window_ = RegisterHostWindow([this](uint32_t msg, uintptr_t w, intptr_t) {
      std::lock_guard g(lock_);
      if (msg == 1690) codes_.push_back(w);
    });
    EXPECT_TRUE(NET_DVR_SetDVRMessage(1690, window_));
  }
  ~TCameraEvents() {
    NET_DVR_SetDVRMessage(1690, 0);
    UnregisterHostWindow(window_);
  }
  std::vector<uintptr_t> Codes() const {
    std::lock_guard g(lock_);
    return codes_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<uintptr_t> codes_;
  uint32_t window_ = 0;
};

class RtspCamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    camera_ = new TFakeCameraProcess;
    // Key frames twice a second: a recording starts at most half a second early.
    ASSERT_TRUE(camera_->Start("127.0.0.41", 0, {"--gop", "12"})) << "fake-camera did not start";
  }
  static void TearDownTestSuite() {
    delete camera_;
    camera_ = nullptr;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pvs_rtsp_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    TRtspTimings t;
    t.reconnectFirstMs = 200;
    t.reconnectMaxMs = 1000;
    t.readTimeoutMs = 3000;
    backend_ = std::make_shared<TRtspCameraBackend>(t);
    ASSERT_TRUE(SetCameraBackend(backend_));
    ASSERT_TRUE(NET_DVR_Init());
    SetCameraStreamLocation(static_cast<uint16_t>(camera_->Port()), kPath);
    TNetDvrLocalGeneralCfg cfg{};  // the layer keeps it between initialisations
    ASSERT_TRUE(NET_DVR_SetSDKLocalCfg(17, &cfg));
  }
  void TearDown() override {
    while (NET_DVR_Cleanup()) {
    }
    SetCameraBackend(nullptr);
    backend_.reset();
    fs::remove_all(dir_);
  }
  int32_t Play(const char* address = "127.0.0.41", uint32_t window = 0) {
    int32_t user = NET_DVR_Login(address, 8000, "admin", "12345", nullptr);
    EXPECT_GE(user, 0) << NET_DVR_GetLastError();
    TNetDvrClientInfo info{1, 0, window, 0};
    int32_t view = NET_DVR_RealPlay(user, &info);
    EXPECT_GE(view, 0) << NET_DVR_GetLastError();
    return view;
  }
  TRtspViewStats Stats(int32_t view) {
    TRtspViewStats s;
    EXPECT_TRUE(backend_->Stats(view, s));
    return s;
  }

  static TFakeCameraProcess* camera_;
  fs::path dir_;
  std::shared_ptr<TRtspCameraBackend> backend_;
};

TFakeCameraProcess* RtspCamera::camera_ = nullptr;

TEST_F(RtspCamera, LoginOutcomes) {
  struct Case {
    const char* what;
    const char* address;
    int port;  // 0 = the camera's
    const char* path;
    const char* user;
    const char* password;
    uint32_t error;  // DVR_ERR_NONE = logged in
  };
  const int closed = ClosedPort("127.0.0.41");
  const Case cases[] = {
      {"right credentials", "127.0.0.41", 0, kPath, "admin", "12345", DVR_ERR_NONE},
      {"wrong password", "127.0.0.41", 0, kPath, "admin", "1234", DVR_ERR_PASSWORD},
      {"wrong user", "127.0.0.41", 0, kPath, "root", "12345", DVR_ERR_PASSWORD},
      {"closed port", "127.0.0.41", closed, kPath, "admin", "12345", DVR_ERR_CONNECT},
      {"nobody on the address", "127.0.0.49", 0, kPath, "admin", "12345", DVR_ERR_CONNECT},
      {"unknown stream", "127.0.0.41", 0, "/nothing", "admin", "12345", DVR_ERR_STREAM_NOT_FOUND},
      {"address with user part", "admin@127.0.0.41", 0, kPath, "admin", "12345", DVR_ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    SetCameraStreamLocation(static_cast<uint16_t>(c.port ? c.port : camera_->Port()), c.path);
    int32_t id = NET_DVR_Login(c.address, 8000, c.user, c.password, nullptr);
    EXPECT_EQ(NET_DVR_GetLastError(), c.error) << c.what;
    EXPECT_EQ(id >= 0, c.error == DVR_ERR_NONE) << c.what;
    if (id >= 0) {
      EXPECT_TRUE(NET_DVR_Logout(id));
    }
  }
}

TEST_F(RtspCamera, BasicAndDigestCamerasBothAcceptTheirUser) {
  for (const char* mode : {"basic", "digest"}) {
    TFakeCameraProcess cam;
    ASSERT_TRUE(cam.Start("127.0.0.43", 0, {"--auth", mode, "--user", "op", "--password", "p@ss:w/rd"}));
    SetCameraStreamLocation(static_cast<uint16_t>(cam.Port()), kPath);
    int32_t id = NET_DVR_Login("127.0.0.43", 8000, "op", "p@ss:w/rd", nullptr);
    EXPECT_GE(id, 0) << mode << " error " << NET_DVR_GetLastError();
    EXPECT_EQ(NET_DVR_Login("127.0.0.43", 8000, "op", "p@ss", nullptr), -1) << mode;
    EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_PASSWORD) << mode;
  }
}

TEST_F(RtspCamera, CaptureIsA704x576TwentyFourBitBitmap) {
  int32_t view = Play();
  fs::path file = dir_ / "cap.bmp";
  ASSERT_TRUE(NET_DVR_CapturePicture(view, file.c_str())) << NET_DVR_GetLastError();
  auto b = ReadFile(file);
  ASSERT_GE(b.size(), 54u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(LE(b, 18, 4), 704u);
  EXPECT_EQ(LE(b, 22, 4), 576u);
  EXPECT_EQ(LE(b, 28, 2), 24u);
  EXPECT_EQ(b.size(), 54u + 704 * 3 * 576);
  // The test pattern is coloured: a decoding or conversion fault gives a flat picture.
  EXPECT_GT(std::count_if(b.begin() + 54, b.end(), [](uint8_t v) { return v > 128; }), 100000);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "no temporary file may stay behind";
}

TEST_F(RtspCamera, EightThreadsCaptureAtOnce) {
  int32_t view = Play();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      fs::path f = dir_ / ("cap" + std::to_string(i) + ".bmp");
      if (NET_DVR_CapturePicture(view, f.c_str()) && fs::file_size(f) == 54u + 704 * 3 * 576) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

class TVisibleSink : public TFrameSink {
 public:
  std::atomic<bool> shown{true};
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  bool WantsFrames() const override { return shown; }
  void DeliverFrame(const TVideoFrame& f) override {
    width = f.Width;
    ++frames;
  }
};

TEST_F(RtspCamera, DecodesOnlyWhileSomeoneLooks) {
  TVisibleSink sink;
  sink.shown = false;
  uint32_t window = RegisterFrameSink(&sink);
  int32_t view = Play("127.0.0.41", window);
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 30; }, 10s));
  EXPECT_EQ(Stats(view).FramesDecoded, 0u) << "an unseen live view must not decode";
  sink.shown = true;
  ASSERT_TRUE(WaitUntil([&] { return sink.frames >= 10; }, 10s));
  EXPECT_EQ(sink.width, 704);
  sink.shown = false;
  // The reader handles packets one at a time: once the next one is counted, a delivery in
  // flight has finished.
  const uint64_t seen = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets > seen; }, 10s));
  const uint64_t decoded = Stats(view).FramesDecoded;
  const uint64_t packets = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= packets + 25; }, 10s));
  EXPECT_EQ(Stats(view).FramesDecoded, decoded);
  NET_DVR_StopRealPlay(view);
  UnregisterFrameSink(window);
}

// The second stream serves pictures: its view keeps its decoder in step, so a capture decodes
// only the pictures since the one before (never again from the last key frame), while the
// main view, unseen, decodes nothing.
TEST_F(RtspCamera, SecondStreamDecodesEveryPictureForCaptures) {
  struct Case {
    const char* path;
    uint32_t error;  // of opening the second stream
  };
  for (const Case& c : {Case{"", DVR_ERR_STREAM_NOT_FOUND},
                        Case{"/Streaming/Channels/109", DVR_ERR_STREAM_NOT_FOUND},
                        Case{"/Streaming/Channels/102", DVR_ERR_NONE}}) {
    SetCameraSnapshotPath(c.path);
    const int32_t user = NET_DVR_Login("127.0.0.41", 8000, "admin", "12345", nullptr);
    ASSERT_GE(user, 0);
    TNetDvrClientInfo mainInfo{1, 0, 0, 0};
    const int32_t main = NET_DVR_RealPlay(user, &mainInfo);
    ASSERT_GE(main, 0);
    TNetDvrClientInfo secondInfo{1, DVR_LINK_SECOND_STREAM, 0, 0};
    const int32_t second = NET_DVR_RealPlay(user, &secondInfo);
    EXPECT_EQ(NET_DVR_GetLastError(), c.error) << c.path;
    if (c.error != DVR_ERR_NONE) {
      EXPECT_EQ(second, -1) << c.path;
      EXPECT_TRUE(NET_DVR_Logout(user));
      continue;
    }
    ASSERT_GE(second, 0);
    const fs::path file = dir_ / "second.bmp";
    ASSERT_TRUE(NET_DVR_CapturePicture(second, file.c_str())) << NET_DVR_GetLastError();
    const TRtspViewStats first = Stats(second);
    constexpr int kCaptures = 6;
    for (int i = 0; i < kCaptures; ++i) {
      // A few pictures apart, fewer than a key-frame interval.
      const uint64_t packets = Stats(second).Packets;
      ASSERT_TRUE(WaitUntil([&] { return Stats(second).Packets >= packets + 3; }, 10s));
      ASSERT_TRUE(NET_DVR_CapturePicture(second, file.c_str())) << NET_DVR_GetLastError();
      const auto b = ReadFile(file);
      ASSERT_GE(b.size(), 54u);
      EXPECT_EQ(LE(b, 18, 4), 352u);
      EXPECT_EQ(LE(b, 22, 4), 288u);
    }
    const TRtspViewStats last = Stats(second);
    EXPECT_LE(last.FramesDecoded - first.FramesDecoded, last.Packets - first.Packets + kCaptures);
    EXPECT_EQ(Stats(main).FramesDecoded, 0u);
    // The login takes its views along, the second stream's too.
    EXPECT_TRUE(NET_DVR_Logout(user));
    TRtspViewStats gone;
    EXPECT_FALSE(backend_->Stats(second, gone));
  }
  SetCameraSnapshotPath("");
}

TEST_F(RtspCamera, TenSecondRecordingIsH264WithItsDuration) {
  int32_t view = Play();
  fs::path file = dir_ / "(000)_15-12-2026-10-00-00.mp4";
  // Past the packets queued while the stream was probed: from here on the view is live.
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 60; }, 10s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str())) << NET_DVR_GetLastError();
  auto state = [&] {
    uint32_t s = 99;
    EXPECT_TRUE(NET_DVR_GetSaveRealDataState(view, &s));
    return s;
  };
  EXPECT_TRUE(WaitUntil([&] { return state() == DVR_SAVE_WRITING; }, 5s));
  // Ten seconds of the camera's pictures (25 a second), counted as they arrive.
  const uint64_t before = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= before + 250; }, 60s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  // The file holds what arrived while recording plus the pre-roll from the last key frame (at
  // most one key-frame interval, 1 s) and its last frame; a slow (instrumented) build takes
  // longer to start and stop, so the bound follows the time the recording really lasted.
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(state(), DVR_SAVE_IDLE);
  EXPECT_FALSE(NET_DVR_StopSaveRealData(view));
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_ORDER);
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_EQ(p["width"], "704");
  ASSERT_FALSE(p["duration"].empty());
  double duration = std::stod(p["duration"]);
  EXPECT_GE(duration, 9.0);
  EXPECT_LE(duration, recorded + 1.0 + 0.04) << "recording lasted " << recorded << " s";
  EXPECT_GE(std::stoi(p["nb_read_frames"]), 9 * 25);
}

TEST_F(RtspCamera, SizeLimitSplitsARecordingIntoSortedParts) {
  TNetDvrLocalGeneralCfg cfg{};
  ASSERT_TRUE(NET_DVR_GetSDKLocalCfg(17, &cfg));
  cfg.RecordFileSize = 150 * 1024;
  ASSERT_TRUE(NET_DVR_SetSDKLocalCfg(17, &cfg));
  int32_t view = Play();
  fs::path first = dir_ / "(000)_15-12-2026-11-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, first.c_str()));
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).RecordFiles >= 3; }, 20s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], first.filename().string());
  EXPECT_EQ(names[1], "(000)_15-12-2026-11-00-00_001.mp4");
  EXPECT_EQ(names[2], "(000)_15-12-2026-11-00-00_002.mp4");
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto p = Probe((dir_ / names[i]).string());
    EXPECT_EQ(p["codec_name"], "h264") << names[i];
    EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 10) << names[i];
    // Split at the first key frame past the limit: half a second at 1 Mbit/s of overshoot.
    EXPECT_LT(fs::file_size(dir_ / names[i]), 150u * 1024 + 100u * 1024) << names[i];
  }
}

TEST_F(RtspCamera, CameraKilledMidRecordingLeavesPlayableFileAndReconnects) {
  TFakeCameraProcess cam;
  ASSERT_TRUE(cam.Start("127.0.0.42", 0));
  const int port = cam.Port();
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  TCameraEvents events;
  int32_t view = Play("127.0.0.42");
  fs::path file = dir_ / "(000)_15-12-2026-12-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str()));
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 75; }, 15s));
  cam.Stop(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !events.Codes().empty(); }, 10s));
  EXPECT_EQ(events.Codes().front(), 0x8003u);
  auto p = Probe(file);  // still being recorded, and already playable
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 50);

  TFakeCameraProcess again;
  ASSERT_TRUE(again.Start("127.0.0.42", port));
  ASSERT_TRUE(WaitUntil([&] { return events.Codes().size() >= 2; }, 20s));
  EXPECT_EQ(events.Codes()[1], 0x8005u);
  const uint64_t packets = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= packets + 50; }, 15s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  auto after = Probe(file);
  EXPECT_GT(std::stoi(after["nb_read_frames"].empty() ? "0" : after["nb_read_frames"]),
            std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]) + 40)
      << "the recording goes on in the same file";
}

// A camera that sends a key frame only every 20 s, and is joined a second after one: the live
// view opens at once, before any picture it could use, and again after the camera restarted;
// a recording asked for before the first key frame begins with it and goes on after the
// restart.
TEST_F(RtspCamera, TwentySecondKeyFrameIntervalOpensAndReopens) {
  const std::vector<std::string> slow = {"--fps", "5", "--gop", "100", "--join-mid-gop"};
  TFakeCameraProcess cam;
  ASSERT_TRUE(cam.Start("127.0.0.45", 0, slow));
  const int port = cam.Port();
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  TCameraEvents events;
  const int32_t view = Play("127.0.0.45");
  ASSERT_GE(view, 0);
  EXPECT_EQ(Stats(view).Packets, 0u);  // the next key frame is some 19 s away
  const fs::path file = dir_ / "(000)_15-12-2026-17-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str())) << NET_DVR_GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 10; }, 30s));
  cam.Stop(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !events.Codes().empty(); }, 10s));
  TFakeCameraProcess again;
  ASSERT_TRUE(again.Start("127.0.0.45", port, slow));
  ASSERT_TRUE(WaitUntil([&] { return events.Codes().size() >= 2; }, 60s));
  EXPECT_EQ(events.Codes(), (std::vector<uintptr_t>{0x8003, 0x8005}));
  const uint64_t packets = Stats(view).Packets;
  EXPECT_TRUE(WaitUntil([&] { return Stats(view).Packets >= packets + 10; }, 30s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 20);
}

// A camera whose advertised path answers DESCRIBE with a redirect to the stream's real place.
TEST_F(RtspCamera, RedirectedCameraRecords) {
  TFakeCameraProcess cam;
  ASSERT_TRUE(cam.Start("127.0.0.44", 0, {"--redirect", "--gop", "12"}));
  SetCameraStreamLocation(static_cast<uint16_t>(cam.Port()), kPath);
  const int32_t view = Play("127.0.0.44");
  ASSERT_GE(view, 0);
  fs::path file = dir_ / "(000)_15-12-2026-16-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str())) << NET_DVR_GetLastError();
  const uint64_t before = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= before + 50; }, 20s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 40);
}

TEST_F(RtspCamera, ProcessKilledMidRecordingLeavesPlayableFile) {
  fs::path file = dir_ / "(000)_15-12-2026-13-00-00.mp4";
  const int port = camera_->Port();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh layer in the child: record until killed.
    SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
    int32_t user = NET_DVR_Login("127.0.0.41", 8000, "admin", "12345", nullptr);
    TNetDvrClientInfo info{1, 0, 0, 0};
    int32_t view = NET_DVR_RealPlay(user, &info);
    if (view < 0 || !NET_DVR_SaveRealData_V30(view, 2, file.c_str())) _exit(3);
    for (;;) pause();
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(file) && fs::file_size(file) > 200 * 1024; }, 20s));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 25);
}

TEST_F(RtspCamera, StopRealPlayEndsARunningRecordingProperly) {
  int32_t view = Play();
  fs::path file = dir_ / "(000)_15-12-2026-14-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str()));
  EXPECT_FALSE(NET_DVR_SaveRealData_V30(view, 2, (dir_ / "second.mp4").c_str()));
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_ORDER);
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 60; }, 10s));
  ASSERT_TRUE(NET_DVR_StopRealPlay(view));
  EXPECT_FALSE(NET_DVR_StopSaveRealData(view));
  EXPECT_EQ(NET_DVR_GetLastError(), DVR_ERR_INVALID_HANDLE);
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_FALSE(p["duration"].empty());
}

// An H.265 camera: the live view reads it and the recording holds its stream as sent,
// decodable from the first picture to the last.
TEST_F(RtspCamera, H265CameraRecordsDecodableHevc) {
  TFakeCameraProcess hevc;
  ASSERT_TRUE(hevc.Start(
      "127.0.0.42", 0, {"--codec", "h265", "--size", "352x288", "--gop", "12", "--bitrate", "300"}))
      << "fake-camera did not start";
  SetCameraStreamLocation(static_cast<uint16_t>(hevc.Port()), kPath);
  int32_t view = Play("127.0.0.42");
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 30; }, 20s));
  fs::path file = dir_ / "(000)_15-12-2026-15-00-00.mp4";
  ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str())) << NET_DVR_GetLastError();
  const uint64_t before = Stats(view).Packets;
  ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= before + 75; }, 30s));
  ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
  ASSERT_TRUE(NET_DVR_StopRealPlay(view));
  auto p = Probe(file);
  EXPECT_EQ(p["codec_name"], "hevc");
  EXPECT_EQ(p["width"], "352");
  ASSERT_FALSE(p["nb_read_frames"].empty());
  EXPECT_GE(std::stoi(p["nb_read_frames"]), 50);
  EXPECT_EQ(DecodeErrors(file.string()), "");
}

// A camera with B-frames sends its pictures in decode order, each with the time it is shown
// at. The recording keeps the camera's pace and the pictures' order: its length is the time
// it was recording (give or take the pre-roll of one key-frame group), its presentation
// times go back where B-frames are, its decode times only grow, and it decodes.
TEST_F(RtspCamera, BFrameCameraRecordsAtItsOwnPaceInItsOwnOrder) {
  constexpr double kGopS = 12 / 25.0;
  for (const char* codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    TFakeCameraProcess cam;
    ASSERT_TRUE(cam.Start("127.0.0.44", 0,
                          {"--codec", codec, "--bframes", "2", "--size", "352x288", "--gop", "12",
                           "--bitrate", "300"}))
        << "fake-camera did not start";
    SetCameraStreamLocation(static_cast<uint16_t>(cam.Port()), kPath);
    int32_t view = Play("127.0.0.44");
    ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= 30; }, 20s));
    const fs::path file = dir_ / (std::string("(000)_") + codec + ".mp4");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(NET_DVR_SaveRealData_V30(view, 2, file.c_str())) << NET_DVR_GetLastError();
    const uint64_t before = Stats(view).Packets;
    constexpr uint64_t kPictures = 200;  // 8 s
    ASSERT_TRUE(WaitUntil([&] { return Stats(view).Packets >= before + kPictures; }, 60s));
    ASSERT_TRUE(NET_DVR_StopSaveRealData(view));
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Snapshots decode the same stream.
    const fs::path capture = dir_ / (std::string(codec) + ".bmp");
    EXPECT_TRUE(NET_DVR_CapturePicture(view, capture.c_str())) << NET_DVR_GetLastError();
    EXPECT_EQ(fs::exists(capture) ? fs::file_size(capture) : 0, 54u + 352 * 3 * 288);
    ASSERT_TRUE(NET_DVR_StopRealPlay(view));

    auto p = Probe(file.string());
    ASSERT_FALSE(p["duration"].empty());
    const double duration = std::stod(p["duration"]);
    EXPECT_NEAR(duration, recorded, kGopS + 0.1) << "recording lasted " << recorded << " s";
    EXPECT_NEAR(std::stod(p["start_time"]), 0.0, 0.001);
    const int frames = std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]);
    EXPECT_NEAR(frames / duration, 25.0, 2.5) << frames << " pictures";

    const std::string times =
        RunCommand("ffprobe -v error -show_entries packet=pts_time,dts_time -of csv=p=0 '" +
                   file.string() + "'")
            .second;
    std::istringstream in(times);
    std::string line;
    double lastPts = -1e9, lastDts = -1e9;
    int packets = 0, backSteps = 0, dtsOutOfOrder = 0;
    while (std::getline(in, line)) {
      const size_t comma = line.find(',');
      ASSERT_NE(comma, std::string::npos) << line;
      const double pts = std::stod(line.substr(0, comma));
      const double dts = std::stod(line.substr(comma + 1));
      if (pts < lastPts) ++backSteps;
      if (dts <= lastDts) ++dtsOutOfOrder;
      EXPECT_LE(dts, pts) << "packet " << packets;
      lastPts = pts;
      lastDts = dts;
      ++packets;
    }
    EXPECT_EQ(packets, frames);
    EXPECT_GE(backSteps, frames / 4) << "B-frames shown before the picture decoded ahead of them";
    EXPECT_EQ(dtsOutOfOrder, 0);
    EXPECT_EQ(DecodeErrors(file.string()), "");
  }
}

}  // namespace
