// Recording files damaged in every way: reading their duration stays inside the file and
// gives a duration or none, never a negative one other than "none".
//   fuzz_web_mp4 fuzz/web/corpus/mp4
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "web/web_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz_web_mp4", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const double d = RecordingDuration(fd, size);
  if (d < 0 && d != -1) __builtin_trap();
  (void)RecordingCodec(fd);
  return 0;
}
