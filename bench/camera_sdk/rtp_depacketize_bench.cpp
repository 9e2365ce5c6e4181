// Cost of joining a camera's RTP packets into pictures, beside the least any reader pays:
// copying each packet's bytes once. One run, the same packets for both: a 704x576 H.264
// stream (libx264, about 1 Mbit/s, a key frame a second) cut into RTP the way cameras do
// (STAP-A for parameter sets, FU-A of 1400 bytes). Also counts heap allocations per packet
// once the buffers have grown (the depacketizer runs on every packet of every camera).
//   bench_rtp_depacketize [ROUNDS]   (default 40, at least 2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include "camera/rtp_depacketizer.h"
#include "support/h264_rtp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

size_t gAllocations = 0;

using pvs::test::TBytes;

// Ten seconds of a moving picture as RTP packets; empty when libx264 is not there.
std::vector<TBytes> CameraPackets() {
  uint32_t noise = 1;
  const auto fill = [&noise](AVFrame& frame, int i) {
    for (int plane = 0; plane < 3; ++plane) {
      const int h = plane == 0 ? 576 : 288, w = plane == 0 ? 704 : 352;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          noise = noise * 1664525u + 1013904223u;
          // A moving gradient with a little noise: a camera's detail, not a test card's.
          frame.data[plane][y * frame.linesize[plane] + x] =
              static_cast<uint8_t>(x + y + 4 * i + (noise >> 29));
        }
    }
  };
  const std::vector<TBytes> pictures =
      pvs::test::EncodeH264Pictures(250, 704, 576, fill, {.gopSize = 25, .bitRate = 1000000});
  std::vector<TBytes> packets;
  uint16_t seq = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Small units (parameter sets, SEI) gathered in STAP-A, large ones in FU-A of 1400 bytes.
    std::vector<TBytes> picture = pvs::test::PacketizeH264(
        pvs::test::AnnexBUnits(pictures[i]), static_cast<uint32_t>(i * 3600), seq, 1400, 200);
    packets.insert(packets.end(), std::make_move_iterator(picture.begin()),
                   std::make_move_iterator(picture.end()));
  }
  return packets;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void* operator new(size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const int rounds = std::max(2, argc > 1 ? std::atoi(argv[1]) : 40);
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<TBytes> packets = CameraPackets();
  if (packets.empty()) {
    std::fprintf(stderr, "bench_rtp_depacketize: libx264 encoder not available\n");
    return 77;
  }
  size_t bytes = 0;
  for (const TBytes& p : packets) bytes += p.size();

  // Baseline: each packet's payload copied once into a buffer that is reused. The two
  // alternate round by round and the fastest round of each counts, so that a neighbour's
  // load on this machine hits both alike.
  TBytes copy;
  copy.reserve(1 << 20);
  size_t sink = 0;
  TRtpDepacketizer depacketizer(AV_CODEC_ID_H264, 96);
  TAccessUnit unit;
  size_t pictures = 0;
  size_t allocationsAfterWarmUp = 0;
  double copySeconds = 1e9;
  double seconds = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto copyStart = std::chrono::steady_clock::now();
    for (const TBytes& p : packets) {
      if (p[1] & 0x80) {
        sink += copy.size();
        copy.clear();
      }
      copy.insert(copy.end(), p.begin() + 12, p.end());
    }
    copySeconds = std::min(copySeconds, Seconds(std::chrono::steady_clock::now() - copyStart));

    if (r == 1) allocationsAfterWarmUp = gAllocations;
    const auto start = std::chrono::steady_clock::now();
    for (const TBytes& p : packets) {
      depacketizer.Push(p.data(), p.size());
      while (depacketizer.Pop(unit)) {
        ++pictures;
        sink += unit.data.size();
      }
    }
    seconds = std::min(seconds, Seconds(std::chrono::steady_clock::now() - start));
  }
  const size_t steadyAllocations = gAllocations - allocationsAfterWarmUp;
  const double steadyPackets = static_cast<double>(packets.size()) * (rounds - 1);

  const double n = static_cast<double>(packets.size());
  std::printf("stream: %zu packets, %zu bytes, %zu pictures per round; %d rounds\n", packets.size(),
              bytes, pictures / rounds, rounds);
  std::printf("copy once:        %7.1f ns/packet\n", copySeconds / n * 1e9);
  std::printf("depacketize:      %7.1f ns/packet\n", seconds / n * 1e9);
  std::printf("ratio depacketize / copy: %.2f\n", seconds / copySeconds);
  std::printf("heap allocations per packet after the first round: %.4f\n",
              steadyAllocations / steadyPackets);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
