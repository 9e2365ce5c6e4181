// The check threads running for real: stopping many at once, and an error that ends one
// camera's thread while the others go on.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/cam_check_thread.h"
#include "settings/program_values.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

using pvs::test::WaitUntil;

class CheckThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pvs_threads_XXXXXX";
    Base = ::mkdtemp(pattern);
    Base += "/";
    SetArchiveBaseFolder(Base);
    ArchiveSizeLimit = 5120;
  }
  void TearDown() override {
    Threads.clear();
    std::error_code ec;
    std::filesystem::remove_all(Base, ec);
  }

  struct TCamera {
    std::atomic<int> Pings{0};
    std::atomic<int> ThrowAfter{-1};  // pings answered before the probe throws; -1 never
    std::atomic<int64_t> ClockMs{0};
    bool LongSleep = false;              // each pause lasts ten minutes unless stopped
    std::atomic<int> Pauses{0};          // pauses begun
    std::atomic<int> PausesCutShort{0};  // pauses that ended with the stop asked for
    TCamCheckThread* Thread = nullptr;
  };

  // A thread over its own fake clock: every pause advances it by a second, so each pass
  // checks the link, while the real pause stays the thread's own stoppable wait.
  TCamCheckThread& Add(const std::string& name, const std::string& password, TCamera& cam) {
    TCamCheckHooks h;
    h.Now = [&cam] { return TDateTime(std::chrono::milliseconds(cam.ClockMs.load())); };
    h.Sleep = [&cam](uint32_t ms) {
      ++cam.Pauses;
      cam.Thread->WaitForStop(cam.LongSleep ? 600000 : std::min<uint32_t>(ms, 5));
      if (cam.Thread->StopRequested()) ++cam.PausesCutShort;
      cam.ClockMs += 1000;
    };
    h.Ping = [&cam](const std::string&, uint32_t) -> int32_t {
      const int n = cam.Pings.fetch_add(1) + 1;
      const int limit = cam.ThrowAfter.load();
      if (limit >= 0 && n > limit) {
        throw std::runtime_error("probe failed for rtsp://admin:s3cret!@127.0.0.1:554/x, key s3cret!");
      }
      return 0;
    };
    h.SaveRealData = [](int32_t, uint32_t, const std::string&) { return true; };
    h.StopSaveRealData = [](int32_t) { return true; };
    h.GetTagInfoByName = [](const std::string&, TTagInfoRecord&) { return QEB_ERR_NO_SUCH_TAG; };
    h.ValueToBuffer = [](int64_t, double) {};
    h.SendBuffer = [] {};
    cam.ClockMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();

    THikVisionCAMSettings settings;
    settings.name = name;
    settings.password = password;
    settings.ip_address = "127.0.0.1";
    Threads.push_back(TCamCheckThread::Create(h));
    TCamCheckThread& t = *Threads.back();
    cam.Thread = &t;
    t.Configure(settings);
    t.OnConnectionChanged = [](const std::string&, bool up) {
      return up ? TCamHandles{1, 2} : TCamHandles{};
    };
    t.OnStatusLine = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(StatusMutex);
      StatusLines.push_back(line);
    };
    return t;
  }

  std::vector<std::string> Status() {
    std::lock_guard<std::mutex> lock(StatusMutex);
    return StatusLines;
  }

  std::string Base;
  std::vector<std::unique_ptr<TCamCheckThread>> Threads;
  std::mutex StatusMutex;
  std::vector<std::string> StatusLines;
};

// Sixty-four threads, each in a pause of ten minutes or checking in short ones: one stop
// ends them all, every long pause cut short by it (one that ignored the stop would hold the
// test to its time-out).
TEST_F(CheckThreadsTest, SixtyFourThreadsStopTogetherFromAnyPause) {
  for (const bool longSleep : {false, true}) {
    Threads.clear();
    constexpr int kCameras = 64;
    std::vector<std::unique_ptr<TCamera>> cams;
    for (int i = 0; i < kCameras; ++i) {
      cams.push_back(std::make_unique<TCamera>());
      cams.back()->LongSleep = longSleep;
      Add("Cam" + std::to_string(i), "", *cams.back()).StartChecking();
    }
    // Every thread is in its loop: checking, or inside its long pause.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& c : cams) {
        if (longSleep ? c->Pauses.load() < 1 : c->Pings.load() < 3) return false;
      }
      return true;
    }));
    for (auto& t : Threads) t->Stop();
    for (auto& t : Threads) t->Wait();
    for (auto& t : Threads) EXPECT_TRUE(t->Finished());
    if (longSleep) {
      for (const auto& c : cams) EXPECT_EQ(c->PausesCutShort.load(), c->Pauses.load());
    }
  }
  EXPECT_TRUE(Status().empty());
}

TEST_F(CheckThreadsTest, AnErrorEndsOnlyThatCamerasThreadAndSaysWhy) {
  TCamera a, b, c;
  b.ThrowAfter = 5;
  Add("A", "pa", a).StartChecking();
  Add("Камера B", "s3cret!", b).StartChecking();
  Add("C", "pc", c).StartChecking();

  ASSERT_TRUE(WaitUntil([&] { return b.Thread->Finished(); }));
  const int aBefore = a.Pings.load();
  const int cBefore = c.Pings.load();
  ASSERT_TRUE(WaitUntil([&] { return a.Pings.load() > aBefore + 3 && c.Pings.load() > cBefore + 3; }));
  EXPECT_FALSE(a.Thread->Finished());
  EXPECT_FALSE(c.Thread->Finished());
  EXPECT_EQ(b.Pings.load(), 6);

  const std::vector<std::string> lines = Status();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Камера B: контроль камеры остановлен из-за ошибки: probe failed for "
            "rtsp://127.0.0.1:554/x, key ***");

  for (auto& t : Threads) t->Stop();
  for (auto& t : Threads) t->Wait();
  EXPECT_EQ(Status().size(), 1u);
}

}  // namespace
