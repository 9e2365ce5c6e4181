// A camera's side of H.264 over RTP for tests, fuzzing and benchmarks: RTP packets built by
// hand, Annex B pictures split into units, units packetized as cameras do (RFC 6184), and
// small pictures encoded with libx264.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace pvs::test {

using TBytes = std::vector<uint8_t>;

struct TRtpOptions {
  int payloadType = 96;
  int csrcs = 0;
  int extensionWords = -1;  // -1: no header extension
  int padding = 0;          // bytes of padding, count byte included; 0: none
};

// One RTP packet (SSRC 01 02 03 04) around payload.
inline TBytes RtpPacket(uint16_t seq, uint32_t time, bool marker, const uint8_t* payload,
                        size_t size, const TRtpOptions& o = {}) {
  TBytes p = {static_cast<uint8_t>(0x80 | (o.padding > 0 ? 0x20 : 0) |
                                   (o.extensionWords >= 0 ? 0x10 : 0) | o.csrcs),
              static_cast<uint8_t>((marker ? 0x80 : 0) | o.payloadType),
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
  for (int i = 0; i < o.csrcs * 4; ++i) p.push_back(static_cast<uint8_t>(0xC0 + i));
  if (o.extensionWords >= 0) {
    p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(o.extensionWords)});
    for (int i = 0; i < o.extensionWords * 4; ++i) p.push_back(0xEE);
  }
  p.insert(p.end(), payload, payload + size);
  for (int i = 1; i < o.padding; ++i) p.push_back(0);
  if (o.padding > 0) p.push_back(static_cast<uint8_t>(o.padding));
  return p;
}

inline TBytes RtpPacket(uint16_t seq, uint32_t time, bool marker, const TBytes& payload,
                        const TRtpOptions& o = {}) {
  return RtpPacket(seq, time, marker, payload.data(), payload.size(), o);
}

// The units of Annex B bytes, without their start codes (a 4-byte start code's leading zero
// and trailing zeros are not part of the unit before it).
inline std::vector<TBytes> AnnexBUnits(const uint8_t* data, size_t size) {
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

inline std::vector<TBytes> AnnexBUnits(const TBytes& data) {
  return AnnexBUnits(data.data(), data.size());
}

// One picture's units as RTP packets the way cameras send them: units shorter than
// gatherBelow bytes gathered in STAP-A (0: none), the rest alone when they fit in mtu bytes,
// otherwise cut into FU-A of mtu bytes; the marker on the picture's last packet. seq counts
// on across calls.
inline std::vector<TBytes> PacketizeH264(const std::vector<TBytes>& units, uint32_t time,
                                         uint16_t& seq, size_t mtu, size_t gatherBelow = 0) {
  std::vector<TBytes> payloads;
  TBytes stap;
  auto flushStap = [&] {
    if (stap.empty()) return;
    payloads.push_back(std::move(stap));
    stap.clear();
  };
  for (const TBytes& u : units) {
    if (u.size() < gatherBelow) {
      if (stap.empty()) stap.push_back(0x78);
      stap.push_back(static_cast<uint8_t>(u.size() >> 8));
      stap.push_back(static_cast<uint8_t>(u.size()));
      stap.insert(stap.end(), u.begin(), u.end());
      continue;
    }
    flushStap();
    if (u.size() <= mtu) {
      payloads.push_back(u);
      continue;
    }
    for (size_t at = 1; at < u.size(); at += mtu - 2) {
      const size_t n = std::min(mtu - 2, u.size() - at);
      TBytes fu = {static_cast<uint8_t>((u[0] & 0xE0) | 28),
                   static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == u.size() ? 0x40 : 0) |
                                        (u[0] & 0x1F))};
      fu.insert(fu.end(), u.begin() + static_cast<std::ptrdiff_t>(at),
                u.begin() + static_cast<std::ptrdiff_t>(at + n));
      payloads.push_back(std::move(fu));
    }
  }
  flushStap();
  std::vector<TBytes> packets;
  packets.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i)
    packets.push_back(RtpPacket(seq++, time, i + 1 == payloads.size(), payloads[i]));
  return packets;
}

struct TH264EncodeOptions {
  int gopSize = -1;     // -1: the encoder's own
  int64_t bitRate = 0;  // 0: the encoder's own
  int maxBFrames = -1;  // -1: the encoder's own
};

// count pictures of width x height from libx264 (ultrafast, zerolatency: one packet per
// picture, in order), each Annex B; fill draws picture i into the writable YUV 4:2:0 frame.
// Empty when the encoder is not there or fails.
inline std::vector<TBytes> EncodeH264Pictures(int count, int width, int height,
                                              const std::function<void(AVFrame&, int)>& fill,
                                              const TH264EncodeOptions& options = {}) {
  struct TCodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  struct TPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return {};
  std::unique_ptr<AVCodecContext, TCodecCtxFree> enc(avcodec_alloc_context3(codec));
  if (!enc) return {};
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  if (options.gopSize >= 0) enc->gop_size = options.gopSize;
  if (options.bitRate > 0) enc->bit_rate = options.bitRate;
  if (options.maxBFrames >= 0) enc->max_b_frames = options.maxBFrames;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(enc.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVFrame, TFrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, TPacketFree> packet(av_packet_alloc());
  if (!frame || !packet) return {};
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
  std::vector<TBytes> pictures;
  auto drain = [&] {
    while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
      pictures.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < count; ++i) {
    if (av_frame_make_writable(frame.get()) < 0) return {};
    fill(*frame, i);
    frame->pts = i;
    if (avcodec_send_frame(enc.get(), frame.get()) < 0) return {};
    drain();
  }
  if (avcodec_send_frame(enc.get(), nullptr) < 0) return {};
  drain();
  return pictures;
}

}  // namespace pvs::test
