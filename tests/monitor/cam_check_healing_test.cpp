// A camera heals from every fault without a restart: failed attempts are tried again on a
// growing rhythm (a refused password slowest), a lost stream is shown as a lost link and its
// reasons are written once, a recording that puts nothing on disk is reported, and a deleted
// or unusable archive folder is dealt with at the next file.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check_thread_fixture.h"
#include "monitor/video_archive.h"

namespace {

namespace fs = std::filesystem;

struct THealCase {
  const char* What;
  TCamHandles Failure;          // what each failed attempt leaves
  int FailedAttempts;           // attempts that fail before the fault is gone
  std::vector<int64_t> Pauses;  // expected seconds between the attempts, in order
};

class HealTest : public CheckThreadFixture, public ::testing::WithParamInterface<THealCase> {};

void PrintTo(const THealCase& c, std::ostream* os) { *os << c.What; }

// Every kind of failed attempt is tried again, and ends connected once the fault is gone;
// the pauses grow as they should, from the first check after the failure on.
TEST_P(HealTest, EndsConnectedOnceTheFaultIsGone) {
  const THealCase& c = GetParam();
  int attempts = 0;
  std::vector<TDateTime> at;
  Connector = [&](bool connected) {
    if (!connected) return TCamHandles{};
    at.push_back(Clock);
    return ++attempts <= c.FailedAttempts ? c.Failure : TCamHandles{5, 6};
  };
  Start();
  EXPECT_FALSE(Thread->LinkOK);
  for (int i = 0; i < 3600 && !Thread->LinkOK; ++i) NextCheck();
  ASSERT_TRUE(Thread->LinkOK);
  EXPECT_EQ(attempts, c.FailedAttempts + 1);
  std::vector<int64_t> pauses;
  for (size_t i = 1; i < at.size(); ++i)
    pauses.push_back(MillisecondsBetween(at[i - 1], at[i]) / 1000);
  EXPECT_EQ(pauses, c.Pauses);
  EXPECT_EQ(Log.back(), "send");
  EXPECT_EQ(Log[Log.size() - 2], "LINK=0");
}

const THealCase kHealCases[] = {
    {"probe before the login failed",
     {CAM_LOGIN_FAILED, CAM_CONNECTING, DVR_ERR_CONNECT},
     3,
     {1, 2, 4}},
    {"camera switched off",
     {CAM_NOT_CONNECTED, CAM_NOT_CONNECTED, DVR_ERR_CONNECT},
     7,
     {1, 2, 4, 8, 16, 30, 30}},
    {"path not found", {CAM_LOGIN_FAILED, CAM_LOGIN_FAILED, DVR_ERR_STREAM_NOT_FOUND}, 2, {1, 2}},
    {"live view refused", {5, CAM_NOT_CONNECTED, DVR_ERR_STREAM}, 2, {1, 2}},
    {"wrong password",
     {CAM_LOGIN_FAILED, CAM_LOGIN_FAILED, DVR_ERR_PASSWORD},
     6,
     {60, 120, 240, 480, 900, 900}},
};

INSTANTIATE_TEST_SUITE_P(CheckThread, HealTest, ::testing::ValuesIn(kHealCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(CheckThreadFixture, TheFirstCheckAfterTheLinkReturnsTriesAtOnce) {
  Camera.ICMPTryCountLimit = 0;
  int attempts = 0;
  Connector = [&](bool connected) {
    if (!connected) return TCamHandles{};
    ++attempts;
    return TCamHandles{CAM_LOGIN_FAILED, CAM_LOGIN_FAILED, DVR_ERR_PASSWORD};
  };
  Start();
  NextCheck();
  NextCheck();
  EXPECT_EQ(attempts, 1) << "a refused password waits a minute";
  Answers = false;
  NextCheck();
  Answers = true;
  NextCheck();
  EXPECT_EQ(attempts, 2);
}

TEST_F(CheckThreadFixture, AnEmptyAddressIsNeverTriedAgain) {
  int attempts = 0;
  Camera.icmp_enabled = false;
  Connector = [&](bool connected) {
    if (connected) ++attempts;
    return TCamHandles{CAM_CONNECTING, CAM_CONNECTING, DVR_ERR_PARAMETER};
  };
  Start();
  for (int i = 0; i < 120; ++i) NextCheck();
  EXPECT_EQ(attempts, 1);
}

// A live view whose stream is gone while the camera still answers: the link tag says lost,
// the reason is written once with the camera's name, a reminder follows after ten minutes,
// and the tag comes back when pictures do.
TEST_F(CheckThreadFixture, ALostStreamIsALostLinkWithItsReasonWrittenOnce) {
  StreamKnown = true;
  Start();
  ASSERT_TRUE(Thread->LinkOK);
  Log.clear();
  Stream.StreamUp = 0;
  Stream.FailedReopens = 4;
  std::strcpy(Stream.Reason, "в соединении отказано (127.0.0.9:554)");
  NextCheck();
  EXPECT_TRUE(Thread->StreamLost);
  EXPECT_EQ(Log, (std::vector<std::string>{"ping", "LINK=1", "send"}));
  EXPECT_EQ(
      StatusLines,
      (std::vector<std::string>{"Cam: нет видеопотока: в соединении отказано (127.0.0.9:554)."}));
  for (int i = 0; i < 598; ++i) NextCheck();
  EXPECT_EQ(StatusLines.size(), 1u) << "the same reason is not written again";
  RunFor(2000);
  ASSERT_EQ(StatusLines.size(), 2u);
  EXPECT_EQ(StatusLines[1],
            "Cam: видеопотока по-прежнему нет: в соединении отказано "
            "(127.0.0.9:554); неудачных попыток: 4.");
  std::strcpy(Stream.Reason,
              "неверное имя пользователя или пароль (DESCRIBE: RTSP 401 Unauthorized)");
  NextCheck();
  ASSERT_EQ(StatusLines.size(), 3u) << "a new reason is written at once";
  Log.clear();
  Stream.StreamUp = 1;
  NextCheck();
  EXPECT_FALSE(Thread->StreamLost);
  EXPECT_EQ(Log, (std::vector<std::string>{"ping", "LINK=0", "send"}));
}

// A view that gave up (the camera refused the password on reopening) is disconnected and
// logged in again on the slow rhythm of refused passwords.
TEST_F(CheckThreadFixture, AViewThatGaveUpIsLoggedInAgainAMinuteLater) {
  StreamKnown = true;
  Start();
  Stream.StreamUp = 0;
  Stream.GaveUp = 1;
  Stream.LostError = DVR_ERR_PASSWORD;
  NextCheck();
  EXPECT_FALSE(Thread->LinkOK);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "connect 0"), 1);
  Log.clear();
  Stream = TNetDvrStreamState{};
  Stream.StreamUp = 1;
  for (int i = 0; i < 58; ++i) NextCheck();
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "connect 1"), 0);
  RunFor(2000);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "connect 1"), 1);
  EXPECT_TRUE(Thread->LinkOK);
}

struct TStallCase {
  const char* What;
  uint32_t KeyFrameIntervalMs;
  int StallsAfterS;  // seconds of no progress after which the record tag is 2
};

class StallTest : public CheckThreadFixture, public ::testing::WithParamInterface<TStallCase> {};

// While the alarm holds and nothing reaches the file, the record tag turns 2 with one line
// after the bound; it is 1 again once pieces reach the file.
TEST_P(StallTest, NothingOnDiskWhileTheAlarmHoldsIsReported) {
  const TStallCase& c = GetParam();
  StreamKnown = true;
  Stream.KeyFrameIntervalMs = c.KeyFrameIntervalMs;
  Camera.saving_time = 600;
  Start();
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  Stream.SavedFragments = 1;
  NextCheck();  // the first piece is on disk: progress from here
  Log.clear();
  for (int i = 1; i < c.StallsAfterS; ++i) NextCheck();
  EXPECT_FALSE(Thread->SaveStalled);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "REC=2"), 0);
  NextCheck();
  EXPECT_TRUE(Thread->SaveStalled);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "REC=2"), 1);
  ASSERT_EQ(StatusLines.size(), 1u);
  EXPECT_EQ(StatusLines[0], "Cam: запись не идёт " + std::to_string(c.StallsAfterS) +
                                " с (кадры от камеры не поступают); записанное сохранено.");
  for (int i = 0; i < 5; ++i) NextCheck();
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "REC=2"), 1) << "reported once";
  Stream.SavedFragments = 2;
  NextCheck();
  EXPECT_FALSE(Thread->SaveStalled);
  EXPECT_EQ(Log[Log.size() - 2], "REC=1");
  EXPECT_EQ(StatusLines.back(), "Cam: запись возобновлена.");
  EXPECT_TRUE(Thread->Recording);
}

INSTANTIATE_TEST_SUITE_P(CheckThread, StallTest,
                         ::testing::Values(TStallCase{"short key-frame groups", 2000, 10},
                                           TStallCase{"key frame every 8 s", 8000, 16}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The camera folder deleted while a file is written: the next part goes into the folder
// made again, with one line; the tag stays 1.
TEST_F(CheckThreadFixture, AFolderDeletedMidRecordingIsMadeAgainForTheNextPart) {
  Start();
  SetAlarm(true);
  NextCheck();
  ASSERT_TRUE(Thread->Recording);
  fs::remove_all(Base + "Cam");
  Log.clear();
  NextCheck();
  EXPECT_TRUE(fs::is_directory(Base + "Cam"));
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "save Cam/(001)_03-03-2024-09-05-07.mp4"), 1);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "REC=2"), 0);
  ASSERT_EQ(StatusLines.size(), 1u);
  EXPECT_NE(StatusLines[0].find("Cam: папка архива удалена во время записи: " + Base + "Cam/"),
            std::string::npos);
}

// A folder that cannot be made (a file stands in its place): tag 2 and one line naming the
// folder and the system's reason; tried again at each check, and recorded once it can be.
TEST_F(CheckThreadFixture, AnUnusableFolderGivesTagTwoAndALineAndIsTriedAgain) {
  Start();
  fs::remove_all(Base + "Cam");
  std::ofstream(Base + "Cam") << "not a folder";
  SetAlarm(true);
  Log.clear();
  NextCheck();
  NextCheck();
  EXPECT_FALSE(Thread->Recording);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "REC=2"), 2);
  EXPECT_EQ(std::count_if(Log.begin(), Log.end(),
                          [](const std::string& l) { return l.rfind("save", 0) == 0; }),
            0);
  ASSERT_EQ(StatusLines.size(), 1u);
  EXPECT_EQ(StatusLines[0], "Cam: папка архива недоступна для записи: " + Base +
                                "Cam/: " + std::strerror(ENOTDIR) + ".");
  fs::remove(Base + "Cam");
  NextCheck();
  EXPECT_TRUE(Thread->Recording);
  EXPECT_EQ(Log[Log.size() - 2], "REC=1");
}

TEST(RepeatGate, WritesChangesAndRemindsEveryTenMinutes) {
  TRepeatGate gate;
  const TDateTime t0 = FromLocalTime(2024, 3, 3, 9, 0, 0);
  using V = TRepeatGate::TVerdict;
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_EQ(gate.Failed("a", t0), V::Write);
  EXPECT_EQ(gate.Failed("a", t0 + seconds(1)), V::Silent);
  EXPECT_EQ(gate.Failed("a", t0 + minutes(10)), V::Remind);
  EXPECT_EQ(gate.Count(), 3u);
  EXPECT_EQ(gate.Failed("a", t0 + minutes(15)), V::Silent);
  EXPECT_EQ(gate.Failed("b", t0 + minutes(16)), V::Write);
  EXPECT_EQ(gate.Count(), 1u);
  EXPECT_EQ(gate.Failed("b", t0 - minutes(1)), V::Remind) << "a clock set back reminds";
  gate.Clear();
  EXPECT_EQ(gate.Failed("b", t0), V::Write);
}

}  // namespace
