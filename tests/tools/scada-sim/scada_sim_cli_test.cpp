// scada-sim's command line, run as a separate process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_process.h"

namespace {

// The cases run top to bottom against one simulator, so their order matters: "set давление -3.25"
// is what the next "get" and the second "list" report. Names match without regard to case,
// Cyrillic included, while "list" prints them as the tag file spells them. Exit code 1 goes with a
// name the simulator does not know, 2 with arguments that are wrong in themselves. The names
// holding a space or a carriage return must stay one unknown name and not turn into a second
// request; the closing "get TEMP_1" still gives 20.
TEST(SimCliTest, RoundTrip) {
  TSimProcess sim;
  sim.WriteTags("# plant\nTEMP_1 20 0 100 10 60\nДавление 1.5\nCAM1_LINK 0 0 1\n");
  ASSERT_TRUE(sim.Start()) << sim.ServeErr();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // expected start of standard error ("" = empty)
  } cases[] = {
      {{"list"}, 0, "TEMP_1\t20\nДавление\t1.5\nCAM1_LINK\t0\n", ""},
      {{"get", "temp_1"}, 0, "20\n", ""},
      {{"get", "ДАВЛЕНИЕ"}, 0, "1.5\n", ""},
      {{"set", "давление", "-3.25"}, 0, "", ""},
      {{"get", "Давление"}, 0, "-3.25\n", ""},
      {{"set", "CAM1_LINK", "1e0"}, 0, "", ""},
      {{"list"}, 0, "TEMP_1\t20\nДавление\t-3.25\nCAM1_LINK\t1\n", ""},
      {{"get", "NOPE"}, 1, "", "scada-sim: unknown tag NOPE"},
      {{"set", "NOPE", "1"}, 1, "", "scada-sim: unknown tag NOPE"},
      {{"get", "TEMP_1 1 SET TEMP_1 5"}, 1, "", "scada-sim: unknown tag"},
      {{"get", "TEMP_1\r"}, 1, "", "scada-sim: unknown tag"},
      {{"set", "TEMP_1", "1,5"}, 2, "", "scada-sim: VALUE must be a finite number"},
      {{"set", "TEMP_1", "inf"}, 2, "", "scada-sim: VALUE must be a finite number"},
      {{"get"}, 2, "", "scada-sim: get needs NAME"},
      {{"close"}, 2, "", "scada-sim: close needs CODE"},
      {{"close", "-1"}, 2, "", "scada-sim: close needs CODE"},
      {{"close", "2"}, 0, "", "scada-sim: close request 2 sent to 0 program(s)"},
      {{"frobnicate"}, 2, "", "scada-sim: unknown command frobnicate"},
      {{"list", "--tags", "x"}, 2, "", "scada-sim: --tags belongs to serve"},
      {{"get", "TEMP_1"}, 0, "20\n", ""},  // nothing above changed it
  };
  for (const auto& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    TRunResult r = sim.Cli(c.args);
    EXPECT_EQ(r.Code, c.code) << what << ": " << r.Err;
    EXPECT_EQ(r.Out, c.out) << what;
    // A case without an error text demands an empty standard error; otherwise rfind(text, 0)
    // compares just the beginning, so the tail of a message may change freely.
    if (c.err.empty()) EXPECT_EQ(r.Err, "") << what;
    else EXPECT_EQ(r.Err.rfind(c.err, 0), 0u) << what << ": " << r.Err;
  }
  // Stopping comes before the last call, which needs the socket path to have no listener behind
  // it.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_NE(access(sim.SocketPath().c_str(), F_OK), 0) << "socket file left after SIGTERM";

  TRunResult down = sim.Cli({"list"});
  EXPECT_EQ(down.Code, 1);
  EXPECT_EQ(down.Err, "scada-sim: no simulator is listening on " + sim.SocketPath() + "\n");
}

TEST(SimCliTest, SocketFromEnvironmentWhenNotGiven) {
  TSimProcess sim;
  sim.WriteTags("A 1\n");
  ASSERT_TRUE(sim.Start()) << sim.ServeErr();
  // The variable is set in the test process itself, so it is removed straight after the run,
  // before any check, and later tests do not see it.
  setenv("SCADA_SIM_SOCKET", sim.SocketPath().c_str(), 1);
  TRunResult r = sim.Run({"get", "a"});
  unsetenv("SCADA_SIM_SOCKET");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "1\n");
}

TEST(SimCliTest, BadTagFileStopsTheStart) {
  struct Case {
    const char* tags;
    const char* error;
  } cases[] = {
      {"A 1\nB 2 3 4 5\n", ": line 2: expected NAME VALUE"},
      {"A 1\n# x\nB x\n", ": line 3: VALUE is not a number"},
      {"A 1\na 2\n", ": line 2: tag a is already defined as A"},
  };
  // A fresh TSimProcess per case keeps one case's tag file and socket from affecting the next.
  for (const auto& c : cases) {
    TSimProcess sim;
    sim.WriteTags(c.tags);
    TRunResult r = sim.Run({"serve", "--tags", sim.TagFile(), "--socket", sim.SocketPath()});
    EXPECT_EQ(r.Code, 1) << c.tags;
    EXPECT_NE(r.Err.find(sim.TagFile() + c.error), std::string::npos) << r.Err;
    EXPECT_NE(access(sim.SocketPath().c_str(), F_OK), 0) << "started anyway";
  }
  // No WriteTags call here: none.txt must not exist, which gives code 1, while "serve" without its
  // options is a usage error with code 2.
  TSimProcess sim;
  TRunResult missing = sim.Run({"serve", "--tags", sim.Dir() + "/none.txt", "--socket",
                                sim.SocketPath()});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_NE(missing.Err.find("cannot open the tag file"), std::string::npos) << missing.Err;
  EXPECT_EQ(sim.Run({"serve"}).Code, 2);
}

}  // namespace
