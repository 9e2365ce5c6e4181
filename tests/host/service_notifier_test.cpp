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
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    RemoveFakeLayers();
  }

  // Waits (bounded) until pred holds; pred is polled.
  template <typename F>
  static bool WaitFor(F pred) {
    for (int i = 0; i < 30000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  }
};

// The program as systemd runs it: READY=1 once the runtime is connected and the snapshot
// service listens, the camera counts as STATUS, keep-alives while both check threads move
// and none once one hangs in its probe (again once it moves), STOPPING=1 at SIGTERM and
// nothing after it.
TEST_F(NotifyTest, ReadyStatusWatchdogAndStoppingReachTheNotifySocket) {
  TNotifySocket sock(dir_ + "/notify");
  ASSERT_EQ(setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1), 0);

  const uint16_t port = FreePort();
  TPellmarSettings s;
  s.General.service_enabled = true;
  s.General.http_port = port;
  for (int i = 1; i <= 2; ++i) {
    auto c = TestCamera("Cam" + std::to_string(i), "127.0.0.5" + std::to_string(i));
    c.CheckConnectionTagName = "L" + std::to_string(i);
    s.AddCamera(c);
  }
  ASSERT_TRUE(s.SaveToFile(TAppPaths(dir_).SettingsFile()));

  // Cam2's probe hangs while `hold` is set; probes per address are counted.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool held = false;
  std::atomic<int> cam2Probes{0};
  std::atomic<uint64_t> sleeps{0};
  THeadlessOptions o;
  o.Paths = {"/opt/pvs/pellmar_video_server", TAppPaths(dir_)};
  o.Hooks.Ping = [](const std::string&, uint32_t) { return 0; };
  o.Hooks.CheckHooks.Ping = [&](const std::string& address, uint32_t) {
    if (address != "127.0.0.52") return 0;
    ++cam2Probes;
    std::unique_lock<std::mutex> l(m);
    held = hold;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    held = false;
    return 0;
  };
  // Short passes, so a moving thread shows it between two looks.
  o.Hooks.CheckHooks.Sleep = [&](uint32_t) {
    ++sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  FILE* out = fopen((dir_ + "/out.txt").c_str(), "w");
  FILE* err = fopen((dir_ + "/err.txt").c_str(), "w");
  o.Out = out;
  o.Err = err;

  std::atomic<int64_t> nowMs{1000};
  std::vector<std::string> stuckReports;
  TServiceNotifierOptions n;
  n.WatchdogUsec = 60 * 1000 * 1000;
  n.StallLimitMs = 90000;
  n.ManualDrive = true;
  n.NowMs = [&] { return nowMs.load(); };
  n.OnStuck = [&](const std::string& w) { stuckReports.push_back(w); };
  auto notifier = std::make_shared<TServiceNotifier>(n);
  o.Notifier = notifier;

  // Logins wait until READY=1 came: start-up does not wait for cameras.
  std::promise<void> readySeen;
  std::shared_future<void> readyFuture = readySeen.get_future().share();
  camera_->loginGate = [readyFuture](const std::string&) {
    return readyFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };

  auto run = std::async(std::launch::async, [&] { return RunHeadless(o); });

  EXPECT_EQ(sock.Next(), "READY=1\nSTATUS=cameras: 0 of 2 connected, 0 recording");
  readySeen.set_value();
  EXPECT_TRUE(Listening(port)) << "READY=1 before the snapshot service listened";
  const auto calls = seq_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Connect"), calls.end());
  EXPECT_EQ(sock.Next(), "WATCHDOG=1");

  // Both cameras connected: the count changes once.
  ASSERT_TRUE(WaitFor([&] {
    const auto c = seq_.Calls();
    return std::count_if(c.begin(), c.end(),
                         [](const std::string& x) { return x.rfind("RealPlay", 0) == 0; }) == 2;
  }));
  nowMs += 10000;
  notifier->Tick();
  EXPECT_EQ(sock.Next(), "STATUS=cameras: 2 of 2 connected, 0 recording");
  EXPECT_EQ(sock.Next(), "WATCHDOG=1");

  // Cam2 hangs in its probe; Cam1 keeps passing.
  {
    std::unique_lock<std::mutex> l(m);
    hold = true;
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; }));
  }
  auto movedOn = [&] {
    const uint64_t from = sleeps;
    return WaitFor([&] { return sleeps >= from + 3; });
  };
  ASSERT_TRUE(movedOn());
  notifier->Tick();
  EXPECT_EQ(sock.Next(), "WATCHDOG=1") << "within the stall limit";
  nowMs += 90001;
  ASSERT_TRUE(movedOn());
  notifier->Tick();
  EXPECT_EQ(sock.Next(false), "") << "a keep-alive while Cam2's check thread hangs";
  EXPECT_EQ(stuckReports, std::vector<std::string>{"Cam2"});

  // Cam2 moves again: keep-alives come back.
  const int probes = cam2Probes;
  {
    std::lock_guard<std::mutex> l(m);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return cam2Probes > probes; }));
  nowMs += 1000;
  notifier->Tick();
  EXPECT_EQ(sock.Next(), "WATCHDOG=1");

  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.get(), 0);
  EXPECT_EQ(sock.Next(), "STOPPING=1\nSTATUS=stopping");
  notifier->Tick();
  EXPECT_EQ(sock.Next(false), "") << "nothing after STOPPING=1";
  fclose(out);
  fclose(err);
  for (const std::string& msg : sock.seen) std::printf("notify: %s\n", msg.c_str());
}

// Without NOTIFY_SOCKET there is no notifier at all.
TEST(ServiceNotifierTest, NoNotifySocketNoNotifier) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(TServiceNotifier::FromEnvironment(), nullptr);
}

}  // namespace
