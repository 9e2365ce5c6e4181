#include "host/pellmar_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/host_messages.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/scada_runtime/scada_backend.h"
#include "host_fakes.h"
#include "http/http_server.h"
#include "http/snapshot_service.h"
#include "monitor/date_time.h"
#include "settings/program_values.h"
#include "support/loopback_listener.h"
#include "support/wait_until.h"
#include "web/web_service.h"

namespace fs = std::filesystem;

namespace {

class ServerTest : public TFakeLayersTest {
 protected:
  void SetUp() override {
    InstallFakeLayers("pvs-host-test");
  }
  void TearDown() override {
    server_.reset();
    RemoveFakeLayers();
  }

  TServerPaths Paths() const { return {"/opt/pvs/pellmar_video_server", TAppPaths(dir_)}; }

  void WriteSettings(const TPellmarSettings& s) {
    ASSERT_TRUE(s.SaveToFile(Paths().App.SettingsFile()));
  }
  void WriteIni(const std::string& text) {
    std::ofstream(Paths().App.IniFile()) << text;
  }

  // A server whose check threads are driven by hand (no worker threads) and whose
  // probes answer for every address except those in `silent`.
  TPellmarServer& MakeServer(std::set<std::string> silent = {}) {
    THostServices services;
    services.WindowHandle = 77;
    services.PanelHandle = [](int position) { return static_cast<uint32_t>(100 + position); };
    services.FillCAMList = [this](const TPellmarSettings& s) {
      seq_.Add("FillCAMList " + std::to_string(s.Count()));
    };
    services.BeginBusy = [this] { ++busy_; };
    services.EndBusy = [this] { --busy_; ++busyDone_; };
    TServerHooks hooks;
    auto ping = [silent](const std::string& address, uint32_t) {
      return silent.count(address) ? -1 : 0;
    };
    hooks.Ping = ping;
    hooks.CheckHooks.Ping = ping;
    hooks.CheckHooks.ManualDrive = true;
    server_ = std::make_unique<TPellmarServer>(services, Paths(), hooks);
    return *server_;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& l : server_->StatusLog().TakeLines()) out.push_back(l.text);
    return out;
  }

  std::unique_ptr<TPellmarServer> server_;
  int busy_ = 0;
  int busyDone_ = 0;
};

// Ten cameras, the second disabled: nine connected into panels 1..9 by position (panel 2
// unused), the tenth connected by its own check thread without a panel; shutdown undoes it
// in order.
TEST_F(ServerTest, StartUpAndShutDownRunInOrder) {
  TPellmarSettings s;
  for (int i = 0; i < 10; ++i) {
    auto c = TestCamera("Cam" + std::to_string(i), "127.0.0." + std::to_string(10 + i));
    c.enabled = (i != 1);
    c.CheckConnectionTagName = "L" + std::to_string(i);
    s.AddCamera(c);
  }
  WriteSettings(s);

  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();

  std::vector<std::string> expected = {"Connect", "FillCAMList 10", "Init",
                                       "FileSize " + std::to_string(720ull * 1048576)};
  int32_t login = 1000, view = 2000;
  // Every thread is configured first; then each opens its camera's connection (into the
  // panel of its position), or, without a panel, its forced link check asks the callback,
  // which connects it.
  for (int i = 0; i < 10; ++i)
    if (i != 1) expected.push_back("TagInfo L" + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    if (i == 1) continue;
    const std::string n = std::to_string(i);
    expected.push_back("Login 127.0.0.1" + n + " admin");
    expected.push_back("RealPlay " + std::to_string(login) + " ch1 w" +
                       std::to_string(i < 9 ? 100 + i : 0));
    expected.push_back("Send " + std::to_string(100 + i) + "=0");
    ++login;
    ++view;
  }
  EXPECT_EQ(seq_.Calls(), expected);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Cam9: Соединение с камерой установлено."});

  TPellmarSettings& running = *server.Settings();
  for (int i = 0; i < 10; ++i) {
    const THikVisionCAMSettings* c = running.GetItem(i);
    EXPECT_EQ(c->CheckThread != nullptr, i != 1) << i;
    EXPECT_EQ(c->PlayWindow, i == 1 ? 0u : (i < 9 ? 100u + i : 0u)) << i;
  }
  EXPECT_EQ(running.GetItem(1)->UserID, CAM_NOT_CONNECTED);
  EXPECT_EQ(runtime_->lastInfo.WindowHandle, 77u);
  EXPECT_EQ(runtime_->lastInfo.MessageNumber, WM_HOST_COMMAND);
  EXPECT_STREQ(runtime_->lastInfo.ExePath, "/opt/pvs/pellmar_video_server");
  EXPECT_EQ(camera_->lastPassword, "s3cret-pw");

  seq_.Clear();
  server.ShutDown();
  expected = {"Disconnect"};
  login = 1000;
  view = 2000;
  for (int i = 0; i < 10; ++i) {
    if (i == 1) continue;
    expected.push_back("StopRealPlay " + std::to_string(view++));
    expected.push_back("Logout " + std::to_string(login++));
  }
  EXPECT_EQ(seq_.Calls(), expected);
  EXPECT_EQ(server.Settings(), nullptr);
  EXPECT_EQ(server.RuntimeConnection(), -1);
  seq_.Clear();
  server.ShutDown();  // a second shutdown finds nothing left to do
  EXPECT_TRUE(seq_.Calls().empty());
}

// Every camera's recording is asked to close before the first camera is stopped, so the
// waits for their disks overlap; the writer threads are joined once every camera is down.
TEST_F(ServerTest, ShutDownClosesAllRecordingsAtOnceBeforeStoppingAnyCamera) {
  TPellmarSettings s;
  for (int i = 0; i < 3; ++i)
    s.AddCamera(TestCamera("Cam" + std::to_string(i), "127.0.0." + std::to_string(20 + i)));
  WriteSettings(s);
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  camera_->recordCloses = true;
  seq_.Clear();
  server.ShutDown();
  EXPECT_EQ(seq_.Calls(),
            (std::vector<std::string>{"Disconnect", "CloseRecordings", "StopRealPlay 2000",
                                      "Logout 1000", "StopRealPlay 2001", "Logout 1001",
                                      "StopRealPlay 2002", "Logout 1002", "JoinRecordings"}));
}

TEST_F(ServerTest, RefusedRuntimeLeavesNothingToShutDown) {
  runtime_->connectResult = QEB_ERR_NO_RUNTIME;
  TPellmarServer& server = MakeServer();
  EXPECT_LT(server.ConnectRuntime(), 0);
  server.ShutDown();
  EXPECT_EQ(seq_.Calls(), std::vector<std::string>{"Connect"});
  EXPECT_TRUE(Lines().empty());
}

// The journal beside the settings keeps the server's start and stop with its reason, the
// runtime going away and coming back, and a camera's link.
TEST_F(ServerTest, TheJournalKeepsStartStopRuntimeAndLinks) {
  TPellmarSettings s;
  s.AddCamera(TestCamera("Cam", "127.0.0.10"));
  WriteSettings(s);
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  ASSERT_NE(server.Journal(), nullptr);
  EXPECT_EQ(server.Journal()->Path(), Paths().App.Folder() + kEventJournalFile);
  int32_t user = -1, view = -1;
  server.OnCAMConnectionChanged("Cam", false, user, view);
  server.OnCAMConnectionChanged("Cam", true, user, view);
  ASSERT_TRUE(runtime_->linkListener);
  runtime_->linkListener(false);
  runtime_->linkListener(true);
  server.ShutDown(StopReasonSignal(SIGTERM));
  server.Journal()->Flush();
  std::vector<std::string> kinds;
  for (const auto& row : server.Journal()->Query({}))
    kinds.push_back(row.Camera + " " + row.Kind + " " + row.Detail);
  std::reverse(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{" server-started камер в настройках: 1", "Cam link-lost ",
                                      "Cam link-restored ", " runtime-lost ", " runtime-restored ",
                                      " server-stopped сигнал SIGTERM"}));
}

// A runtime that is there but busy at boot is waited for up to [runtime] start_timeout;
// one that is not there at all, or says no, ends start-up at once.
TEST_F(ServerTest, BusyRuntimeAtStartIsWaitedFor) {
  struct Case {
    const char* what;
    std::string ini;
    std::deque<int> first;
    int then;
    int stopAfterPauses;  // the pause reports a stop after this many (-1: never)
    bool connected;
    int attempts;
    std::vector<std::string> lines;
  };
  const std::string busy = "Среда исполнения SCADA не ответила на подключение; ожидание до ";
  const Case cases[] = {
      {"answers at the third try",
       "",
       {QEB_ERR_TIMEOUT, QEB_ERR_TIMEOUT},
       0,
       -1,
       true,
       3,
       {busy + "30 с ([runtime] start_timeout).", "Среда исполнения SCADA ответила через 6 с."}},
      {"an unreadable answer is asked again",
       "",
       {QEB_ERR_PROTOCOL},
       0,
       -1,
       true,
       2,
       {"Ответ среды исполнения SCADA на подключение не прочитан; ожидание до 30 с ([runtime] "
        "start_timeout).",
        "Среда исполнения SCADA ответила через 3 с."}},
      // Each attempt costs 3 s (its time-out): the fourth starts at 9 s, past 8.
      {"never answers within the setting",
       "[runtime]\nstart_timeout=8\n",
       {},
       QEB_ERR_TIMEOUT,
       -1,
       false,
       4,
       {busy + "8 с ([runtime] start_timeout)."}},
      {"a setting out of range is the default",
       "[runtime]\nstart_timeout=-5\n",
       {},
       QEB_ERR_TIMEOUT,
       -1,
       false,
       11,
       {busy + "30 с ([runtime] start_timeout)."}},
      {"nothing listens", "", {}, QEB_ERR_NO_RUNTIME, -1, false, 1, {}},
      {"gone after being busy",
       "",
       {QEB_ERR_TIMEOUT},
       QEB_ERR_NO_RUNTIME,
       -1,
       false,
       2,
       {busy + "30 с ([runtime] start_timeout)."}},
      {"a stop ends the wait",
       "",
       {},
       QEB_ERR_TIMEOUT,
       1,
       false,
       2,
       {busy + "30 с ([runtime] start_timeout)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reset();
    WriteIni(c.ini);
    runtime_->firstConnectResults = c.first;
    runtime_->connectResult = c.then;
    seq_.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    int pauses = 0;
    TServerHooks hooks;
    hooks.SteadyNow = [&now] { return now; };
    hooks.RuntimeRetryPause = [&](std::chrono::milliseconds ms) {
      if (c.stopAfterPauses >= 0 && pauses++ >= c.stopAfterPauses) return false;
      now += ms + std::chrono::seconds(3) - kRuntimeStartRetryPause;  // the next time-out
      return true;
    };
    server_ = std::make_unique<TPellmarServer>(THostServices{}, Paths(), std::move(hooks));
    const int32_t connection = server_->ConnectRuntime();
    EXPECT_EQ(connection >= 0, c.connected);
    EXPECT_EQ(server_->RuntimeConnection(), connection);
    EXPECT_EQ(seq_.Calls(), std::vector<std::string>(c.attempts, "Connect"));
    EXPECT_EQ(Lines(), c.lines);
  }
}

TEST_F(ServerTest, ConnectCAMStateTable) {
  struct Case {
    const char* what;
    std::string address;
    bool icmp;
    bool silent;
    uint32_t loginError;
    uint32_t realPlayError;
    int32_t userID, realPlay;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"connected", " 127.0.0.5 ", true, false, 0, 0, 1000, 2000,
       {"Login 127.0.0.5 admin", "RealPlay 1000 ch1 w9"}, {}},
      {"ICMP off skips the probe", "127.0.0.5", false, true, 0, 0, 1000, 2000,
       {"Login 127.0.0.5 admin", "RealPlay 1000 ch1 w9"}, {}},
      // Probe and login take the same address: ASCII white space of every kind trimmed.
      {"white space of every kind", "\v 127.0.0.5\f\t", true, false, 0, 0, 1000, 2000,
       {"Login 127.0.0.5 admin", "RealPlay 1000 ch1 w9"}, {}},
      {"the probe trims alike", "\v 127.0.0.5\f\t", true, true, 0, 0, CAM_LOGIN_FAILED,
       CAM_CONNECTING, {}, {"Cam:127.0.0.5: камера не доступна по протоколу ICMP."}},
      {"empty address", "   ", true, false, 0, 0, CAM_CONNECTING, CAM_CONNECTING, {},
       {"Cam: Неправильный формат IP адреса."}},
      {"no ICMP answer", "127.0.0.5", true, true, 0, 0, CAM_LOGIN_FAILED, CAM_CONNECTING, {},
       {"Cam:127.0.0.5: камера не доступна по протоколу ICMP."}},
      {"camera off", "127.0.0.5", true, false, DVR_ERR_CONNECT, 0, CAM_NOT_CONNECTED,
       CAM_NOT_CONNECTED, {"Login 127.0.0.5 admin"},
       {"Cam : NET_DVR_Login - ошибка вызова. Код 7"}},
      {"wrong password", "127.0.0.5", true, false, DVR_ERR_PASSWORD, 0, CAM_LOGIN_FAILED,
       CAM_LOGIN_FAILED, {"Login 127.0.0.5 admin"},
       {"Cam : NET_DVR_Login - ошибка вызова. Код 1"}},
      {"live view refused", "127.0.0.5", true, false, 0, DVR_ERR_STREAM, 1000, -1,
       {"Login 127.0.0.5 admin", "RealPlay 1000 ch1 w9"},
       {"Cam : NET_DVR_RealPlay - ошибка вызова. Код 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    busy_ = busyDone_ = 0;
    camera_->loginError.clear();
    if (c.loginError) camera_->loginError["127.0.0.5"] = c.loginError;
    camera_->realPlayError = c.realPlayError;
    TPellmarServer& server = MakeServer(c.silent ? std::set<std::string>{"127.0.0.5"}
                                                 : std::set<std::string>{});
    ASSERT_TRUE(NET_DVR_Init());
    seq_.Clear();
    THikVisionCAMSettings cam = TestCamera("Cam", c.address);
    cam.user_name = "  admin ";
    cam.icmp_enabled = c.icmp;
    server.ConnectCAM(cam, 9);
    EXPECT_EQ(cam.UserID, c.userID);
    EXPECT_EQ(cam.RealPlayHandle, c.realPlay);
    EXPECT_EQ(cam.PlayWindow, 9u);
    EXPECT_EQ(seq_.Calls(), c.calls);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(busy_, 0);
    EXPECT_EQ(busyDone_, 1);
    if (!c.calls.empty()) {
      EXPECT_EQ(camera_->lastPassword, "s3cret-pw");
    }
  }
}

TEST_F(ServerTest, ConnectCAMGuardsAndReplacesAnOldLogin) {
  TPellmarServer& server = MakeServer();
  ASSERT_TRUE(NET_DVR_Init());
  seq_.Clear();

  THikVisionCAMSettings busy = TestCamera("Cam", "127.0.0.5");
  busy.UserID = CAM_CONNECTING;
  server.ConnectCAM(busy, 4);
  EXPECT_TRUE(seq_.Calls().empty());
  EXPECT_EQ(busy.PlayWindow, 4u);
  EXPECT_EQ(busyDone_, 0);

  THikVisionCAMSettings old = TestCamera("Cam", "127.0.0.5");
  old.UserID = 555;
  old.RealPlayHandle = -1;
  server.ConnectCAM(old, 0);
  EXPECT_EQ(seq_.Calls(), (std::vector<std::string>{"Logout 555", "Login 127.0.0.5 admin",
                                                    "RealPlay 1000 ch1 w0"}));

  // Off the host thread no cursor is touched.
  busyDone_ = 0;
  THikVisionCAMSettings other = TestCamera("Cam", "127.0.0.6");
  std::thread([&] { server.ConnectCAM(other, 0); }).join();
  EXPECT_EQ(other.RealPlayHandle, 2001);
  EXPECT_EQ(busyDone_, 0);
}

TEST_F(ServerTest, OnCAMConnectionChangedCases) {
  TPellmarSettings s;
  for (auto [name, address] : {std::pair{"Cam1", "127.0.0.21"}, std::pair{"cam1", "127.0.0.22"},
                               std::pair{"Door", "127.0.0.23"}, std::pair{"Gate", "127.0.0.24"}}) {
    auto c = TestCamera(name, address);
    c.enabled = false;  // no check threads: the test plays their part
    c.icmp_enabled = false;
    s.AddCamera(c);
  }
  WriteSettings(s);
  camera_->loginError["127.0.0.24"] = DVR_ERR_PASSWORD;
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  seq_.Clear();
  Lines();

  struct Case {
    const char* what;
    std::string name;
    bool connected;
    int32_t userID, realPlay;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const int32_t kUntouched = 4242;
  const std::vector<Case> cases = {
      {"unknown name", "Nobody", true, kUntouched, kUntouched, {}, {}},
      {"unknown name, down", "Nobody", false, kUntouched, kUntouched, {}, {}},
      {"down without a connection",
       "Door",
       false,
       -1,
       -1,
       {},
       {"Door: Соединение с камерой потеряно."}},
      {"case differs: the first camera",
       "CAM1",
       true,
       1000,
       2000,
       {"Login 127.0.0.21 admin", "RealPlay 1000 ch1 w0"},
       {"CAM1: Соединение с камерой установлено."}},
      {"already connected", "cam1", true, 1000, 2000, {}, {}},
      {"down with a connection",
       "cam1",
       false,
       -1,
       -1,
       {"StopRealPlay 2000", "Logout 1000"},
       {"cam1: Соединение с камерой потеряно."}},
      {"login refused: the line and its reason",
       "Gate",
       true,
       CAM_LOGIN_FAILED,
       CAM_LOGIN_FAILED,
       {"Login 127.0.0.24 admin"},
       {"Gate : NET_DVR_Login - ошибка вызова. Код 1",
        "Gate: причина: неверное имя пользователя или пароль."}},
      {"refused again: tried, the same reason not written again",
       "Gate",
       true,
       CAM_LOGIN_FAILED,
       CAM_LOGIN_FAILED,
       {"Login 127.0.0.24 admin"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seq_.Clear();
    int32_t userID = kUntouched, realPlay = kUntouched;
    server.OnCAMConnectionChanged(c.name, c.connected, userID, realPlay);
    EXPECT_EQ(userID, c.userID);
    EXPECT_EQ(realPlay, c.realPlay);
    EXPECT_EQ(seq_.Calls(), c.calls);
    EXPECT_EQ(Lines(), c.lines);
  }
  const THikVisionCAMSettings* second = server.Settings()->GetItem(1);
  EXPECT_EQ(second->UserID, CAM_NOT_CONNECTED) << "the second camera of that name is never used";
  EXPECT_EQ(seq_.Calls().size(), 1u);
}

TEST_F(ServerTest, ErrorInsideTheCallbackResetsTheHandles) {
  TPellmarSettings s;
  auto c = TestCamera("Cam", "127.0.0.31");
  c.enabled = false;
  c.icmp_enabled = false;
  s.AddCamera(c);
  WriteSettings(s);
  camera_->throwingLogin.insert("127.0.0.31");
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();

  int32_t userID = 7, realPlay = 7;
  server.OnCAMConnectionChanged("Cam", true, userID, realPlay);
  EXPECT_EQ(userID, -1);
  EXPECT_EQ(realPlay, -1);
  EXPECT_EQ(server.Settings()->GetItem(0)->UserID, -1);
  EXPECT_EQ(server.Settings()->GetItem(0)->RealPlayHandle, -1);
  EXPECT_TRUE(Lines().empty()) << "the error went past the login's own failure handling";
}

// Real check threads on a fast clock whose links flap: cameras are connected and lost from
// several threads at once while the shutdown runs. Every login ends with exactly one
// logout and every live view with exactly one stop.
TEST_F(ServerTest, FlappingLinksAcrossThreadsLeaveNothingOpen) {
  TPellmarSettings s;
  for (int i = 0; i < 4; ++i) {
    auto c = TestCamera("Cam" + std::to_string(i), "127.0.0." + std::to_string(70 + i));
    c.ICMPTryCountLimit = 0;
    s.AddCamera(c);
  }
  WriteSettings(s);

  THostServices services;
  services.PanelHandle = [](int position) { return static_cast<uint32_t>(100 + position); };
  TServerHooks hooks;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto flap = [calls](const std::string&, uint32_t) { return ((*calls)++ % 3 == 0) ? -1 : 0; };
  // The pre-check always answers: a failed one would park the camera for the whole run.
  hooks.Ping = [](const std::string&, uint32_t) { return 0; };
  hooks.CheckHooks.Ping = flap;
  // One real millisecond is half a second for the threads: a check every 2 ms.
  const auto start = std::chrono::system_clock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  hooks.CheckHooks.Now = [start, steadyStart] {
    return start + (std::chrono::steady_clock::now() - steadyStart) * 500;
  };
  hooks.CheckHooks.FixedPassSleep = true;  // pauses in real milliseconds, not fast-clock ones
  server_ = std::make_unique<TPellmarServer>(services, Paths(), hooks);
  ASSERT_EQ(server_->ConnectRuntime(), 0);
  server_->StartUp();
  // Stops once the links have flapped often enough (a slow sanitizer build takes longer).
  for (int i = 0; i < 2000 && *calls < 120; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_->ShutDown();
  const std::vector<std::string> lines = Lines();
  EXPECT_GE(*calls, 40) << "the threads did not run: " << ::testing::PrintToString(lines);

  int logins = 0, views = 0;
  std::multiset<int> logouts, stops;
  for (const std::string& c : seq_.Calls()) {
    if (c.rfind("Login ", 0) == 0) ++logins;
    if (c.rfind("RealPlay ", 0) == 0) ++views;
    if (c.rfind("Logout ", 0) == 0) logouts.insert(std::stoi(c.substr(7)));
    if (c.rfind("StopRealPlay ", 0) == 0) stops.insert(std::stoi(c.substr(13)));
  }
  std::multiset<int> issuedLogins, issuedViews;
  for (int i = 0; i < logins; ++i) issuedLogins.insert(1000 + i);
  for (int i = 0; i < views; ++i) issuedViews.insert(2000 + i);
  EXPECT_GT(logins, 4);
  EXPECT_EQ(logouts, issuedLogins);
  EXPECT_EQ(stops, issuedViews);
  bool established = false, lost = false;
  for (const auto& l : lines) {
    established |= l.find("установлено") != std::string::npos;
    lost |= l.find("потеряно") != std::string::npos;
  }
  EXPECT_TRUE(established);
  EXPECT_TRUE(lost);
}

using pvs::test::WaitUntil;

// Blocks the calling camera call until the camera's stop token (the check thread's) is
// stopped or the safety limit passes; true when the stop ended it.
bool BlockUntilStopped() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  const std::stop_token stop = CameraCallStopToken();
  return cv.wait_for(l, stop, std::chrono::seconds(60), [] { return false; }) ||
         stop.stop_requested();
}

// Sixteen cameras whose logins all wait at a barrier until every one of them is in
// flight: one camera after another would never get there. Start-up returns and the
// snapshot service answers before any camera is connected; then each camera ends as a
// lone camera would: handles, panels by position, one line for those without a panel,
// its initial tag write.
TEST_F(ServerTest, CamerasConnectAtOnceAndStartUpDoesNotWaitForThem) {
  constexpr int kCameras = 16;
  TPellmarSettings s;
  s.General.service_enabled = true;
  s.General.http_port = 0;  // any free port
  for (int i = 0; i < kCameras; ++i) {
    auto c = TestCamera("Cam" + std::to_string(i), "127.0.1." + std::to_string(i));
    c.CheckConnectionTagName = "L" + std::to_string(i);
    s.AddCamera(c);
  }
  WriteSettings(s);

  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  camera_->loginGate = [&](const std::string&) {
    std::unique_lock<std::mutex> l(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(l, std::chrono::seconds(60),
                       [&] { return arrived >= kCameras && released; });
  };

  THostServices services;
  services.PanelHandle = [](int position) { return static_cast<uint32_t>(100 + position); };
  TServerHooks hooks;
  hooks.Ping = [](const std::string&, uint32_t) { return 0; };
  hooks.CheckHooks.Ping = hooks.Ping;
  server_ = std::make_unique<TPellmarServer>(services, Paths(), hooks);
  ASSERT_EQ(server_->ConnectRuntime(), 0);
  server_->StartUp();

  // No camera is connected yet, and the snapshot service already answers: a camera still
  // connecting gives what a failed capture gives.
  ASSERT_NE(server_->HttpService(), nullptr);
  EXPECT_TRUE(server_->HttpService()->Active());
  TSnapshotRequest request;
  request.Document = "/Cam0/snapshot.jpg";
  TSnapshotReply reply;
  server_->HttpService()->OnHTTPCommandGet(request, reply);
  EXPECT_EQ(reply.ResponseNo, 200);
  EXPECT_TRUE(reply.HasContentStream);
  EXPECT_TRUE(reply.Body().empty());
  for (const std::string& c : seq_.Calls()) EXPECT_EQ(c.rfind("RealPlay", 0), std::string::npos);

  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return arrived == kCameras; }))
        << "only " << arrived << " logins were in flight at once";
    released = true;
  }
  cv.notify_all();
  auto sends = [this] {
    int n = 0;
    for (const std::string& c : seq_.Calls()) n += c.rfind("Send ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return sends() == kCameras; }));

  const std::vector<std::string> calls = seq_.Calls();
  std::multiset<std::string> callSet(calls.begin(), calls.end());
  std::multiset<std::string> expectedLines;
  for (int i = 0; i < kCameras; ++i) {
    SCOPED_TRACE(i);
    const THikVisionCAMSettings* c = server_->Settings()->GetItem(i);
    ASSERT_GE(c->UserID, 0);
    ASSERT_GE(c->RealPlayHandle, 0);
    const uint32_t panel = i < 9 ? 100u + i : 0u;
    EXPECT_EQ(c->PlayWindow, panel);
    EXPECT_EQ(callSet.count("Login 127.0.1." + std::to_string(i) + " admin"), 1u);
    EXPECT_EQ(callSet.count("RealPlay " + std::to_string(c->UserID) + " ch1 w" +
                            std::to_string(panel)),
              1u);
    EXPECT_EQ(callSet.count("Send " + std::to_string(100 + i) + "=0"), 1u);
    if (i >= 9) expectedLines.insert(c->name + ": Соединение с камерой установлено.");
  }
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expectedLines);

  seq_.Clear();
  server_->ShutDown();
  int stops = 0, logouts = 0;
  for (const std::string& c : seq_.Calls()) {
    stops += c.rfind("StopRealPlay ", 0) == 0;
    logouts += c.rfind("Logout ", 0) == 0;
  }
  EXPECT_EQ(stops, kCameras);
  EXPECT_EQ(logouts, kCameras);
}

// Shutdown while cameras hang in a probe before the login, in a login and in the first
// link check's probe: each of those ends on its camera's stop, the shutdown returns with
// every check thread joined, and the cut-short login leaves no error line.
TEST_F(ServerTest, ShutDownEndsProbesAndLoginsInProgress) {
  TPellmarSettings s;
  const char* addresses[] = {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.4"};
  for (int i = 0; i < 4; ++i) s.AddCamera(TestCamera("Cam" + std::to_string(i), addresses[i]));
  // The fourth camera has no panel: it is connected by its first link check.
  for (int i = 4; i < 10; ++i) {
    auto c = TestCamera("Off" + std::to_string(i), "127.0.2.99");
    c.enabled = false;
    s.AddCamera(c);
  }
  s.AddCamera(TestCamera("Cam9", "127.0.2.9"));
  WriteSettings(s);

  std::atomic<int> entered{0}, endedByStop{0}, returned{0};
  auto block = [&] {
    ++entered;
    if (BlockUntilStopped()) ++endedByStop;
    ++returned;
  };
  camera_->loginGate = [&](const std::string& address) {
    if (address != "127.0.2.2" && address != "127.0.2.9") return true;
    block();
    return false;
  };
  THostServices services;
  TServerHooks hooks;
  // Pre-check of the first camera hangs; the third one's first link check hangs.
  hooks.Ping = [&](const std::string& address, uint32_t) {
    if (address == "127.0.2.1") block();
    return 0;
  };
  hooks.CheckHooks.Ping = [&](const std::string& address, uint32_t) {
    if (address == "127.0.2.3") block();
    return 0;
  };
  server_ = std::make_unique<TPellmarServer>(services, Paths(), hooks);
  ASSERT_EQ(server_->ConnectRuntime(), 0);
  server_->StartUp();
  ASSERT_TRUE(WaitUntil([&] { return entered == 4; }));
  const THikVisionCAMSettings* fourth = server_->Settings()->GetItem(3);
  ASSERT_TRUE(WaitUntil([&] { return fourth->RealPlayHandle >= 0; }));

  server_->ShutDown();
  EXPECT_EQ(returned.load(), 4);
  EXPECT_EQ(endedByStop.load(), 4);
  EXPECT_EQ(server_->Settings(), nullptr);
  for (const std::string& c : seq_.Calls()) EXPECT_NE(c, "Login 127.0.2.1 admin");
  // The cut-short probe and login are no camera faults: no line says they failed.
  EXPECT_TRUE(Lines().empty()) << ::testing::PrintToString(Lines());
}

TEST(ClampMaxVideoFileSize, OutsideFiftyToThousandBecomesFifty) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 50}, {49, 50}, {50, 50}, {720, 720}, {1000, 1000}, {1001, 50}, {2000, 50},
      {0xFFFFFFFFu, 50}};
  for (auto [in, out] : cases) EXPECT_EQ(ClampMaxVideoFileSize(in), out) << in;
}

// The camera layer gets the clamped size; the settings file keeps its value.
TEST_F(ServerTest, StartUpHandsTheClampedFileSizeAndReadsTheIni) {
  TPellmarSettings s;
  s.General.MaxVideoFileSize = 2000;
  s.General.MaxDVRCamSize = 123;
  WriteSettings(s);
  WriteIni("[snapshot]\nsnapshot_waiting_interval=70000\n");
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  EXPECT_EQ(camera_->recordFileSize, 50ull * 1048576);
  EXPECT_EQ(server.Settings()->General.MaxVideoFileSize, 50u);
  EXPECT_EQ(SnapshotWaitingInterval.load(), 4464);
  EXPECT_EQ(ArchiveSizeLimit.load(), 123u);
  EXPECT_EQ(ArchiveBaseFolder(), dir_ + "/VideoData/");
  EXPECT_TRUE(fs::is_directory(dir_ + "/VideoData"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/Temp"));
  server.ShutDown();

  TPellmarSettings reread;
  ASSERT_TRUE(reread.LoadFromFile(Paths().App.SettingsFile()));
  EXPECT_EQ(reread.General.MaxVideoFileSize, 2000u);

  // Without an INI file the default holds.
  fs::remove(Paths().App.IniFile());
  TPellmarServer& again = MakeServer();
  ASSERT_EQ(again.ConnectRuntime(), 0);
  again.StartUp();
  EXPECT_EQ(SnapshotWaitingInterval.load(), 5000);
}

// A camera whose name is not one folder name is not started: no thread, no login, no
// folder; its line names it safely and the rule. A disabled one is not mentioned.
TEST_F(ServerTest, ACameraWhoseNameIsNotOneFolderNameIsNotStarted) {
  TPellmarSettings s;
  for (const char* name : {"..", "Good", "a\tb", "a/b"})
    s.AddCamera(TestCamera(name, "127.0.0.10"));
  auto off = TestCamera("../off", "127.0.0.11");
  off.enabled = false;
  s.AddCamera(off);
  WriteSettings(s);
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "..: камера не запущена: имя камеры не может быть «.» или «..».",
                         "a\\x09b: камера не запущена: имя камеры не может содержать "
                         "управляющие символы.",
                         "a/b: камера не запущена: имя камеры не может содержать «/» и «\\».",
                     }));
  int logins = 0;
  for (const std::string& call : seq_.Calls()) logins += call.rfind("Login ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(logins, 1);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(server.Settings()->GetItem(i)->CheckThread != nullptr, i == 1) << i;
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir_ + "/VideoData"))
    folders.insert(e.path().filename());
  EXPECT_EQ(folders, std::set<std::string>{"Good"});
  server.ShutDown();
}

TEST_F(ServerTest, ArchiveBaseFolderIsTrimmedAndCreated) {
  const std::string base = dir_ + "/arch/Video";
  const struct {
    std::string setting;
    std::string folder;
  } cases[] = {
      {" " + base + "/ ", base + "/"},
      {base, base + "/"},
      {base + "//", base + "//"},  // one trailing separator is removed, then one added
      {"", dir_ + "/VideoData/"},
      {"   ", dir_ + "/VideoData/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.setting + "'");
    const std::string folder = PrepareArchiveBaseFolder(c.setting, Paths());
    EXPECT_EQ(folder, c.folder);
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

// A camera layer that does not start: every set-up call is logged with its error number,
// and start-up goes on.
TEST_F(ServerTest, CameraLayerSetUpFailuresAreLogged) {
  WriteSettings(TPellmarSettings());
  camera_->startupError = 99;
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "NET_DVR_Init : ошибка вызова. Код 99",
                         "NET_DVR_GetSDKLocalCfg : ошибка вызова. Код 3",
                         "NET_DVR_SetExceptionCallBack_V30 : ошибка вызова. Код 3",
                         "NET_DVR_SetDVRMessage : ошибка вызова. Код 3",
                         "NET_DVR_SetCapturePictureMode : ошибка вызова. Код 3",
                     }));
  EXPECT_EQ(server.Settings()->General.MaxVideoFileSize, 720u);
}

TEST_F(ServerTest, WMDVRMessageLogsTheCodeText) {
  TPellmarServer& server = MakeServer();
  EXPECT_EQ(server.WMDVRMessage(0x8009, 0), 1);
  EXPECT_EQ(server.WMDVRMessage(0x8003, 0), 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Unknown code!", "Network preview exception"}));
}

// The layer names the live view: its camera's name stands in front of the line.
TEST_F(ServerTest, WMDVRMessageNamesTheCameraOfTheLiveView) {
  TPellmarSettings s;
  auto c = TestCamera("Boiler", "127.0.0.41");
  c.icmp_enabled = false;
  s.AddCamera(c);
  WriteSettings(s);
  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  server.StartUp();
  ASSERT_EQ(server.Settings()->GetItem(0)->RealPlayHandle, 2000);
  Lines();
  server.WMDVRMessage(DVR_EXCEPTION_PREVIEW, 2000);
  server.WMDVRMessage(DVR_PREVIEW_RECONNECTED, 2000);
  server.WMDVRMessage(DVR_EXCEPTION_PREVIEW, 2999);  // a view no camera has any more
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Boiler: Network preview exception",
                                               "Boiler: Network preview reconnected",
                                               "Network preview exception"}));
}

// Whatever step of a connection fails, the camera is connected once the fault is gone,
// without a restart; each failure is written once, however often it is tried.
TEST_F(ServerTest, EveryFailedConnectionStepHealsOnceTheFaultIsGone) {
  struct Case {
    const char* what;
    std::function<void(TRecordingCamera&, bool on)> fault;
    const char* faultLine;  // the line written once for the failure
  };
  bool preCheckFails = false;
  const std::vector<Case> cases = {
      {"probe before the login", [&](TRecordingCamera&, bool on) { preCheckFails = on; },
       "Cam:127.0.0.42: камера не доступна по протоколу ICMP."},
      {"camera off",
       [](TRecordingCamera& cam, bool on) {
         if (on)
           cam.loginError["127.0.0.42"] = DVR_ERR_CONNECT;
         else
           cam.loginError.clear();
       },
       "Cam : NET_DVR_Login - ошибка вызова. Код 7"},
      {"wrong password",
       [](TRecordingCamera& cam, bool on) {
         if (on)
           cam.loginError["127.0.0.42"] = DVR_ERR_PASSWORD;
         else
           cam.loginError.clear();
       },
       "Cam : NET_DVR_Login - ошибка вызова. Код 1"},
      {"live view refused",
       [](TRecordingCamera& cam, bool on) { cam.realPlayError = on ? DVR_ERR_STREAM : 0; },
       "Cam : NET_DVR_RealPlay - ошибка вызова. Код 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    TPellmarSettings s;
    s.AddCamera(TestCamera("Cam", "127.0.0.42"));
    WriteSettings(s);
    c.fault(*camera_, true);

    THostServices services;
    TServerHooks hooks;
    hooks.Ping = [&](const std::string&, uint32_t) { return preCheckFails ? -1 : 0; };
    hooks.CheckHooks.Ping = [](const std::string&, uint32_t) { return 0; };
    TDateTime clock = FromLocalTime(2024, 3, 3, 9, 0, 0);
    hooks.CheckHooks.Now = [&clock] { return clock; };
    hooks.CheckHooks.Sleep = [&clock](uint32_t ms) { clock += std::chrono::milliseconds(ms); };
    hooks.CheckHooks.ManualDrive = true;
    server_ = std::make_unique<TPellmarServer>(services, Paths(), hooks);
    ASSERT_EQ(server_->ConnectRuntime(), 0);
    server_->StartUp();
    THikVisionCAMSettings* cam = server_->Settings()->GetItem(0);
    TCamCheckThread* thread = cam->CheckThread;
    ASSERT_NE(thread, nullptr);
    thread->BeginLoop();
    auto runFor = [&](int64_t ms) {
      const TDateTime end = clock + std::chrono::milliseconds(ms);
      while (clock + std::chrono::milliseconds(thread->NextPassSleepMs()) <= end) thread->Pass();
      clock = end;
    };
    runFor(120000);
    EXPECT_LT(cam->RealPlayHandle, 0);
    c.fault(*camera_, false);
    for (int i = 0; i < 1200 && !thread->LinkOK; ++i) runFor(1000);
    EXPECT_TRUE(thread->LinkOK);
    EXPECT_GE(cam->UserID, 0);
    EXPECT_GE(cam->RealPlayHandle, 0);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.faultLine), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Cam: Соединение с камерой установлено.");
    server_->ShutDown();
  }
}

TEST_F(ServerTest, HttpPortInUseEndsStartUpWithItsText) {
  // A loopback listener holds the port; nothing is ever sent to it.
  TLoopbackListener holder;
  ASSERT_NE(holder.Port, 0);

  TPellmarSettings s;
  s.General.service_enabled = true;
  s.General.http_port = holder.Port;
  auto c = TestCamera("Cam", "127.0.0.41");
  c.icmp_enabled = false;
  s.AddCamera(c);
  WriteSettings(s);

  TPellmarServer& server = MakeServer();
  ASSERT_EQ(server.ConnectRuntime(), 0);
  EXPECT_THROW(server.StartUp(), std::runtime_error);
  ASSERT_NE(server.Settings(), nullptr);  // what started before keeps running
  EXPECT_EQ(server.Settings()->Count(), 1);
  // The service listens before the cameras start, yet its failure still leaves them running.
  EXPECT_NE(server.Settings()->GetItem(0)->CheckThread, nullptr);
  EXPECT_GE(server.Settings()->GetItem(0)->RealPlayHandle, 0);
  // The journal keeps why start-up ended with the start itself.
  server.Journal()->Flush();
  const auto rows = server.Journal()->Query({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "server-started");
  const std::string begins =
      "камер в настройках: 1; запуск прерван: HTTP-сервис: не удалось "
      "открыть порт " +
      std::to_string(holder.Port) + " ";
  EXPECT_EQ(rows[0].Detail.rfind(begins, 0), 0u) << rows[0].Detail;
}

// The browser interface follows the INI's [web] section; a port it cannot have is a status
// line, never the end of start-up; running, it shows the cameras as the host holds them.
TEST_F(ServerTest, WebInterfaceFollowsTheIni) {
  TLoopbackListener holder;
  ASSERT_NE(holder.Port, 0);
  uint16_t freePort = 0;
  {
    TLoopbackListener probe;
    freePort = probe.Port;
  }
  const std::string busy = std::to_string(holder.Port);
  const struct {
    std::string Ini;
    bool Running;
    std::string Line;  // a status line that starts so, "" = none about it
  } cases[] = {
      {"", false, ""},
      {"[web]\nport=0\n", false, ""},
      {"[web]\nport=70000\n", false, "Веб-интерфейс: неверный порт 70000."},
      {"[web]\nport=" + busy + "\nbind=127.0.0.1\n", false,
       "Веб-интерфейс: не удалось открыть порт " + busy},
      {"[web]\nport=" + std::to_string(freePort) + "\nbind=127.0.0.1\n", true,
       "Веб-интерфейс: порт " + std::to_string(freePort)},
  };
  for (const auto& c : cases) {
    TPellmarSettings s;
    auto cam = TestCamera("Cam", "127.0.0.41");
    cam.icmp_enabled = false;
    s.AddCamera(cam);
    WriteSettings(s);
    WriteIni(c.Ini);
    TPellmarServer& server = MakeServer();
    ASSERT_EQ(server.ConnectRuntime(), 0);
    EXPECT_NO_THROW(server.StartUp()) << c.Ini;
    EXPECT_EQ(server.WebService() != nullptr, c.Running) << c.Ini;
    bool logged = false;
    for (const std::string& line : Lines())
      logged = logged || (line.rfind("Веб-интерфейс", 0) == 0 && line.rfind(c.Line, 0) == 0);
    EXPECT_EQ(logged, !c.Line.empty()) << c.Ini;
    if (server.WebService()) {
      THttpRequest request;
      request.Method = "GET";
      request.Target = "/api/cameras";
      THttpResponse response;
      server.WebService()->Handle(request, response);
      EXPECT_EQ(response.Body.rfind("{\"cameras\":[{\"name\":\"Cam\",", 0), 0u) << response.Body;
      EXPECT_NE(response.Body.find("\"link\":\"online\""), std::string::npos) << response.Body;
    }
    server.ShutDown();
  }
}

}  // namespace
