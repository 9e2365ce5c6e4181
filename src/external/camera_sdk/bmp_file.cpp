/*
 * Builds a 24-bit bitmap in memory and puts a byte vector on disk in one visible step. The two
 * functions are independent: the first returns an empty vector for a frame it cannot encode, the
 * second writes whatever bytes it is given, none included.
 */
#include "external/camera_sdk/bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Lowest byte first on any machine; out must already reach at + bytes.
void PutLE(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> EncodeBmp24(const TVideoFrame& frame) {
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Pixels == nullptr ||
      frame.Stride < 3 * frame.Width)
    return {};
  // Rounds up to a multiple of four: width 5 gives 15 + 3 = 18, cut to 16; width 4 stays at 12.
  const size_t rowBytes = (static_cast<size_t>(frame.Width) * 3 + 3) & ~size_t{3};
  const size_t imageBytes = rowBytes * static_cast<size_t>(frame.Height);
  // The size fields of the header have 32 bits.
  if (imageBytes + 54 > UINT32_MAX) return {};
  // The zero fill also supplies the row padding and the header fields not set below.
  std::vector<uint8_t> out(54 + imageBytes, 0);
  out[0] = 'B';
  out[1] = 'M';
  PutLE(out, 2, static_cast<uint32_t>(out.size()), 4);
  PutLE(out, 10, 54, 4);         // offset of the pixels
  PutLE(out, 14, 40, 4);         // info header size
  PutLE(out, 18, static_cast<uint32_t>(frame.Width), 4);
  PutLE(out, 22, static_cast<uint32_t>(frame.Height), 4);  // positive: bottom-up rows
  PutLE(out, 26, 1, 2);          // planes
  PutLE(out, 28, 24, 2);         // bits per pixel
  PutLE(out, 34, static_cast<uint32_t>(imageBytes), 4);
  PutLE(out, 38, 2835, 4);       // 72 dpi
  PutLE(out, 42, 2835, 4);
  for (int y = 0; y < frame.Height; ++y) {
    const uint8_t* src = frame.Pixels + static_cast<size_t>(y) * frame.Stride;
    // Source row 0 is the top one and lands last in the file.
    uint8_t* dst = out.data() + 54 + rowBytes * static_cast<size_t>(frame.Height - 1 - y);
    std::memcpy(dst, src, static_cast<size_t>(frame.Width) * 3);
  }
  return out;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  // mkstemp replaces the X letters in place, so temp holds the real name afterwards.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    done += static_cast<size_t>(n);
  }
  // mkstemp creates 0600; other tools of the station read the pictures too.
  if (ok) ok = fchmod(fd, 0644) == 0;
  // close can still report a write error, so it comes before the rename.
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}
