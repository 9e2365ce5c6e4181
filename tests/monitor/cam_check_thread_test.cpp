/*
 * Drives the camera check thread through its states with a fake probe, camera layer, SCADA runtime
 * and clock, all held by the fixture. A test sets the fakes, calls Start, moves time on with
 * NextCheck, RunFor or Pass, and compares Log, the ordered text of probes, connection callbacks,
 * file calls, tag writes and sends. The table of transitions covers single steps between states;
 * the later tests follow longer courses such as splitting into parts, a silent runtime, write
 * errors and purging. Settings in Camera have to be changed before Start, while the fakes may
 * change at any time.
 */
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <tuple>

#include "check_thread_fixture.h"
#include "monitor/video_archive.h"

namespace {

namespace fs = std::filesystem;
using F = CheckThreadFixture;

// Created stands for the time before Start, when there is no thread to look at, so StateOf never
// returns it.
enum class TState { Created, Lost, Idle, Recording };

const char* StateName(TState s) {
  switch (s) {
    case TState::Created: return "created";
    case TState::Lost: return "lost";
    case TState::Idle: return "idle";
    case TState::Recording: return "recording";
  }
  return "?";
}

// A lost link wins over Recording, so a thread wrongly recording without a link would still read
// as Lost. The transition test therefore checks that combination separately.
TState StateOf(const TCamCheckThread& t) {
  if (!t.LinkOK) return TState::Lost;
  return t.Recording ? TState::Recording : TState::Idle;
}

// One row of the table: Before prepares the fakes, the test builds From, clears Log and runs
// Event, and then Log must match exactly and the state must be To.
struct TTransition {
  const char* What;
  TState From;
  std::function<void(F&)> Before;  // settings and fakes, before the From state is built
  std::function<void(F&)> Event;
  TState To;
  std::vector<std::string> Log;  // probes, callbacks, camera calls, tag writes, sends
};

// GoogleTest finds this by its name and prints it for a failing parameter in place of the object's
// raw bytes.
void PrintTo(const TTransition& t, std::ostream* os) { *os << t.What; }

// Each row runs twice: with idle passes merged into one sleep and with every 5 ms pass.
class TransitionTest : public CheckThreadFixture,
                       public ::testing::WithParamInterface<std::tuple<TTransition, bool>> {};

// The number in brackets is the part and the time is when the recording began. A second part
// therefore keeps 09-05-07 and gets 001, while a new day starts again at 000 with its own time.
const std::string kFirstFile = "save Cam/(000)_03-03-2024-09-05-07.mp4";
const std::string kSecondPart = "save Cam/(001)_03-03-2024-09-05-07.mp4";
const std::string kNewDayFile = "save Cam/(000)_04-03-2024-00-00-00.mp4";

void Nothing(F&) {}
// Two seconds before midnight. Checks fall 5, 1005 and 2005 ms after the start, so midnight, at
// 2000 ms, lies between two of them and the day change shows up between two pings.
void BeforeMidnight(F& f) { f.Clock = FromLocalTime(2024, 3, 3, 23, 59, 58); }

TEST_P(TransitionTest, Row) {
  const TTransition& row = std::get<0>(GetParam());
  FixedPasses = std::get<1>(GetParam());
  switch (row.From) {
    case TState::Created:
      row.Before(*this);
      break;
    case TState::Lost:
      // Set before the row's Before, so a row can turn answers back on and lose the link through a
      // failing callback instead.
      Answers = false;
      row.Before(*this);
      Start();
      break;
    case TState::Idle:
      row.Before(*this);
      Start();
      break;
    case TState::Recording:
      row.Before(*this);
      Start();
      SetAlarm(true);
      // The first check comes 5 ms after the start; it sees the alarm and begins the file.
      RunFor(5);
      break;
  }
  if (row.From != TState::Created) {
    // Without this stop, a row could pass or fail for reasons that have nothing to do with its
    // event.
    ASSERT_EQ(StateOf(*Thread), row.From) << "could not build the starting state";
  }
  // Entries from building the state are dropped; the expected log holds just what the event
  // caused.
  Log.clear();

  row.Event(*this);

  EXPECT_EQ(Log, row.Log);
  // One side is a std::string so that the texts are compared, not the two pointers.
  EXPECT_EQ(StateName(StateOf(*Thread)), std::string(StateName(row.To)));
  if (!Thread->LinkOK) {
    EXPECT_FALSE(Thread->Recording);
  }
}

const TTransition kTransitions[] = {
    // StartChecking: forced check, callback asked with the probe's verdict, one send.
    TTransition{"start reachable and connected",
                TState::Created,
                Nothing,
                [](F& f) { f.Start(); },
                TState::Idle,
                {"ping", "connect 1", "LINK=0", "REC=0", "send"}},
    TTransition{"start reachable, callback fails",
                TState::Created,
                [](F& f) {
                  f.Connect = {-1, -1};
                },
                [](F& f) { f.Start(); },
                TState::Lost,
                {"ping", "connect 1", "LINK=1", "REC=0", "send"}},
    TTransition{"start reachable, live view failed",
                TState::Created,
                [](F& f) {
                  // A good first handle is not enough: with 5 and -1 the link still counts as lost
                  // and the tag is written as 1.
                  f.Connect = {5, -1};
                },
                [](F& f) { f.Start(); },
                TState::Lost,
                {"ping", "connect 1", "LINK=1", "REC=0", "send"}},
    TTransition{"start without answer",
                TState::Created,
                [](F& f) { f.Answers = false; },
                [](F& f) { f.Start(); },
                TState::Lost,
                {"ping", "connect 0", "LINK=1", "REC=0", "send"}},
    TTransition{"start with ICMP off counts as reachable",
                TState::Created,
                [](F& f) {
                  f.Camera.icmp_enabled = false;
                  // The probe would fail if it were sent. The expected log has no ping and still
                  // asks the callback with 1, so the verdict doesn't come from the fake's answer.
                  f.Answers = false;
                },
                [](F& f) { f.Start(); },
                TState::Idle,
                {"connect 1", "LINK=0", "REC=0", "send"}},
    TTransition{"start with ICMP on and no address is never reachable",
                TState::Created,
                [](F& f) { f.Camera.ip_address = "  "; },
                [](F& f) { f.Start(); },
                TState::Lost,
                {"connect 0", "LINK=1", "REC=0", "send"}},

    // Lost.
    TTransition{"lost: answer, callback connects",
                TState::Lost,
                Nothing,
                [](F& f) {
                  f.Answers = true;
                  f.NextCheck();
                },
                TState::Idle,
                {"ping", "connect 1", "LINK=0", "send"}},
    TTransition{"lost: answer, callback fails and is asked again",
                TState::Lost,
                Nothing,
                [](F& f) {
                  f.Answers = true;
                  f.Connect = {-1, -1};
                  f.NextCheck();
                  // The link was lost for want of an answer, so no pause holds back the first
                  // attempt; the second check is a second later and may try again. Each failed
                  // attempt writes LINK=1 anew.
                  f.NextCheck();
                },
                TState::Lost,
                {"ping", "connect 1", "LINK=1", "send", "ping", "connect 1", "LINK=1", "send"}},
    TTransition{"lost with ICMP off: reconnects once the callback succeeds",
                TState::Lost,
                [](F& f) {
                  f.Camera.icmp_enabled = false;
                  // With ICMP off the missing answers don't matter, so the callback has to fail
                  // for the row to start in Lost.
                  f.Connect = {-1, -1};
                },
                // The failed attempt of the start is tried again 1 s later.
                [](F& f) {
                  f.Connect = {7, 8};
                  // This check is 5 ms after the failed start and still inside the pause; the
                  // next, at 1005 ms, makes the one attempt in the expected log.
                  f.NextCheck();
                  f.NextCheck();
                },
                TState::Idle,
                {"connect 1", "LINK=0", "send"}},
    // A failed attempt is tried again once its pause is over (1 s after the start's).
    TTransition{"lost: answer but the probe before the login failed",
                TState::Lost,
                [](F& f) {
                  // Overrides the false set for Lost rows: the camera answers and just the login
                  // fails. That gives a ping at both checks but an attempt at the second alone.
                  f.Answers = true;
                  f.Connect = {CAM_LOGIN_FAILED, CAM_CONNECTING};
                },
                [](F& f) {
                  f.NextCheck();
                  f.NextCheck();
                },
                TState::Lost,
                {"ping", "ping", "connect 1", "LINK=1", "send"}},
    TTransition{"lost: no answer",
                TState::Lost,
                Nothing,
                [](F& f) {
                  f.NextCheck();
                  // A link that stays lost is neither written nor reported to the callback again,
                  // so two checks leave two pings and nothing else.
                  f.NextCheck();
                },
                TState::Lost,
                {"ping", "ping"}},

    // Idle.
    TTransition{"idle: condition holds, file begins",
                TState::Idle,
                Nothing,
                [](F& f) {
                  f.SetAlarm(true);
                  f.NextCheck();
                },
                TState::Recording,
                {"ping", kFirstFile, "REC=1", "send"}},
    TTransition{"idle: condition holds, SDK refuses",
                TState::Idle,
                Nothing,
                [](F& f) {
                  // The save call is logged even though it is refused. The tag then says 2 and the
                  // thread stays idle, free to try at a later check.
                  f.SaveOk = false;
                  f.SetAlarm(true);
                  f.NextCheck();
                },
                TState::Idle,
                {"ping", kFirstFile, "REC=2", "send"}},
    TTransition{"idle: fourth failed probe loses the link", TState::Idle, Nothing,
                [](F& f) {
                  f.Answers = false;
                  // Covers the checks at 5, 1005, 2005 and 3005 ms. Three failures are tolerated
                  // and the fourth loses the link.
                  f.RunFor(4000);
                },
                TState::Lost, Join({Repeat("ping", 4), {"connect 0", "LINK=1", "send"}})},

    // Recording.
    TTransition{
        "recording: link lost ends the file and clears the record state", TState::Recording,
        Nothing,
        [](F& f) {
          // The order matters in the expected log: the file is stopped and REC=0 sent before the
          // callback is told to disconnect, so the file ends while its handle is still in use.
          f.Answers = false;
          f.RunFor(4000);
        },
        TState::Lost,
        Join({Repeat("ping", 4), {"stop", "REC=0", "send", "connect 0", "LINK=1", "send"}})},
    TTransition{"recording: condition still holds",
                TState::Recording,
                Nothing,
                [](F& f) { f.NextCheck(); },
                TState::Recording,
                {"ping"}},
    TTransition{"recording: saving time over",
                TState::Recording,
                [](F& f) { f.Camera.saving_time = 2; },
                [](F& f) {
                  f.SetAlarm(false);
                  // The file began at 5 ms, when the alarm was last seen, so two seconds of saving
                  // time end it at 2005 ms. That is right after the second ping; the third shows
                  // that checking goes on.
                  f.RunFor(3000);
                },
                TState::Idle,
                {"ping", "ping", "stop", "REC=0", "send", "ping"}},
    TTransition{"recording: saving time over, SDK refuses the end",
                TState::Recording,
                [](F& f) { f.Camera.saving_time = 2; },
                [](F& f) {
                  // The refusal is shown as REC=2 and sent, and then the recording ends all the
                  // same with REC=0. A file that won't close must not keep the thread in
                  // Recording.
                  f.StopOk = false;
                  f.SetAlarm(false);
                  f.RunFor(3000);
                },
                TState::Idle,
                {"ping", "ping", "stop", "REC=2", "send", "REC=0", "send", "ping"}},
    TTransition{"recording: next part after the maximum time", TState::Recording,
                [](F& f) { f.Camera.MaxContinuousSavingTime = 1; }, [](F& f) { f.RunFor(60000); },
                TState::Recording, Join({Repeat("ping", 60), {"stop", kSecondPart}})},
    TTransition{"recording: next part, SDK refuses the end", TState::Recording,
                [](F& f) { f.Camera.MaxContinuousSavingTime = 1; },
                [](F& f) {
                  // A refused end doesn't hold up the next part. The 60 pings are the checks from
                  // 1005 to 60005 ms, the last being one minute after the file began.
                  f.StopOk = false;
                  f.RunFor(60000);
                },
                TState::Recording,
                Join({Repeat("ping", 60), {"stop", "REC=2", "send", kSecondPart}})},
    TTransition{"recording: next part refused", TState::Recording,
                [](F& f) { f.Camera.MaxContinuousSavingTime = 1; },
                [](F& f) {
                  // The old part is already closed when the new one is refused, so no file is open
                  // and the state drops to Idle with REC=2.
                  f.SaveOk = false;
                  f.RunFor(60000);
                },
                TState::Idle, Join({Repeat("ping", 60), {"stop", kSecondPart, "REC=2", "send"}})},
    TTransition{"recording: a new day begins a new recording",
                TState::Recording,
                BeforeMidnight,
                [](F& f) {
                  // The alarm is gone but the saving time is still running, so the recording has
                  // to carry on into the new day under a new file name.
                  f.SetAlarm(false);
                  f.RunFor(2000);
                },
                TState::Recording,
                {"ping", "stop", kNewDayFile, "ping"}},
    TTransition{"recording: new day, SDK refuses the end",
                TState::Recording,
                BeforeMidnight,
                [](F& f) {
                  f.StopOk = false;
                  f.RunFor(2000);
                },
                TState::Recording,
                {"ping", "stop", "REC=2", "send", kNewDayFile, "ping"}},
    TTransition{"recording: new day, new file refused",
                TState::Recording,
                BeforeMidnight,
                [](F& f) {
                  // The old day's file is stopped before the new one is asked for, so a refusal
                  // leaves nothing recording.
                  f.SaveOk = false;
                  f.SetAlarm(false);
                  f.RunFor(2000);
                },
                TState::Idle,
                {"ping", "stop", kNewDayFile, "REC=2", "send", "ping"}}};

INSTANTIATE_TEST_SUITE_P(CheckThread, TransitionTest,
                         ::testing::Combine(::testing::ValuesIn(kTransitions), ::testing::Bool()),
                         [](const auto& info) {
                           // Combine varies its last generator fastest, so each row takes two
                           // neighbouring indices: index 5 is row 2 with every pass, index 4 the
                           // same row merged.
                           return "row" + std::to_string(info.index / 2) +
                                  (std::get<1>(info.param) ? "_every_pass" : "_merged");
                         });

struct TRetryCase {
  uint16_t Limit;
  const char* Probes;  // one character per check: 1 answered, 0 not
  int LossAtCheck;     // 1-based; 0 = never lost
};

void PrintTo(const TRetryCase& c, std::ostream* os) { *os << c.Limit << " " << c.Probes; }

// Runs each string of probe results from a connected start and finds the check at which the link
// is given up.
class RetryTest : public CheckThreadFixture, public ::testing::WithParamInterface<TRetryCase> {};

TEST_P(RetryTest, LossIsActedOnAfterTheToleratedFailures) {
  const TRetryCase& c = GetParam();
  Camera.ICMPTryCountLimit = c.Limit;
  Start();
  ASSERT_TRUE(Thread->LinkOK);
  int lostAt = 0;
  for (int i = 0; c.Probes[i] != 0; ++i) {
    Answers = c.Probes[i] == '1';
    NextCheck();
    // Keeps the first loss, so checks after it can't move the result.
    if (!Thread->LinkOK && lostAt == 0) lostAt = i + 1;
  }
  EXPECT_EQ(lostAt, c.LossAtCheck) << c.Probes;
  // A loss is passed to the callback once, however many failed probes follow.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "connect 0"), c.LossAtCheck ? 1 : 0);
}

// An answer restores the full tolerance. With limit 3, "00010000" fails three times, answers at
// check 4, tolerates checks 5 to 7 and loses at 8. A limit of 0 loses at the first failure.
INSTANTIATE_TEST_SUITE_P(CheckThread, RetryTest,
                         ::testing::Values(TRetryCase{3, "0000", 4}, TRetryCase{3, "000", 0},
                                           TRetryCase{3, "0001000", 0},
                                           TRetryCase{3, "00010000", 8},
                                           TRetryCase{3, "1110100100010000", 16},
                                           TRetryCase{0, "10", 2}, TRetryCase{1, "0100", 4},
                                           TRetryCase{5, "000000", 6}));

// Searching backwards from position 0 can match at the very start alone, so the rest of the text
// isn't scanned. Used where the tail of a line varies.
bool BeginsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

TEST_F(CheckThreadFixture, RecordingEndsAtTheFirstPassAfterTheSavingTime) {
  // (checks that saw the alarm, ms from the start of the loop to the end of the file)
  const std::pair<int, int64_t> cases[] = {{1, 5 + 120000}, {3, 2005 + 120000}};
  for (const auto& [alarmChecks, endsAt] : cases) {
    Reset();
    Start();
    const TDateTime loopStart = Clock;
    SetAlarm(true);
    // Checks come at 5, 1005 and 2005 ms, so three of them see the alarm last at 2005 ms.
    for (int i = 0; i < alarmChecks; ++i) NextCheck();
    ASSERT_TRUE(Thread->Recording);
    // Renewed at each check that saw the alarm; the file still began at the first.
    EXPECT_EQ(Thread->LastAlarmTime, loopStart + std::chrono::milliseconds(endsAt - 120000));
    EXPECT_EQ(Thread->FileStartTime, loopStart + std::chrono::milliseconds(5));
    SetAlarm(false);
    while (Thread->Recording && Clock < loopStart + std::chrono::minutes(10)) Thread->Pass();
    // The saving time here is 120 s, counted from the last check that saw the alarm: 5 + 120000 ms
    // after one check, 2005 + 120000 ms after three. Stepping with Pass finds the exact pass and
    // not just the next whole check.
    EXPECT_EQ(Clock - loopStart, std::chrono::milliseconds(endsAt)) << alarmChecks;
    EXPECT_TRUE(Thread->FileName.empty());
    EXPECT_EQ(Log.back(), "send");
    EXPECT_EQ(Log[Log.size() - 2], "REC=0");
  }
}

// What an operator later asks of the journal: why it recorded, which file, what the stream
// did meanwhile.
TEST_F(CheckThreadFixture, TheJournalIsToldWhatHappenedAndWhy) {
  Camera.saving_time = 2;
  StreamKnown = true;
  Start();
  std::vector<std::string> events;
  // Hooked up after Start, so the events of connecting are not in the list and the count below
  // begins with the alarm.
  Thread->OnEvent = [&](pvs::journal::TEventKind kind, const std::string& detail) {
    events.push_back(std::string(pvs::journal::KindName(kind)) + " " + Relative(detail));
  };
  SetAlarm(true);
  NextCheck();
  Stream.StreamUp = 0;
  std::snprintf(Stream.Reason, sizeof Stream.Reason, "%s", "RTSP 503");
  NextCheck();
  NextCheck();  // still lost: told once
  Stream.StreamUp = 1;
  NextCheck();
  SetAlarm(false);
  // The alarm was last seen at the fourth check, 3005 ms in. Two seconds of saving time end the
  // file at 5005 ms, five seconds after it began at 5 ms, which is the length expected in the
  // file-ended event.
  RunFor(3000);
  ASSERT_FALSE(Thread->Recording);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(BeginsWith(events[0], "alarm-began ")) << events[0];
  EXPECT_NE(events[0].find("ALARM = 1"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "file-begun Cam/(000)_03-03-2024-09-05-07.mp4");
  EXPECT_EQ(events[2], "stream-lost RTSP 503");
  EXPECT_EQ(events[3], "stream-restored ");
  // The fake layer writes no file; the journal says so rather than a size.
  EXPECT_TRUE(BeginsWith(events[4], "file-ended Cam/(000)_03-03-2024-09-05-07.mp4; 5 с; файла нет"))
      << events[4];
  // Comes after file-ended: the alarm's end is told once its saving time is over, not when the
  // condition drops.
  EXPECT_EQ(events[5], "alarm-ended ");
}

TEST_F(CheckThreadFixture, ZeroSavingTimeRecordsUntilTheLinkIsLost) {
  Camera.saving_time = 0;
  Start();
  SetAlarm(true);
  NextCheck();
  SetAlarm(false);
  // Half an hour without the alarm, in which a saving time of zero must not be taken as one that
  // has already run out.
  RunFor(30 * 60000);
  EXPECT_TRUE(Thread->Recording);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "stop"), 0);
  Answers = false;
  // Long enough for the four failed probes that lose the link, which here is what ends the file.
  RunFor(4000);
  EXPECT_FALSE(Thread->Recording);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "stop"), 1);
}

TEST_F(CheckThreadFixture, PartsFollowTheMaximumTimeWithTheirPrefixes) {
  Camera.MaxContinuousSavingTime = 1;
  Clock = FromLocalTime(2024, 3, 3, 0, 0, 30);  // 1001 minutes stay within the day
  Start();
  SetAlarm(true);
  RunFor(5);
  ASSERT_TRUE(Thread->Recording);
  // One file at the start and one split after each of 1000 minutes make 1001 files, the last
  // numbered 1000. The extra 10 ms let the last split happen.
  RunFor(1000 * 60000 + 10);
  std::vector<std::string> saves;
  for (const std::string& entry : Log) {
    if (entry.rfind("save ", 0) == 0) saves.push_back(entry);
  }
  ASSERT_EQ(saves.size(), 1001u);
  // Numbers are padded to three digits and simply grow beyond that, so 1000 has four. The time
  // stays that of the first part throughout.
  const std::pair<size_t, const char*> expected[] = {
      {0, "save Cam/(000)_03-03-2024-00-00-30.mp4"},   {9, "save Cam/(009)_03-03-2024-00-00-30.mp4"},
      {10, "save Cam/(010)_03-03-2024-00-00-30.mp4"},  {99, "save Cam/(099)_03-03-2024-00-00-30.mp4"},
      {100, "save Cam/(100)_03-03-2024-00-00-30.mp4"}, {1000, "save Cam/(1000)_03-03-2024-00-00-30.mp4"}};
  for (const auto& [index, text] : expected) EXPECT_EQ(saves[index], text);
  EXPECT_EQ(Thread->PartNumber, 1000);
  // Later parts have to use the same handle and type as the first; a split must not change either.
  for (int32_t handle : SaveHandles) EXPECT_EQ(handle, 6);
  for (uint32_t type : SaveTypes) EXPECT_EQ(type, 2u);
}

// No maximum time (0 or less) means no split by time, as saving_time 0 means no end by
// time: a new part every pass wrote hundreds of files a second, each with its pre-roll.
// The day change still begins a new recording.
TEST_F(CheckThreadFixture, NoMaximumTimeMeansOneFileUntilTheDayChanges) {
  const auto withoutPings = [this] {
    std::vector<std::string> rest;
    for (const std::string& e : Log)
      if (e != "ping") rest.push_back(e);
    return rest;
  };
  // (maximum time, every pass 5 ms, how long before midnight the alarm begins)
  const std::tuple<int32_t, bool, int> cases[] = {{0, false, 4 * 3600}, {-5, false, 4 * 3600},
                                                  {0, true, 600}};
  // The case with every 5 ms pass begins ten minutes before midnight, about 120,000 passes; four
  // hours would take 2.88 million.
  for (const auto& [minutes, everyPass, seconds] : cases) {
    Reset();
    Camera.MaxContinuousSavingTime = minutes;
    FixedPasses = everyPass;
    Clock = FromLocalTime(2024, 3, 4, 0, 0, 0) - std::chrono::seconds(seconds);
    const std::string first = "save Cam/(000)_" + NewArchiveFileName(Clock);
    Start();
    SetAlarm(true);
    // Stops five seconds short of midnight. Up to here a split would show as a second save in the
    // log.
    RunFor((seconds - 5) * 1000);
    EXPECT_TRUE(Thread->Recording) << minutes;
    EXPECT_EQ(withoutPings(), (std::vector<std::string>{"connect 1", "LINK=0", "REC=0", "send",
                                                        first, "REC=1", "send"}))
        << minutes << " " << everyPass;
    Log.clear();
    RunFor(10000);  // past midnight
    EXPECT_EQ(withoutPings(),
              (std::vector<std::string>{"stop", "save Cam/(000)_04-03-2024-00-00-00.mp4"}))
        << minutes << " " << everyPass;
  }
}

// The number of pings follows from how long a test runs; without them the remaining entries can be
// compared exactly.
std::vector<std::string> WithoutPings(const std::vector<std::string>& log) {
  std::vector<std::string> rest;
  for (const std::string& e : log)
    if (e != "ping") rest.push_back(e);
  return rest;
}

// A runtime that does not answer during start-up (paused, busy) must not leave the camera
// without its condition and tags for the whole run: they are set up once it answers.
TEST_F(CheckThreadFixture, WhatTheRuntimeDidNotAnswerIsSetUpOnceItDoes) {
  struct TCase {
    const char* What;
    std::function<void(F&)> Silence;  // before Configure
    bool ConditionWaits;              // else the camera records meanwhile, the tags wait
    const char* Line;
  };
  const char* const silent = "Cam: среда исполнения SCADA не ответила";
  const TCase cases[] = {
      {"nothing answered",
       [](F& f) {
         // Two separate failures: the runtime's TagInfo serves the tags in the condition, while
         // TagLookupFailure serves the link and record tags. A case can silence either side.
         f.Runtime->SetFailure(TFakeScadaRuntime::TCall::TagInfo, QEB_ERR_TIMEOUT);
         f.TagLookupFailure = QEB_ERR_TIMEOUT;
       },
       true, silent},
      {"the condition's first value read timed out",
       [](F& f) {
         // The condition's tag is found here but its value can't be read, and that also has to
         // leave the condition waiting.
         f.Runtime->SetFailure(TFakeScadaRuntime::TCall::TagValue, QEB_ERR_TIMEOUT);
         f.TagLookupFailure = QEB_ERR_TIMEOUT;
       },
       true, silent},
      {"only the tags, on a lost link", [](F& f) { f.TagLookupFailure = QEB_ERR_NO_RUNTIME; },
       false, silent},
      // Answers that cannot be read are not "no such tag": they are asked for again.
      {"unreadable answers",
       [](F& f) {
         f.Runtime->SetFailure(TFakeScadaRuntime::TCall::TagInfo, QEB_ERR_PROTOCOL);
         f.TagLookupFailure = QEB_ERR_PROTOCOL;
       },
       true, "Cam: ответ среды исполнения SCADA не прочитан"},
      {"only the tags' answers unreadable", [](F& f) { f.TagLookupFailure = QEB_ERR_PROTOCOL; },
       false, "Cam: ответ среды исполнения SCADA не прочитан"},
  };
  for (const TCase& c : cases) {
    Reset();
    c.Silence(*this);
    // The alarm holds from the start, so a camera whose condition works records at once and one
    // whose condition waits must begin as soon as it is set up.
    SetAlarm(true);
    Start();
    // The camera is connected even though the runtime is silent; the LINK and REC writes are what
    // is missing compared with a normal start.
    EXPECT_EQ(Log, (std::vector<std::string>{"ping", "connect 1", "send"})) << c.What;
    EXPECT_TRUE(Thread->RuntimeSetUpPending()) << c.What;
    ASSERT_EQ(StatusLines.size(), 1u) << c.What;
    EXPECT_TRUE(BeginsWith(StatusLines[0], c.Line)) << c.What << ": " << StatusLines[0];
    RunFor(20000);
    // No tag is written while it waits; the recording waits for its condition.
    std::vector<std::string> during = WithoutPings(Log);
    // The two entries are those of the start, connect 1 and send. The third, where the condition
    // did work, is the file.
    ASSERT_EQ(during.size(), c.ConditionWaits ? 2u : 3u) << c.What;
    if (!c.ConditionWaits) {
      EXPECT_EQ(during[2], kFirstFile) << c.What;
    }

    Log.clear();
    Runtime->SetFailure(TFakeScadaRuntime::TCall::TagInfo, 0);
    Runtime->SetFailure(TFakeScadaRuntime::TCall::TagValue, 0);
    TagLookupFailure = 0;
    // One whole retry interval and one more check, so the next attempt is sure to fall within it.
    RunFor(TCamCheckThread::kRuntimeRetryMs + 1000);
    std::vector<std::string> after = WithoutPings(Log);
    if (c.ConditionWaits) {
      ASSERT_EQ(after.size(), 6u) << c.What;
      EXPECT_TRUE(BeginsWith(after[3], "save Cam/(000)_")) << c.What;
      // The name of this file depends on when the runtime answered, so its beginning is checked
      // above and the entry removed before the exact comparison.
      after.erase(after.begin() + 3);
      EXPECT_EQ(after, (std::vector<std::string>{"LINK=0", "REC=0", "send", "REC=1", "send"}))
          << c.What;
    } else {
      // The camera was already recording, so the first value written to the record tag is 1, with
      // no 0 before it.
      EXPECT_EQ(after, (std::vector<std::string>{"LINK=0", "REC=1", "send"})) << c.What;
    }
    EXPECT_TRUE(Thread->Recording) << c.What;
    EXPECT_FALSE(Thread->RuntimeSetUpPending()) << c.What;
    // One line for the silence and one for the answer: the failed retries in between add none.
    ASSERT_EQ(StatusLines.size(), 2u) << c.What;
    EXPECT_EQ(StatusLines[1], "Cam: среда исполнения SCADA ответила; теги и условие настроены.");
  }
}

TEST_F(CheckThreadFixture, ASilentRuntimeIsAskedAgainAtAnEvenRhythm) {
  TagLookupFailure = QEB_ERR_TIMEOUT;
  Start();
  // The record-state tag waits behind the link-state tag: one time-out per attempt.
  ASSERT_EQ(TagLookups, std::vector<std::string>{"LINK"});
  std::vector<int> attemptChecks;
  for (int check = 1; check <= 40; ++check) {
    // An attempt is recognised by the list of lookups having grown during the check.
    const size_t before = TagLookups.size();
    NextCheck();
    if (TagLookups.size() != before) attemptChecks.push_back(check);
  }
  for (const std::string& name : TagLookups) EXPECT_EQ(name, "LINK");
  const int everyChecks = static_cast<int>(TCamCheckThread::kRuntimeRetryMs / 1000);
  ASSERT_GE(attemptChecks.size(), 7u);
  // Check n comes n - 1 seconds and 5 ms after the start, so a retry due after N seconds falls on
  // check N + 1.
  EXPECT_LE(attemptChecks[0], everyChecks + 1);
  for (size_t i = 1; i < attemptChecks.size(); ++i)
    EXPECT_EQ(attemptChecks[i] - attemptChecks[i - 1], everyChecks) << i;
}

TEST_F(CheckThreadFixture, WhatTheRuntimeDoesNotKnowIsNotAskedAgain) {
  Camera.CheckConnectionTagName = "NOPE";
  Camera.conditions = ConditionElement("NO_SUCH_TAG > 0");
  Start();
  // Taken after Start, so the comparison below counts just the lookups of the following minute.
  const int conditionLookups = Runtime->CallCount(TFakeScadaRuntime::TCall::TagInfo);
  RunFor(60000);
  // A name the runtime doesn't know is a final answer, unlike a time-out. It neither holds back
  // the lookup of the second tag nor leads to another try.
  EXPECT_EQ(TagLookups, (std::vector<std::string>{"NOPE", "REC"}));
  EXPECT_EQ(Runtime->CallCount(TFakeScadaRuntime::TCall::TagInfo), conditionLookups);
  EXPECT_FALSE(Thread->RuntimeSetUpPending());
  EXPECT_TRUE(StatusLines.empty());
}

// A restarted runtime shows the values of its tag file: after every new link both tags are
// looked up again and written with the states they stand for.
TEST_F(CheckThreadFixture, ANewRuntimeLinkWritesBothStatesAgain) {
  struct TCase {
    const char* What;
    std::function<void(F&)> Build;  // from Idle
    std::vector<std::string> Writes;
  };
  const TCase cases[] = {
      {"idle", [](F&) {}, {"LINK=0", "REC=0", "send"}},
      {"recording", [](F& f) {
         f.SetAlarm(true);
         f.NextCheck();
       },
       {"LINK=0", "REC=1", "send"}},
      {"the camera layer refused the file", [](F& f) {
         f.SaveOk = false;
         f.SetAlarm(true);
         f.NextCheck();
         // The alarm is dropped so that the next check doesn't ask for the file again; the tag has
         // to be restored to 2 from what the thread remembers.
         f.SetAlarm(false);
       },
       {"LINK=0", "REC=2", "send"}},
      {"link lost", [](F& f) {
         f.Answers = false;
         f.RunFor(4000);
       },
       {"LINK=1", "REC=0", "send"}},
  };
  for (const TCase& c : cases) {
    Reset();
    Start();
    c.Build(*this);
    Log.clear();
    TagLookups.clear();
    NextCheck();
    EXPECT_TRUE(WithoutPings(Log).empty()) << c.What;  // same link: nothing again
    // A changed number stands for a new link to the runtime; the check before it, with the number
    // unchanged, must write nothing.
    ++Generation;
    NextCheck();
    EXPECT_EQ(WithoutPings(Log), c.Writes) << c.What;
    EXPECT_EQ(TagLookups, (std::vector<std::string>{"LINK", "REC"})) << c.What;
    EXPECT_TRUE(StatusLines.empty()) << c.What;
  }
}

TEST_F(CheckThreadFixture, ANewLinkToASilentRuntimeWritesOnceItAnswers) {
  Start();
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  Log.clear();
  ++Generation;
  TagLookupFailure = QEB_ERR_TIMEOUT;
  // The new link is noticed but the lookups time out. Nothing is written meanwhile, and the writes
  // stay owed until the runtime answers.
  RunFor(20000);
  EXPECT_TRUE(WithoutPings(Log).empty());
  EXPECT_TRUE(Thread->Recording) << "a silent runtime stopped the recording";
  TagLookupFailure = 0;
  RunFor(TCamCheckThread::kRuntimeRetryMs + 1000);
  EXPECT_EQ(WithoutPings(Log), (std::vector<std::string>{"LINK=0", "REC=1", "send"}));
}

TEST_F(CheckThreadFixture, AWriteErrorEndsThePartAndTheNextBeginsOnceTheDiskTakesIt) {
  constexpr uint32_t kWriting = 2, kFailed = 3, kWaiting = 1;
  std::vector<std::string> lines;
  Camera.saving_time = 30;
  Start();
  // Replaces the status hook after Start, so this test counts its own lines from zero.
  Thread->OnStatusLine = [&](const std::string& line) { lines.push_back(line); };
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  Log.clear();

  // Full disk: the file is collected, the tag says 2, one status line.
  SaveState = kFailed;
  SaveOk = false;
  NextCheck();
  EXPECT_EQ(Log, (std::vector<std::string>{"ping", "stop", "REC=2", "send"}));
  // Recording stays true with no file open, because the alarm still holds and part 001 is to be
  // tried at the coming checks. CurrentFilePath is what tells that no file is open.
  EXPECT_TRUE(Thread->Recording);
  EXPECT_EQ(Thread->CurrentFilePath(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Cam: Ошибка записи видеофайла, запись прервана."}));

  // Still full: one try of the next part per check, nothing else written or logged.
  Log.clear();
  // Three checks, each with one try. REC=2 was written at the failure and isn't repeated, and no
  // further status line appears.
  RunFor(3000);
  EXPECT_EQ(Log, Join({Repeat("ping", 1), Repeat("save Cam/(001)_03-03-2024-09-05-07.mp4", 1),
                       Repeat("ping", 1), Repeat("save Cam/(001)_03-03-2024-09-05-07.mp4", 1),
                       Repeat("ping", 1), Repeat("save Cam/(001)_03-03-2024-09-05-07.mp4", 1)}));
  EXPECT_EQ(lines.size(), 1u);

  // Space again: the part begins, the tag goes back to 1 once the part is written.
  Log.clear();
  SaveOk = true;
  // The file is accepted but nothing has reached it yet, so the tag has to stay at 2 until the
  // state becomes kWriting.
  SaveState = kWaiting;
  NextCheck();
  EXPECT_EQ(Log, (std::vector<std::string>{"ping", "save Cam/(001)_03-03-2024-09-05-07.mp4"}));
  EXPECT_EQ(Thread->PartNumber, 1);
  Log.clear();
  NextCheck();
  EXPECT_EQ(Log, (std::vector<std::string>{"ping"}));
  SaveState = kWriting;
  NextCheck();
  EXPECT_EQ(Log, (std::vector<std::string>{"ping", "ping", "REC=1", "send"}));

  // A part that failed before it was seen written keeps its number for the next try,
  // unless it left a file.
  auto failThenRetry = [&](bool leavesFile) {
    OnSave = [&](const std::string& path) {
      if (leavesFile) std::ofstream(path) << "x";
    };
    SaveState = kFailed;
    NextCheck();
    SaveState = kWaiting;
    Log.clear();
    NextCheck();
    // The hook refers to this call's parameter, so it must be removed before the lambda returns.
    OnSave = nullptr;
    return Log;
  };
  SaveOk = true;
  // Part 001 was seen written, so the next is 002, which leaves a file and is followed by 003.
  // That one fails unwritten and leaves no file, so 003 is used again and no gap appears in the
  // numbers.
  EXPECT_EQ(failThenRetry(true), (std::vector<std::string>{"ping", "save Cam/(002)_03-03-2024-09-05-07.mp4"}));
  EXPECT_EQ(failThenRetry(false), (std::vector<std::string>{"ping", "save Cam/(003)_03-03-2024-09-05-07.mp4"}));
  EXPECT_EQ(failThenRetry(false), (std::vector<std::string>{"ping", "save Cam/(003)_03-03-2024-09-05-07.mp4"}));
  // Only the failure of 001 added a line; 002 and 003 failed before being seen written and count
  // as the same trouble.
  EXPECT_EQ(lines.size(), 2u);
  SaveState = kWriting;
  // Seeing the part written closes that trouble, so the failure that follows is reported as a new
  // one.
  NextCheck();

  // A second failure is a new one: logged again; the end of the alarm writes 0.
  SaveState = kFailed;
  SaveOk = false;
  NextCheck();
  EXPECT_EQ(lines.size(), 3u);
  SetAlarm(false);
  Log.clear();
  // One second more than the saving time of 30 s, so the recording runs out while no file is open.
  RunFor(31000);
  EXPECT_FALSE(Thread->Recording);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "stop"), 0) << "no file was open to end";
  std::vector<std::string> recWrites;
  for (const std::string& e : Log)
    if (e.rfind("REC=", 0) == 0) recWrites.push_back(e);
  EXPECT_EQ(recWrites, (std::vector<std::string>{"REC=0"}));
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(CheckThreadFixture, WithoutTagNamesNothingIsWrittenButTheFirstSend) {
  Camera.CheckConnectionTagName = "";
  Camera.RecordStateTagName = "  UNKNOWN_TAG  ";
  Camera.saving_time = 1;
  Start();
  SetAlarm(true);
  NextCheck();
  SetAlarm(false);
  RunFor(3000);
  Answers = false;
  // Five checks fail, one more than needed to lose the link.
  RunFor(5000);
  Answers = true;
  NextCheck();
  SetAlarm(true);
  NextCheck();

  const auto count = [this](const std::string& e) { return std::count(Log.begin(), Log.end(), e); };
  EXPECT_EQ(count("send"), 1);
  // Tag writes are the entries with an equals sign, so this shows that none took place, whatever
  // the state changes.
  for (const std::string& entry : Log) EXPECT_EQ(entry.find('='), std::string::npos) << entry;
  EXPECT_EQ(count(kFirstFile), 1);
  EXPECT_EQ(count("stop"), 1);
  EXPECT_EQ(count("connect 0"), 1);
  // Once at the start and once when the camera answers again.
  EXPECT_EQ(count("connect 1"), 2);
  EXPECT_TRUE(Thread->Recording);
}

TEST_F(CheckThreadFixture, ConfigureTakesTheCameraAsConfigured) {
  // The slash makes a folder inside a folder, and Configure has to create both levels.
  Camera.name = "Hall/East";
  Camera.icmp_timeout = 250;
  Camera.UserID = 3;
  Camera.RealPlayHandle = 4;
  Thread = TCamCheckThread::Create(Hooks());
  Thread->Configure(Camera);
  EXPECT_EQ(Thread->Folder, Base + "Hall/East/");
  EXPECT_TRUE(fs::is_directory(Base + "Hall/East"));
  EXPECT_EQ(Thread->IPAddress, "127.0.0.9");
  EXPECT_EQ(Thread->UserID, 3);
  EXPECT_EQ(Thread->RealPlayHandle, 4);
  EXPECT_EQ(int64_t{Thread->LinkTag.TagID}, kLinkTagID);  // packed field: copy it
  EXPECT_EQ(int64_t{Thread->RecordTag.TagID}, kRecordTagID);
  EXPECT_EQ(Thread->ICMPRetriesLeft, 3);
  // The handles 3 and 4 are taken over, but they don't make a link; that is decided when checking
  // starts.
  EXPECT_FALSE(Thread->LinkOK);
  EXPECT_EQ(Thread->Settings.CheckThread, nullptr);
  Thread->OnConnectionChanged = [this](const std::string& name, bool) {
    LastConnectName = name;
    return Connect;
  };
  Thread->StartChecking();
  EXPECT_EQ(LastPingAddress, "127.0.0.9");
  EXPECT_EQ(LastPingTimeout, 250u);
  EXPECT_EQ(LastConnectName, "Hall/East");
}

// The thread pings the address the host's login uses: ASCII white space of every kind
// trimmed, other bytes kept.
TEST_F(CheckThreadFixture, PingsTheAddressTrimmedAsTheLoginTrimsIt) {
  Camera.ip_address = "\v 127.0.0.9\f\r\n";
  Start();
  EXPECT_EQ(LastPingAddress, "127.0.0.9");
}

TEST_F(CheckThreadFixture, ARefusedConditionNeverRaisesAnAlarm) {
  // SetAlarm makes ALARM 1, so the first text would hold if it were accepted. The missing
  // recording therefore comes from the refusal and not from a false condition.
  const char* refused[] = {"ALARM > 0 AND ALARM < 2", "NO_SUCH_TAG > 0", "CHANGED( )"};
  for (const char* text : refused) {
    Reset();
    Camera.conditions = ConditionElement(text);
    Start();
    SetAlarm(true);
    RunFor(5000);
    EXPECT_FALSE(Thread->Recording) << text;
    EXPECT_EQ(std::count(Log.begin(), Log.end(), kFirstFile), 0) << text;
  }
}

TEST_F(CheckThreadFixture, DestructionEndsTheRunningRecordingWithoutTagWrites) {
  Start();
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  Log.clear();
  Thread.reset();
  // The running file is closed, but no REC=0 follows: the destructor leaves the tags as they are.
  EXPECT_EQ(Log, std::vector<std::string>{"stop"});

  // A thread that isn't recording has nothing to close, so its end leaves no entry.
  Start();
  Log.clear();
  Thread.reset();
  EXPECT_TRUE(Log.empty());
}

TEST_F(CheckThreadFixture, PurgeKeepsTheFileBeingRecorded) {
  ArchiveSizeLimit = 1;
  // ftruncate gives a file its size without writing data, so the purge sees megabytes that take
  // almost no disk space.
  auto sparse = [](const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // The fake camera layer writes no file, so the hook puts one of 2 MiB where the recording would
  // be.
  OnSave = [&](const std::string& path) { sparse(path, 2 * 1048576); };
  Camera.saving_time = 10;
  Start();
  const std::string folder = Base + "Cam/";
  sparse(folder + "(000)_01-01-2024-10-00-00.mp4", 1048576);
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  const std::string current = folder + "(000)_03-03-2024-09-05-07.mp4";
  EXPECT_EQ(Thread->CurrentFilePath(), current);

  std::vector<std::string> purges;
  Thread->OnEvent = [&](pvs::journal::TEventKind kind, const std::string& detail) {
    if (kind == pvs::journal::TEventKind::Purge) purges.push_back(detail);
  };
  std::vector<int64_t> oldest;  // what the journal is told it may forget before
  Thread->OnArchivePurged = [&](int64_t ns) { oldest.push_back(ns); };
  RunFor(60000);  // one purge, over the limit with the recording alone
  // The old file goes, and that is the one file of 1048576 bytes in the event. The recording stays
  // although it is over the limit by itself.
  EXPECT_FALSE(fs::exists(folder + "(000)_01-01-2024-10-00-00.mp4"));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_EQ(purges, std::vector<std::string>{"1 файл(ов), 1048576 байт"});
  ASSERT_EQ(oldest.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  // The time passed on is the modification time of the oldest file left, in nanoseconds: the
  // seconds times 1000000000 plus the rest.
  EXPECT_EQ(oldest[0], int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec)
      << "the recording is all that is left";

  SetAlarm(false);
  // The file ends ten seconds after the alarm, well before the next purge, and from then on it is
  // an ordinary file that can be removed.
  RunFor(60000);  // the file ended; the next purge may take it
  ASSERT_FALSE(Thread->Recording);
  EXPECT_FALSE(fs::exists(current));
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[1], -1) << "an empty folder";
}

TEST_F(CheckThreadFixture, ClockSetBackStillChecksAndPurges) {
  Start();
  RunFor(10);
  const auto pings = std::count(Log.begin(), Log.end(), "ping");
  // Waiting for the old due times would leave the camera unchecked for an hour, so a clock behind
  // the last check has to count as due.
  Clock -= std::chrono::hours(1);
  Thread->Pass();
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "ping"), pings + 1);
  // The purge time moves back with the clock, so the next interval is counted from the new time.
  EXPECT_EQ(Thread->LastPurgeTime, Clock);
}

}  // namespace
