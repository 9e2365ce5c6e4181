#include "host/service_notifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/headless_runner.h"
#include "host_fakes.h"
#include "support/wait_until.h"

namespace {

// Busy workers that stop moving are stuck once the stall limit has passed; idle or ended
// ones never are, and moving again clears it.
TEST(ProgressWatchTest, BusyWorkerWithoutProgressIsStuckAfterTheLimit) {
  struct TStep {
    int64_t nowMs;
    uint64_t count;
    bool busy;
    bool stuck;
  };
  struct TCase {
    const char* name;
    std::vector<TStep> steps;
  };
  const TCase cases[] = {
      {"moving", {{0, 1, true, false}, {50, 2, true, false}, {200, 3, true, false}}},
      {"stalled", {{0, 1, true, false}, {100, 1, true, false}, {101, 1, true, true}}},
      {"idle", {{0, 1, false, false}, {500, 1, false, false}}},
      {"became busy", {{0, 1, false, false}, {500, 1, true, false}, {601, 1, true, true}}},
      {"moves again", {{0, 1, true, false}, {150, 1, true, true}, {160, 2, true, false}}},
  };
  for (const TCase& c : cases) {
    TProgressWatch watch(100);
    for (const TStep& s : c.steps) {
      const auto stuck = watch.Stuck({{"w", s.count, s.busy}, {"other", s.count, false}}, s.nowMs);
      EXPECT_EQ(stuck.size(), s.stuck ? 1u : 0u) << c.name << " at " << s.nowMs;
      if (!stuck.empty()) {
        EXPECT_EQ(stuck[0], "w") << c.name;
      }
    }
  }
}

// A datagram socket standing in for systemd's notification socket.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TNotifySocket() { close(fd_); }
  // The next message, "" when none came (wait = false: none queued right now).
  std::string Next(bool wait = true) {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    if (n <= 0) return {};
    std::string m(buf, static_cast<size_t>(n));
    seen.push_back(m);
    return m;
  }
  // The next message that is not a camera count alone. Counts are sampled without waiting
  // for a camera's lock, so one taken at that moment reads as not connected for a look.
  std::string NextKeepAlive() {
    std::string m = Next();
    while (m.rfind("STATUS=cameras:", 0) == 0) m = Next();
    return m;
  }
  std::vector<std::string> seen;

 private:
  std::string path_;
  int fd_ = -1;
};

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class NotifyTest : public TFakeLayersTest {
 protected:
  void SetUp() override {
    // SIGTERM must reach only the runner's waiter, as in the program.
    BlockShutdownSignals();
    InstallFakeLayers("pvs-notify-test");
    sock_ = std::make_unique<TNotifySocket>(dir_ + "/notify");
    ASSERT_EQ(setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1), 0);
    out_ = fopen((dir_ + "/out.txt").c_str(), "w");
    err_ = fopen((dir_ + "/err.txt").c_str(), "w");
  }
  void TearDown() override {
    if (run_.valid()) {
      kill(getpid(), SIGTERM);
      run_.wait();
    }
    unsetenv("NOTIFY_SOCKET");
    fclose(out_);
    fclose(err_);
    for (const std::string& msg : sock_->seen) std::printf("notify: %s\n", msg.c_str());
    sock_.reset();
    RemoveFakeLayers();
  }

  // Two cameras with the snapshot service on a free port; Cam2's probe hangs while hold_
  // is set. Logins wait until `logins` is released. The notifier is driven by the test
  // with its own clock.
  void Start(std::shared_future<void> logins) {
    port_ = FreePort();
    TPellmarSettings s;
    s.General.service_enabled = true;
    s.General.http_port = port_;
    for (int i = 1; i <= 2; ++i) {
      auto c = TestCamera("Cam" + std::to_string(i), "127.0.0.5" + std::to_string(i));
      c.CheckConnectionTagName = "L" + std::to_string(i);
      c.http_enabled = true;
      s.AddCamera(c);
    }
    ASSERT_TRUE(s.SaveToFile(TAppPaths(dir_).SettingsFile()));
    camera_->loginGate = [logins](const std::string&) {
      return logins.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };

    options_.Paths = {"/opt/pvs/pellmar_video_server", TAppPaths(dir_)};
    options_.Hooks.Ping = [](const std::string&, uint32_t) { return 0; };
    options_.Hooks.CheckHooks.Ping = [this](const std::string& address, uint32_t) {
      if (address != "127.0.0.52") return 0;
      ++cam2Probes_;
      std::unique_lock<std::mutex> l(m_);
      held_ = hold_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      held_ = false;
      return 0;
    };
    // Short passes, so a moving thread shows it between two looks.
    options_.Hooks.CheckHooks.Sleep = [this](uint32_t) {
      ++sleeps_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    options_.Out = out_;
    options_.Err = err_;

    TServiceNotifierOptions n;
    n.WatchdogUsec = 60 * 1000 * 1000;
    n.StallLimitMs = 90000;
    n.ManualDrive = true;
    n.NowMs = [this] { return nowMs_.load(); };
    n.OnStuck = [this](const std::string& w) { stuck_.push_back(w); };
    notifier_ = std::make_shared<TServiceNotifier>(n);
    options_.Notifier = notifier_;
    run_ = std::async(std::launch::async, [this] { return RunHeadless(options_); });
  }

  bool BothPlaying() {
    return pvs::test::WaitUntil([&] {
      const auto c = seq_.Calls();
      return std::count_if(c.begin(), c.end(),
                           [](const std::string& x) { return x.rfind("RealPlay", 0) == 0; }) == 2;
    });
  }
  // Waits until some check thread made a few more passes.
  bool MovedOn() {
    const uint64_t from = sleeps_;
    return pvs::test::WaitUntil([&] { return sleeps_ >= from + 3; });
  }
  void Hold(bool hold) {
    std::unique_lock<std::mutex> l(m_);
    hold_ = hold;
    cv_.notify_all();
    if (hold) {
      ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_; }));
    }
  }
  // After a look past the stall limit: a keep-alive went out or not.
  bool KeepAliveAfterStall() {
    nowMs_ += 90001;
    EXPECT_TRUE(MovedOn());
    notifier_->Tick();
    bool keepAlive = false;
    for (std::string m = sock_->Next(false); !m.empty(); m = sock_->Next(false))
      keepAlive = keepAlive || m == "WATCHDOG=1";
    return keepAlive;
  }

  std::unique_ptr<TNotifySocket> sock_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  uint16_t port_ = 0;
  THeadlessOptions options_;
  std::shared_ptr<TServiceNotifier> notifier_;
  std::future<int> run_;
  std::atomic<int64_t> nowMs_{1000};
  std::vector<std::string> stuck_;  // notifier's OnStuck, on the test's thread (Tick)
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  std::atomic<int> cam2Probes_{0};
  std::atomic<uint64_t> sleeps_{0};
};

// The program as systemd runs it: READY=1 once the runtime is connected and the snapshot
// service listens (cameras still connecting), the camera counts as STATUS, keep-alives
// while both check threads move and none once one hangs in its probe (again once it
// moves), STOPPING=1 at SIGTERM and nothing after it.
TEST_F(NotifyTest, ReadyStatusWatchdogAndStoppingReachTheNotifySocket) {
  // Cam1's live view (the first handle) records.
  camera_->saveState[2000] = DVR_SAVE_WRITING;
  std::promise<void> readySeen;
  Start(readySeen.get_future().share());

  EXPECT_EQ(sock_->Next(), "READY=1\nSTATUS=cameras: 0 of 2 connected, 0 recording");
  EXPECT_TRUE(Listening(port_)) << "READY=1 before the snapshot service listened";
  const auto calls = seq_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Connect"), calls.end());
  EXPECT_EQ(sock_->Next(), "WATCHDOG=1");
  readySeen.set_value();

  ASSERT_TRUE(BothPlaying());
  bool counted = false;
  for (int look = 0; look < 100 && !counted; ++look) {
    nowMs_ += 1000;
    notifier_->Tick();
    for (std::string m = sock_->Next(false); !m.empty(); m = sock_->Next(false))
      counted = counted || m == "STATUS=cameras: 2 of 2 connected, 1 recording";
  }
  EXPECT_TRUE(counted) << "no STATUS with both cameras connected and one recording";

  // Cam2 hangs in its probe; Cam1 keeps passing. The first look starts Cam2's stall.
  Hold(true);
  ASSERT_TRUE(MovedOn());
  notifier_->Tick();
  EXPECT_EQ(sock_->NextKeepAlive(), "WATCHDOG=1") << "within the stall limit";
  EXPECT_FALSE(KeepAliveAfterStall()) << "a keep-alive while Cam2's check thread hangs";
  EXPECT_EQ(stuck_, std::vector<std::string>{"Cam2"});

  // Cam2 moves again: keep-alives come back.
  const int probes = cam2Probes_;
  Hold(false);
  ASSERT_TRUE(pvs::test::WaitUntil([&] { return cam2Probes_ > probes; }));
  nowMs_ += 1000;
  notifier_->Tick();
  EXPECT_EQ(sock_->NextKeepAlive(), "WATCHDOG=1");

  kill(getpid(), SIGTERM);
  ASSERT_EQ(run_.get(), 0);
  EXPECT_EQ(sock_->Next(), "STOPPING=1\nSTATUS=stopping");
  notifier_->Tick();
  EXPECT_EQ(sock_->Next(false), "") << "nothing after STOPPING=1";
}

// A snapshot request whose capture hangs stops the keep-alives, an idle service does not,
// and the answer brings them back.
TEST_F(NotifyTest, HungSnapshotCaptureStopsTheKeepAlives) {
  std::promise<void> logins;
  logins.set_value();
  // Shared with the capture, which may outlive this body by a moment.
  struct TGate {
    std::mutex lock;
    std::condition_variable cv;
    bool held = true;
    bool entered = false;
  };
  auto gate = std::make_shared<TGate>();
  camera_->captureGate = [gate] {
    std::unique_lock<std::mutex> l(gate->lock);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return !gate->held; });
  };
  auto release = [gate] {
    std::lock_guard<std::mutex> l(gate->lock);
    gate->held = false;
    gate->cv.notify_all();
  };
  // The shutdown waits for the request: it must not stay held when a check fails.
  struct TRelease {
    std::function<void()> f;
    ~TRelease() { f(); }
  } releaseAtEnd{release};
  Start(logins.get_future().share());
  ASSERT_EQ(sock_->Next().rfind("READY=1", 0), 0u);
  ASSERT_EQ(sock_->Next(), "WATCHDOG=1");
  ASSERT_TRUE(BothPlaying());

  EXPECT_TRUE(KeepAliveAfterStall()) << "an idle snapshot service is no hang";
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  {
    std::unique_lock<std::mutex> l(gate->lock);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  notifier_->Tick();  // the wait begins
  while (sock_->Next(false) != "") {
  }
  EXPECT_FALSE(KeepAliveAfterStall()) << "a keep-alive while a capture hangs";
  EXPECT_EQ(stuck_, std::vector<std::string>{"snapshot service"});

  release();
  char reply[512];
  EXPECT_GT(recv(fd, reply, sizeof reply, 0), 0) << "the request was answered";
  close(fd);
  nowMs_ += 1000;
  EXPECT_TRUE(pvs::test::WaitUntil([&] {
    notifier_->Tick();
    bool keepAlive = false;
    for (std::string m = sock_->Next(false); !m.empty(); m = sock_->Next(false))
      keepAlive = keepAlive || m == "WATCHDOG=1";
    return keepAlive;
  })) << "keep-alives again once the request was answered";
}

// Without NOTIFY_SOCKET there is no notifier at all.
TEST(ServiceNotifierTest, NoNotifySocketNoNotifier) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(TServiceNotifier::FromEnvironment(), nullptr);
}

}  // namespace
