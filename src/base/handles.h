#pragma once
// Owners for handles of C interfaces, so that every way out of a scope closes them. Not
// thread-safe themselves: one owner per handle, moved between threads like any value.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace pvs::base {

// A file descriptor that is closed when its owner goes; -1 means none.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fd_(fd) {}
  TUniqueFd(TUniqueFd&& other) noexcept : fd_(other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;
  ~TUniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns close()'s result (0 when nothing was held), for callers whose
  // data is only safe once close succeeded.
  int Close() { return fd_ >= 0 ? ::close(Release()) : 0; }

 private:
  int fd_ = -1;
};

// Deleter calling Free(p) for a non-null p; Free is a function taking the handle pointer.
template <auto Free>
struct TFreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// A C handle of type T* released with Free: TUniqueHandle<DIR, ::closedir>.
template <typename T, auto Free>
using TUniqueHandle = std::unique_ptr<T, TFreeWith<Free>>;

using TUniqueDir = TUniqueHandle<DIR, ::closedir>;
using TUniqueFile = TUniqueHandle<FILE, ::fclose>;

}  // namespace pvs::base
