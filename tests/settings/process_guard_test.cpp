#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/process_guard.h"

namespace {

// Runs the start-up call in a child, so this test process keeps its own flag, and reports
// the child's flag through its exit code.
TEST(ProcessGuard, StartUpLeavesTheProcessNotDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "test runner already not dumpable";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = KeepSecretsOutOfDumps();
    _exit(ok ? 10 + ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "10 = not dumpable, 11 = dumpable, 99 = refused";
}

}  // namespace
