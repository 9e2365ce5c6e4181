/*
 * Checks the queue that carries status lines from writing threads to a reader, and the lookup from
 * a message code to its text. Writers add lines, the log stamps them from its clock and calls the
 * wake-up, and the reader then takes the whole batch at once. Two of the log tests pass in their
 * own clock so that the stamps are known beforehand. StatusTimeStamp is checked on its own as
 * well, since the threaded test builds its expected keys with it.
 */
#include "host/status_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/dvr_messages.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Local time of the tests is UTC (TZ=UTC in the test environment).
system_clock::time_point At(int64_t msSinceEpoch) {
  return system_clock::time_point(milliseconds(msSinceEpoch));
}

TEST(StatusTimeStamp, FormatsLocalTimeWithMilliseconds) {
  // ASSERT_STREQ counts a null pointer as a mismatch, so an unset TZ ends the test here.
  ASSERT_STREQ(std::getenv("TZ"), "UTC");
  // The case -1 needs rounding down: one millisecond before the epoch is second 59 with 999 ms
  // left, while plain division would give second 0 and -1 ms.
  struct {
    int64_t ms;
    const char* key;
  } cases[] = {
      {1797239158123, "14-12-2026 : 09-05-58-123"},
      {0, "01-01-1970 : 00-00-00-000"},
      {1798761599999, "31-12-2026 : 23-59-59-999"},
      {1798761600000, "01-01-2027 : 00-00-00-000"},
      {1709164805007, "29-02-2024 : 00-00-05-007"},
      {-1, "31-12-1969 : 23-59-59-999"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusTimeStamp(At(c.ms)), c.key) << c.ms;
}

TEST(StatusLog, LinesKeepTheirOrderAndSameMillisecondLinesAreBothKept) {
  // The clock stands still, so both lines get the same key; a log that stored lines by key would
  // lose one.
  TStatusLog log([] { return At(1797239158123); });
  int wakeups = 0;
  log.SetWakeup([&] { ++wakeups; });
  log.AddStatusLine("first");
  log.AddStatusLine("second");
  const auto lines = log.TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(lines[0].key, "14-12-2026 : 09-05-58-123");
  EXPECT_EQ(lines[1].key, lines[0].key);
  // One wake-up per batch: the reader takes everything queued when it runs.
  EXPECT_EQ(wakeups, 1);
  EXPECT_TRUE(log.TakeLines().empty());
  log.AddStatusLine("third");
  EXPECT_EQ(wakeups, 2);
}

TEST(StatusLog, WakeupSetLaterStillSeesWaitingLines) {
  TStatusLog log;
  log.AddStatusLine("made before the reader existed");
  bool woken = false;
  log.SetWakeup([&] { woken = true; });
  EXPECT_TRUE(woken);
  // An empty function takes the wake-up away, and the next AddStatusLine must cope with having
  // none to call.
  log.SetWakeup({});
  EXPECT_EQ(log.TakeLines().size(), 1u);
  log.AddStatusLine("no reader: kept for later");
  EXPECT_EQ(log.TakeLines().size(), 1u);
}

// Lines from many threads arrive in the order they were stamped, while the reader drains
// concurrently and nobody waits for it.
TEST(StatusLog, CrossThreadLinesArriveInStampOrder) {
  // Atomic because the log calls its clock while eight threads are adding lines.
  std::atomic<int64_t> tick{0};
  TStatusLog log([&] { return At(1797239158000 + tick++); });
  std::atomic<bool> writersDone{false};
  std::vector<TStatusLine> seen;
  std::thread reader([&] {
    while (!writersDone) {
      for (auto& l : log.TakeLines()) seen.push_back(std::move(l));
      std::this_thread::yield();
    }
    // Lines may come in between the last TakeLines and the flag, so one more drain is needed. It
    // misses nothing, as the flag is set only after the writers were joined.
    for (auto& l : log.TakeLines()) seen.push_back(std::move(l));
  });
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.AddStatusLine("T" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  writersDone = true;
  reader.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> nextOfThread(kThreads, 0);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Keys are made from a clock that advances 1 ms per line, so arrival order == stamp order.
    EXPECT_EQ(seen[i].key, StatusTimeStamp(At(1797239158000 + static_cast<int64_t>(i))));
    // In "T3 17" the thread is the single digit at index 1 and the number starts at index 3, so
    // this holds for at most ten threads.
    const int t = seen[i].text[1] - '0';
    const int n = std::stoi(seen[i].text.substr(3));
    EXPECT_EQ(n, nextOfThread[static_cast<size_t>(t)]++) << "thread " << t;
  }
}

TEST(DVRMessageText, TableEntriesGapsAndOutsideCodes) {
  // Pairs the last code of a run with the first one after it, such as 0x8026 and 0x8027. 0x18000
  // has the low 16 bits of 0x8000, so it would find a text if the code were cut to 16 bits.
  struct {
    uintptr_t code;
    const char* text;
  } cases[] = {
      {0x8000, "Network user exception"},
      {0x8003, "Network preview exception"},
      {0x8005, "Network preview reconnected"},
      {0x8008, "Transparent channel reconnected succeed"},
      {0x8009, "Unknown code!"},
      {0x800F, "Unknown code!"},
      {0x8010, "Playback exception"},
      {0x8026, "Passive transcoding exception"},
      {0x8027, "Unknown code!"},
      {0x8030, "Push mode register successfully"},
      {0x8031, "Unknown code!"},
      {0x8040, "User log in again"},
      {0x804A, "Disable passive transcoding reconnection"},
      {0x804B, "Unknown code!"},
      {0x7FFF, "Unknown code!"},
      {0, "Unknown code!"},
      {0x18000, "Unknown code!"},
  };
  for (const auto& c : cases) EXPECT_STREQ(DVRMessageText(c.code), c.text) << std::hex << c.code;
}

}  // namespace
