// The runtime calls against a real scada-sim process started by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/host_messages.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "sim_process.h"

namespace {

// Fields of the packed records are read by value: gtest would bind a misaligned reference.
template <class T>
T Copy(T v) {
  return v;
}

// Columns are name, value, minimum, maximum, working low and working high; those after the value
// may be left out. Температура_2 then takes its limits as working range, and Door is expected to
// have 0 to 100 for both. The five tags get indexes 0 to 4.
constexpr const char* kTags =
    "# test plant\n"
    "TEMP_1        20    0  100  10 60\n"
    "Температура_2 -5.5 -40 40\n"
    "CAM1_LINK     0     0  1\n"
    "CAM1_REC      0     0  2\n"
    "Door          1\n";

// Collects what reaches a host window.
class TWindow {
 public:
  TWindow() {
    // The callback holds a pointer to this object and may run on the runtime's thread while the
    // test reads, hence the lock here and in Got.
    handle_ = RegisterHostWindow([this](uint32_t msg, uintptr_t w, intptr_t l) {
      std::lock_guard<std::mutex> g(mu_);
      got_.push_back({static_cast<intptr_t>(msg), static_cast<intptr_t>(w), l});
    });
  }
  // Unregisters before the members are destroyed, since the callback uses the mutex and the list.
  ~TWindow() { UnregisterHostWindow(handle_); }
  uint32_t Handle() const { return handle_; }
  // Returns a copy made under the lock, so a test can poll it while messages are still arriving.
  std::vector<std::array<intptr_t, 3>> Got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  uint32_t handle_;
  std::mutex mu_;
  std::vector<std::array<intptr_t, 3>> got_;
};

// Starts a simulator process for each test and connects the calls to it through its socket. Tests
// act from two sides: the QEB and Jx calls go through the client under test, while Cli runs the
// simulator's own commands as an operator would. Comparing the two shows what really reached the
// simulator.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.WriteTags(kTags);
    ASSERT_TRUE(sim_.Start()) << sim_.ServeErr();
    // A long reply time-out: a call that waits for a dead simulator hangs the test.
    old_ = SetScadaRuntimeBackend(MakeSocketScadaRuntime({sim_.SocketPath(), 600000, 10}));
  }
  void TearDown() override {
    // Disconnects while the test's backend is still installed; after the swap the call would go to
    // the old one. Tests that did not connect pass through here too.
    QEB_KelvaroDisconnect();
    SetScadaRuntimeBackend(old_);
  }
  int Connect(const TWindow& w) {
    return QEB_KelvaroConnect(
        MakeRuntimeConnectInfo(w.Handle(), static_cast<uint32_t>(getpid()), WM_HOST_COMMAND,
                               "/opt/pellmar/pellmar_video_server"));
  }
  // Uses EXPECT because ASSERT works only in functions returning void. After a failed look-up the
  // test goes on with an unfilled record.
  TTagInfoRecord Info(const char* name) {
    TTagInfoRecord r = MakeTagInfoRecord();
    EXPECT_EQ(QEB_GetTagInfoByName(name, &r), QEB_OK) << name;
    return r;
  }
  // Asks the simulator through a separate command, so the answer shows what it holds and not what
  // the client has queued. The output includes the line end, as in "20\n".
  std::string Get(const char* name) {
    TRunResult r = sim_.Cli({"get", name});
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out;
  }
  TSimProcess sim_;
  std::shared_ptr<TScadaRuntimeBackend> old_;
};

TEST_F(SimTest, LooksUpAndReadsWithoutLetterCase) {
  struct Case {
    const char* asked;
    const char* name;
    double value, minValue, maxValue, workLow, workHigh;
  } cases[] = {
      {"TEMP_1", "TEMP_1", 20, 0, 100, 10, 60},
      {"temp_1", "TEMP_1", 20, 0, 100, 10, 60},
      {"ТЕМПЕРАТУРА_2", "Температура_2", -5.5, -40, 40, -40, 40},
      {"температура_2", "Температура_2", -5.5, -40, 40, -40, 40},
      {"DOOR", "Door", 1, 0, 100, 0, 100},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TTagInfoRecord r = Info(c.asked);
    EXPECT_STREQ(r.Name, c.name);
    EXPECT_GT(Copy(r.TagID), 0);
    EXPECT_EQ(Copy(r.Value), c.value);
    EXPECT_EQ(Copy(r.MinValue), c.minValue);
    EXPECT_EQ(Copy(r.MaxValue), c.maxValue);
    EXPECT_EQ(Copy(r.WorkLow), c.workLow);
    EXPECT_EQ(Copy(r.WorkHigh), c.workHigh);
    TTagValueRecord v = MakeTagValueRecord();
    ASSERT_EQ(QEB_GetTagValueByGlobalIndex(r.GlobalIndex, &v), QEB_OK);
    EXPECT_EQ(Copy(v.Value), c.value);
    TTagInfoRecord p = MakeTagInfoRecord();
    EXPECT_EQ(JxGetTagInfoByName(c.asked, &p), QEB_OK);
    EXPECT_EQ(Copy(p.GlobalIndex), Copy(r.GlobalIndex));
  }
  // A value set by the operator is what the next read returns.
  TTagInfoRecord door = Info("door");
  ASSERT_EQ(sim_.Cli({"set", "DOOR", "-0.25"}).Code, 0);
  TTagValueRecord v = MakeTagValueRecord();
  // Uses the index learned before the change, which must stay valid. -0.25 lies below Door's
  // minimum of 0 and still comes back unchanged, so the limits do not clamp a value.
  ASSERT_EQ(QEB_GetTagValueByGlobalIndex(door.GlobalIndex, &v), QEB_OK);
  EXPECT_EQ(Copy(v.Value), -0.25);
}

TEST_F(SimTest, UnknownNamesFailWithoutSideEffects) {
  // Requests travel as lines of words, so a space or line break inside a name could change their
  // meaning: the fourth name would add a SET request of its own. The last one is not valid UTF-8.
  // Each must be reported as an unknown tag.
  const char* names[] = {"NO_SUCH", "", "TEMP_1 X", "TEMP_1\n1 SET TEMP_1 99", "TEMP_1\r",
                         "\xFF\xFE"};
  for (const char* name : names) {
    TTagInfoRecord r = MakeTagInfoRecord();
    EXPECT_EQ(QEB_GetTagInfoByName(name, &r), QEB_ERR_NO_SUCH_TAG) << name;
    EXPECT_EQ(JxGetTagInfoByName(name, &r), QEB_ERR_NO_SUCH_TAG) << name;
    EXPECT_EQ(Copy(r.TagID), 0);
  }
  EXPECT_EQ(Get("TEMP_1"), "20\n") << "a name smuggled a request through";
  TTagValueRecord v = MakeTagValueRecord();
  // Five tags take indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(QEB_GetTagValueByGlobalIndex(5, &v), QEB_ERR_NO_SUCH_TAG);
  EXPECT_EQ(QEB_GetTagValueByGlobalIndex(-1, &v), QEB_ERR_NO_SUCH_TAG);
}

TEST_F(SimTest, BufferedWritesAreWhatGetPrints) {
  TTagInfoRecord link = Info("CAM1_LINK"), rec = Info("cam1_rec");
  ASSERT_EQ(QEB_ValueToBuffer(link.TagID, 1), QEB_OK);
  ASSERT_EQ(QEB_ValueToBuffer(rec.TagID, 2), QEB_OK);
  // The read comes from another process, so "0" shows that the queued value has not left the
  // client.
  EXPECT_EQ(Get("CAM1_LINK"), "0\n") << "written before QEB_SendBuffer";
  ASSERT_EQ(QEB_SendBuffer(), QEB_OK);
  EXPECT_EQ(Get("CAM1_LINK"), "1\n");
  EXPECT_EQ(Get("CAM1_REC"), "2\n");
  // A write the runtime refuses (an identifier it never gave out) is reported.
  ASSERT_EQ(QEB_ValueToBuffer(rec.TagID + 1000, 1), QEB_OK);
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_NO_SUCH_TAG);
  // A refused write is reported once and then dropped, so the next send succeeds. Writes that fail
  // because the link is down are kept instead, as the restart test below shows.
  EXPECT_EQ(QEB_SendBuffer(), QEB_OK);
}

TEST_F(SimTest, LargeGroupWithOneRefusedWrite) {
  std::string tags;
  for (int t = 0; t < 150; ++t) tags += "W" + std::to_string(t) + " 0\n";
  // The simulator is stopped before its tag file is replaced and then started with the new plant.
  // The backend from SetUp stays in use.
  sim_.Stop();
  sim_.WriteTags(tags);
  ASSERT_TRUE(sim_.Start()) << sim_.ServeErr();
  for (int t = 0; t < 150; ++t) {
    // Puts the bad write in the middle, with 70 valid ones before it and 80 after. Both stopping
    // at the refusal and discarding the whole group would be noticed.
    if (t == 70) {
      ASSERT_EQ(QEB_ValueToBuffer(int64_t{1} << 40, 1), QEB_OK);  // never given out
    }
    TTagInfoRecord r = Info(("W" + std::to_string(t)).c_str());
    // Writes t + 1 so that even W0 changes from its starting 0, and a lost write cannot look like
    // a delivered one.
    ASSERT_EQ(QEB_ValueToBuffer(r.TagID, t + 1), QEB_OK);
  }
  // One refusal makes the whole send report an error, although the other 150 writes must have
  // taken effect.
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_NO_SUCH_TAG);
  TRunResult list = sim_.Cli({"list"});
  std::string expected;
  for (int t = 0; t < 150; ++t)
    expected += "W" + std::to_string(t) + "\t" + std::to_string(t + 1) + "\n";
  EXPECT_EQ(list.Out, expected) << "valid writes of the group were lost";
}

// Each thread works on its own tag with values no other thread uses, so an answer delivered to the
// wrong thread shows up as a wrong value.
TEST_F(SimTest, SixteenThreadsAtOnce) {
  std::string tags;
  for (int t = 0; t < 16; ++t) tags += "T" + std::to_string(t) + " 0\n";
  sim_.Stop();
  sim_.WriteTags(tags);
  ASSERT_TRUE(sim_.Start()) << sim_.ServeErr();
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t, &failures] {
      std::string name = "t" + std::to_string(t);
      for (int k = 1; k <= kRounds; ++k) {
        TTagInfoRecord r = MakeTagInfoRecord();
        TTagValueRecord v = MakeTagValueRecord();
        // Each round must read what the round before wrote. Thread 3 in round 5 expects 3004, and
        // in round 1 the starting 0. This holds only if a write is in force by the time
        // QEB_SendBuffer returns. Failures are counted in an atomic and checked after the join.
        if (QEB_GetTagInfoByName(name.c_str(), &r) != QEB_OK ||
            QEB_GetTagValueByGlobalIndex(r.GlobalIndex, &v) != QEB_OK ||
            v.Value != (k == 1 ? 0 : t * 1000 + k - 1) ||
            QEB_ValueToBuffer(r.TagID, t * 1000 + k) != QEB_OK || QEB_SendBuffer() != QEB_OK)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The last round leaves t * 1000 + 150, so T3 must print 3150.
  for (int t = 0; t < 16; ++t)
    EXPECT_EQ(Get(("T" + std::to_string(t)).c_str()), std::to_string(t * 1000 + kRounds) + "\n");
}

TEST_F(SimTest, CloseRequestArrivesAsHostCommand) {
  TWindow window;
  ASSERT_GE(Connect(window), 0);
  // A second connect is refused while the first one stands, and must not register the program
  // twice: the command below still reports one program.
  EXPECT_EQ(Connect(window), QEB_ERR_ALREADY_CONNECTED);
  TRunResult r = sim_.Cli({"close", "2"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("sent to 1 program"), std::string::npos) << r.Err;
  // The command can finish before the message reaches the window, so the test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return !window.Got().empty(); }));
  EXPECT_EQ(window.Got(), (std::vector<std::array<intptr_t, 3>>{{1246, 2, 0}}));
}

TEST_F(SimTest, DisconnectInsideTheCloseRequestThenConnectAgain) {
  std::atomic<int> closes{0};
  uint32_t handle = RegisterHostWindow([&](uint32_t, uintptr_t, intptr_t) {
    QEB_KelvaroDisconnect();  // a poster that shuts down on the spot, on the runtime's thread
    // Counted after the disconnect has returned, so waiting for 1 proves that disconnecting from
    // inside the callback does not lock up. It also keeps the next connect from starting too
    // early.
    ++closes;
  });
  auto info = MakeRuntimeConnectInfo(handle, 1, WM_HOST_COMMAND, "/x");
  ASSERT_GE(QEB_KelvaroConnect(info), 0);
  ASSERT_EQ(sim_.Cli({"close", "2"}).Code, 0);
  ASSERT_TRUE(WaitUntil([&] { return closes == 1; }));
  // The same backend must accept a new connection after being shut down from its own callback.
  ASSERT_GE(QEB_KelvaroConnect(info), 0);
  TTagInfoRecord r = Info("TEMP_1");
  EXPECT_EQ(Copy(r.Value), 20);
  UnregisterHostWindow(handle);
}

TEST_F(SimTest, SimulatorKilledAndRestartedUnderAConnectedClient) {
  TWindow window;
  ASSERT_GE(Connect(window), 0);
  TTagInfoRecord link = Info("CAM1_LINK"), temp = Info("TEMP_1");
  // Taken before the loss, so the check after the restart can see that a new link was made.
  const uint64_t generation = ScadaRuntimeLinkGeneration();
  std::mutex heardLock;
  std::vector<bool> heard;  // what the link listener was told
  // Installed after connecting, so the first entry is expected to be the loss and not the original
  // link.
  SetScadaRuntimeLinkListener([&](bool up) {
    std::lock_guard<std::mutex> g(heardLock);
    heard.push_back(up);
  });
  auto told = [&] {
    std::lock_guard<std::mutex> g(heardLock);
    return heard;
  };
  sim_.Kill();

  // Link lost: every call fails at once (the reply time-out is ten minutes).
  TTagValueRecord v = MakeTagValueRecord();
  TTagInfoRecord r = MakeTagInfoRecord();
  EXPECT_EQ(QEB_GetTagValueByGlobalIndex(temp.GlobalIndex, &v), QEB_ERR_NO_RUNTIME);
  EXPECT_EQ(QEB_GetTagInfoByName("TEMP_1", &r), QEB_ERR_NO_RUNTIME);
  // Queuing succeeds without a link, and the send then reports the loss. The write is not thrown
  // away: it waits for the next link.
  ASSERT_EQ(QEB_ValueToBuffer(link.TagID, 1), QEB_OK);
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_NO_RUNTIME) << "a write during the loss reported as sent";
  ASSERT_EQ(QEB_ValueToBuffer(link.TagID, 0), QEB_OK);
  ASSERT_EQ(QEB_ValueToBuffer(link.TagID, 1), QEB_OK);  // the last value wins
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_NO_RUNTIME);

  // Same socket path; the file left by the killed simulator is replaced.
  ASSERT_TRUE(sim_.Start()) << sim_.ServeErr();
  // The client makes the new link by itself, so the test only polls. The index is from before the
  // kill and still fits because the tag file is the same.
  ASSERT_TRUE(WaitUntil([&] {
    return QEB_GetTagValueByGlobalIndex(temp.GlobalIndex, &v) == QEB_OK;
  }));
  EXPECT_EQ(Copy(v.Value), 20);
  // There is no waiting here: kept writes must already be delivered when the first read over the
  // new link succeeds.
  EXPECT_EQ(Get("CAM1_LINK"), "1\n") << "the write kept from the loss was not delivered";
  EXPECT_GT(ScadaRuntimeLinkGeneration(), generation) << "the new link went unnoticed";
  // Lost, then made again; a starting simulator may drop a first link once more.
  const std::vector<bool> changes = told();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.size() % 2, 0u);
  // Entries alternate from a loss: false at even positions, true at odd ones. The even count
  // checked above means the last entry is a working link.
  for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i], i % 2 == 1) << i;
  // The program is registered again: close requests still reach it.
  ASSERT_EQ(sim_.Cli({"close", "3"}).Code, 0);
  ASSERT_TRUE(WaitUntil([&] { return !window.Got().empty(); }));
  EXPECT_EQ(window.Got(), (std::vector<std::array<intptr_t, 3>>{{1246, 3, 0}}));
  // Its own disconnect is no loss of the runtime.
  QEB_KelvaroDisconnect();
  EXPECT_EQ(told(), changes);
}

// A runtime that stops answering but keeps its socket: one caller waits out the time-out,
// the next ones fail at once instead of each waiting again, and what they wanted to write
// reaches the runtime as soon as it answers again, without another call.
TEST_F(SimTest, PausedRuntimeHoldsUpOneCallerAndGetsTheKeptWritesWhenItResumes) {
  // Replaces the ten-minute time-out with one second so that it can expire within the test. The
  // returned backend is dropped because old_ already holds the one TearDown restores.
  SetScadaRuntimeBackend(MakeSocketScadaRuntime({sim_.SocketPath(), 1000, 10}));
  TWindow window;
  ASSERT_GE(Connect(window), 0);
  TTagInfoRecord link = Info("CAM1_LINK");
  const uint64_t generation = ScadaRuntimeLinkGeneration();
  sim_.Pause(true);
  ASSERT_EQ(QEB_ValueToBuffer(link.TagID, 1), QEB_OK);
  // This write does go out on the socket, and the caller waits the full second. The paused
  // simulator handles it after resuming, which is why the value 1 appears in its log.
  EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_TIMEOUT);
  // Within the next time-out: these fail without a request (else the runtime would log a
  // third write below).
  TTagInfoRecord r = MakeTagInfoRecord();
  EXPECT_EQ(QEB_GetTagInfoByName("TEMP_1", &r), QEB_ERR_TIMEOUT);
  // Neither value is sent now. The 2 replaces the 0 as the value kept for this tag, so the 0 must
  // not appear in the log.
  for (double value : {0, 2}) {
    ASSERT_EQ(QEB_ValueToBuffer(link.TagID, value), QEB_OK);
    EXPECT_EQ(QEB_SendBuffer(), QEB_ERR_TIMEOUT);
  }
  sim_.Pause(false);
  // Get does not pass through the client, so nothing here prompts it to send. The kept 2 has to go
  // out on its own.
  ASSERT_TRUE(WaitUntil([&] { return Get("CAM1_LINK") == "2\n"; }));
  ASSERT_TRUE(WaitUntil([&] { return QEB_GetTagInfoByName("TEMP_1", &r) == QEB_OK; }));
  std::string out = sim_.ServeOut();
  std::vector<std::string> writes;
  // The search text is 12 characters long, so at + 12 is where the value starts, and the entry
  // ends at the next space. This turns the log into entries such as "CAM1_LINK = 1".
  for (size_t at = 0; (at = out.find("CAM1_LINK = ", at)) != std::string::npos; ++at)
    writes.push_back(out.substr(at, out.find(' ', at + 12) - at));
  EXPECT_EQ(writes, (std::vector<std::string>{"CAM1_LINK = 1", "CAM1_LINK = 2"})) << out;
  EXPECT_EQ(ScadaRuntimeLinkGeneration(), generation) << "a pause is not a new link";
}

TEST_F(SimTest, SocketFromTheIniFile) {
  std::string ini = sim_.Dir() + "/server.ini";
  std::ofstream(ini, std::ios::binary) << "[runtime]\r\nsocket=" << sim_.SocketPath() << "\r\n";
  // Points the variable at a socket where nothing listens, so a successful connect proves that the
  // path came from the ini file.
  setenv("SCADA_SIM_SOCKET", "/tmp/scada-test-nobody-listens.sock", 1);
  UseScadaSocketFromIni(ini);
  unsetenv("SCADA_SIM_SOCKET");
  TWindow window;
  EXPECT_GE(Connect(window), 0);
}

TEST(NoSimulatorTest, ConnectIsRefusedAtOnce) {
  // 210 characters, more than a Unix socket address can hold. Such a path must give the same error
  // as a socket nobody listens on.
  std::string longPath = "/tmp/" + std::string(200, 'x') + ".sock";
  for (const std::string& path : {std::string("/tmp/scada-test-nobody-listens.sock"), longPath}) {
    // With a time-out of ten minutes, a connect or look-up that waited for a reply would hang the
    // test instead of failing at once.
    auto old = SetScadaRuntimeBackend(MakeSocketScadaRuntime({path, 600000, 10}));
    EXPECT_EQ(QEB_KelvaroConnect(MakeRuntimeConnectInfo(1, 1, WM_HOST_COMMAND, "/x")),
              QEB_ERR_NO_RUNTIME);
    TTagInfoRecord r = MakeTagInfoRecord();
    EXPECT_EQ(QEB_GetTagInfoByName("TEMP_1", &r), QEB_ERR_NO_RUNTIME);
    // Disconnecting after a refused connect must do no harm.
    QEB_KelvaroDisconnect();
    SetScadaRuntimeBackend(old);
  }
}

}  // namespace
