#include "host/headless_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/host_messages.h"
#include "host_fakes.h"
#include "support/wait_until.h"

namespace {

class HeadlessTest : public TFakeLayersTest {
 protected:
  void SetUp() override {
    InstallFakeLayers("pvs-headless-test");
    // The runner writes through these; the test reads the files under their names.
    out_ = fopen((dir_ + "/out.txt").c_str(), "w");
    err_ = fopen((dir_ + "/err.txt").c_str(), "w");
    TPellmarSettings s;
    auto c = TestCamera("Cam1", "127.0.0.51");
    c.icmp_enabled = false;
    c.CheckConnectionTagName = "L1";
    s.AddCamera(c);
    ASSERT_TRUE(s.SaveToFile(TAppPaths(dir_).SettingsFile()));
  }
  void TearDown() override {
    fclose(out_);
    fclose(err_);
    RemoveFakeLayers();
  }

  THeadlessOptions Options() {
    THeadlessOptions o;
    o.Paths = {"/opt/pvs/pellmar_video_server", TAppPaths(dir_)};
    o.Hooks.CheckHooks.ManualDrive = true;
    o.Out = out_;
    o.Err = err_;
    o.HandleSignals = false;
    o.OnHandle = [this](uint32_t h) { handle_ = h; };
    // Every line is stamped 14-12-2026 09:05:58.123 UTC.
    o.Clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797239158123));
    };
    return o;
  }

  std::string Read(FILE* f) const {
    std::ifstream in(dir_ + (f == out_ ? "/out.txt" : "/err.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until the runner has printed `text` (it prints asynchronously to the posts).
  bool WaitForOutput(const std::string& text) {
    return pvs::test::WaitUntil([&] { return Read(out_).find(text) != std::string::npos; });
  }
  // The runner has registered its window handle.
  bool Registered() {
    return pvs::test::WaitUntil([&] { return handle_ != 0; });
  }

  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  std::atomic<uint32_t> handle_{0};
};

TEST_F(HeadlessTest, RefusedRuntimeExitsWithOneAndPrintsNothing) {
  runtime_->connectResult = QEB_ERR_NO_RUNTIME;
  EXPECT_EQ(RunHeadless(Options()), 1);
  EXPECT_EQ(Read(out_), "");
  EXPECT_EQ(Read(err_), "");
  EXPECT_EQ(seq_.Calls(), std::vector<std::string>{"Connect"});
  EXPECT_FALSE(PostHostMessage(handle_, WM_HOST_COMMAND, 2, 0)) << "handle left registered";
}

// Status lines go out as "<key>\t<text>"; camera events are logged; a close request with
// wParam 1 is ignored and one with 3 shuts the server down in order.
TEST_F(HeadlessTest, PrintsLinesAndClosesOnTheRuntimeRequest) {
  THeadlessOptions o = Options();
  int started = 0;
  std::string why;
  o.OnStarting = [&] { ++started; };
  o.OnEnded = [&](const std::string& w) { why = w; };
  auto run = std::async(std::launch::async, [&o] { return RunHeadless(std::move(o)); });
  ASSERT_TRUE(Registered());
  ASSERT_TRUE(PostHostMessage(handle_, WM_DVR_MESSAGE, 0x8009, 0));
  ASSERT_TRUE(WaitForOutput("Unknown code!"));
  ASSERT_TRUE(PostHostMessage(handle_, WM_HOST_COMMAND, 1, 0));
  ASSERT_TRUE(PostHostMessage(handle_, WM_DVR_MESSAGE, 0x8005, 0));
  // Handled in order: the code-1 request before the line, and it began no shutdown.
  ASSERT_TRUE(WaitForOutput("Network preview reconnected"));
  const auto before = seq_.Calls();
  EXPECT_EQ(std::count(before.begin(), before.end(), "Disconnect"), 0);
  ASSERT_TRUE(PostHostMessage(handle_, WM_HOST_COMMAND, 3, 0));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(why, "the SCADA runtime asked to close (code 3)");

  const std::string key = "14-12-2026 : 09-05-58-123\t";
  EXPECT_EQ(Read(out_), key + "Unknown code!\n" + key + "Network preview reconnected\n");
  const auto calls = seq_.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "Disconnect");
  EXPECT_EQ(calls[calls.size() - 2], "StopRealPlay 2000");
  EXPECT_EQ(calls[calls.size() - 1], "Logout 1000");
}

TEST_F(HeadlessTest, SigtermRunsTheOrderlyShutdown) {
  // As in the program, the signals are blocked before the runner's threads exist.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  THeadlessOptions o = Options();
  o.HandleSignals = true;
  std::string why;
  o.OnEnded = [&](const std::string& w) { why = w; };
  auto run = std::async(std::launch::async, [&o] { return RunHeadless(std::move(o)); });
  ASSERT_TRUE(Registered());
  ASSERT_TRUE(PostHostMessage(handle_, WM_DVR_MESSAGE, 0x8003, 0));
  ASSERT_TRUE(WaitForOutput("Network preview exception"));
  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(seq_.Calls().back(), "Logout 1000");
  EXPECT_EQ(why, "SIGTERM");
}

}  // namespace
