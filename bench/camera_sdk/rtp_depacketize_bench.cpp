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
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "external/camera_sdk/rtp_depacketizer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

size_t gAllocations = 0;

using TBytes = std::vector<uint8_t>;

struct TCodecCtxFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct TFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::vector<TBytes> Units(const uint8_t* data, size_t size) {
  std::vector<TBytes> units;
  size_t start = 0;
  bool in = false;
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, data + end);
      }
      start = i + 3;
      in = true;
      i += 2;
    }
  }
  if (in) units.emplace_back(data + start, data + size);
  return units;
}

void AddPacket(std::vector<TBytes>& out, uint16_t& seq, uint32_t time, bool marker,
               const TBytes& payload) {
  TBytes p = {0x80,
              static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
              static_cast<uint8_t>(seq >> 8),
              static_cast<uint8_t>(seq),
              static_cast<uint8_t>(time >> 24),
              static_cast<uint8_t>(time >> 16),
              static_cast<uint8_t>(time >> 8),
              static_cast<uint8_t>(time),
              1,
              2,
              3,
              4};
  p.insert(p.end(), payload.begin(), payload.end());
  out.push_back(std::move(p));
  ++seq;
}

// One picture's units as RTP payloads: small units gathered in STAP-A, large ones in FU-A.
void Packetize(const std::vector<TBytes>& units, uint32_t time, uint16_t& seq,
               std::vector<TBytes>& out) {
  constexpr size_t kMtu = 1400;
  std::vector<TBytes> payloads;
  TBytes stap;
  for (const TBytes& u : units) {
    if (u.size() < 200) {
      if (stap.empty()) stap.push_back(0x78);
      stap.push_back(static_cast<uint8_t>(u.size() >> 8));
      stap.push_back(static_cast<uint8_t>(u.size()));
      stap.insert(stap.end(), u.begin(), u.end());
      continue;
    }
    if (!stap.empty()) payloads.push_back(std::move(stap)), stap.clear();
    if (u.size() <= kMtu) {
      payloads.push_back(u);
      continue;
    }
    for (size_t at = 1; at < u.size(); at += kMtu - 2) {
      const size_t n = std::min(kMtu - 2, u.size() - at);
      TBytes fu = {static_cast<uint8_t>((u[0] & 0xE0) | 28),
                   static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == u.size() ? 0x40 : 0) |
                                        (u[0] & 0x1F))};
      fu.insert(fu.end(), u.begin() + at, u.begin() + at + n);
      payloads.push_back(std::move(fu));
    }
  }
  if (!stap.empty()) payloads.push_back(std::move(stap));
  for (size_t i = 0; i < payloads.size(); ++i)
    AddPacket(out, seq, time, i + 1 == payloads.size(), payloads[i]);
}

// Ten seconds of a moving picture as RTP packets; empty when libx264 is not there.
std::vector<TBytes> CameraPackets() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return {};
  std::unique_ptr<AVCodecContext, TCodecCtxFree> enc(avcodec_alloc_context3(codec));
  enc->width = 704;
  enc->height = 576;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = 25;
  enc->bit_rate = 1000000;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(enc.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVFrame, TFrameFree> frame(av_frame_alloc());
  frame->width = enc->width;
  frame->height = enc->height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
  std::unique_ptr<AVPacket, TPacketFree> packet(av_packet_alloc());
  std::vector<TBytes> packets;
  uint16_t seq = 0;
  uint32_t noise = 1;
  for (int i = 0; i < 250; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) return {};
    for (int plane = 0; plane < 3; ++plane) {
      const int h = plane == 0 ? 576 : 288, w = plane == 0 ? 704 : 352;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          noise = noise * 1664525u + 1013904223u;
          // A moving gradient with a little noise: a camera's detail, not a test card's.
          frame->data[plane][y * frame->linesize[plane] + x] =
              static_cast<uint8_t>(x + y + 4 * i + (noise >> 29));
        }
    }
    frame->pts = i;
    if (avcodec_send_frame(enc.get(), frame.get()) < 0) return {};
    while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
      Packetize(Units(packet->data, packet->size), static_cast<uint32_t>(packet->pts * 3600), seq,
                packets);
      av_packet_unref(packet.get());
    }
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
