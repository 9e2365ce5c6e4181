/*
 * Checks that the owners of descriptors and handles free what they hold once, and nothing they
 * have given up. Descriptors are judged by asking the kernel whether their number is still open,
 * handles by a free function that records each pointer it gets. Owners live in inner scopes, or
 * are closed or reset by hand, so that the checks run after the release.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/handles.h"

namespace {

using pvs::base::TUniqueFd;
using pvs::base::TUniqueHandle;

// Only EBADF means closed. The kernel reuses numbers, so the question must be asked before
// anything else opens a descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Holds bare numbers and closes nothing, so that the owner under test is the only one that does.
struct TPipe {
  int Read = -1, Write = -1;
  TPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Read = fds[0];
    Write = fds[1];
  }
};

TEST(UniqueFd, ClosesExactlyWhatItStillOwns) {
  const struct {
    const char* what;
    void (*act)(TUniqueFd& owner, int other);
    bool firstOpen, otherOpen;  // after the owner is gone
  } cases[] = {
      {"scope end closes", [](TUniqueFd&, int) {}, false, true},
      {"Release gives it up", [](TUniqueFd& o, int) { (void)o.Release(); }, true, true},
      {"Reset closes the old and owns the new", [](TUniqueFd& o, int other) { o.Reset(other); },
       false, false},
      {"Reset to the same keeps it", [](TUniqueFd& o, int) { o.Reset(o.Get()); }, false, true},
      {"move hands it on", [](TUniqueFd& o, int) { TUniqueFd taken = std::move(o); }, false, true},
      {"Close closes at once", [](TUniqueFd& o, int) { EXPECT_EQ(o.Close(), 0); }, false, true},
  };
  for (const auto& c : cases) {
    TPipe p;
    {
      TUniqueFd owner(p.Read);
      c.act(owner, p.Write);
    }
    EXPECT_EQ(IsOpen(p.Read), c.firstOpen) << c.what;
    EXPECT_EQ(IsOpen(p.Write), c.otherOpen) << c.what;
    // Closes what the case left open, so that descriptors do not pile up from case to case.
    if (c.firstOpen) ::close(p.Read);
    if (c.otherOpen) ::close(p.Write);
  }
}

TEST(UniqueFd, StatesAndCloseResult) {
  TUniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Get(), -1);
  EXPECT_EQ(none.Close(), 0) << "nothing held, nothing to fail";
  TPipe p;
  TUniqueFd owner(p.Read);
  EXPECT_TRUE(owner);
  TUniqueFd other(p.Write);
  owner = std::move(other);  // closes the read end, owns the write end
  EXPECT_FALSE(IsOpen(p.Read));
  EXPECT_FALSE(other);
  EXPECT_EQ(owner.Get(), p.Write);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(IsOpen(p.Write));
}

// Global because the free function is a template argument and cannot capture a local list.
std::vector<int*> gFreed;
void FreeCounted(int* p) { gFreed.push_back(p); }

TEST(UniqueHandle, FreesANonNullHandleOnceOnEveryWayOut) {
  gFreed.clear();
  int a = 0, b = 0;
  {
    TUniqueHandle<int, FreeCounted> none;
    TUniqueHandle<int, FreeCounted> first(&a);
    TUniqueHandle<int, FreeCounted> second(&b);
    TUniqueHandle<int, FreeCounted> moved = std::move(first);
    (void)second.release();
  }
  // Only a is left to free, by moved: none is null, first was emptied by the move and second was
  // released.
  EXPECT_EQ(gFreed, std::vector<int*>{&a});
}

TEST(UniqueHandle, DirectoryAndFileOwners) {
  pvs::base::TUniqueDir dir(::opendir("/"));
  ASSERT_TRUE(dir);
  // The descriptor belongs to the directory stream. Its number is taken now because the owner no
  // longer has the stream after reset.
  const int dirFd = ::dirfd(dir.get());
  EXPECT_TRUE(IsOpen(dirFd));
  dir.reset();
  EXPECT_FALSE(IsOpen(dirFd));

  pvs::base::TUniqueFile file(std::fopen("/dev/null", "rb"));
  ASSERT_TRUE(file);
  const int fileFd = ::fileno(file.get());
  file.reset();
  EXPECT_FALSE(IsOpen(fileFd));
}

}  // namespace
