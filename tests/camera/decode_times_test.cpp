// Decode times from presentation times: the reorder depth the encoders write into their
// sequence parameter sets, and the decode times of pictures as a B-frame camera sends them.
#include "camera/decode_times.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int64_t kFrame = 3600;  // 1/25 s at 90 kHz, also the guess before a step is seen

// The parameter sets x264 or x265 writes with these options.
std::vector<uint8_t> EncoderSets(const char* encoder, const char* options) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (codec == nullptr) return {};
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = 64;
  c->height = 64;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 25};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  if (std::string(encoder) == "libx265")
    av_opt_set(c->priv_data, "x265-params", (std::string(options) + ":log-level=none").c_str(), 0);
  else
    av_opt_set(c->priv_data, "x264-params", options, 0);
  std::vector<uint8_t> sets;
  if (avcodec_open2(c, codec, nullptr) == 0)
    sets.assign(c->extradata, c->extradata + c->extradata_size);
  avcodec_free_context(&c);
  return sets;
}

TEST(DecodeTimes, ReorderDepthFromTheSequenceParameterSet) {
  av_log_set_level(AV_LOG_ERROR);
  struct Case {
    const char* what;
    AVCodecID codec;
    std::vector<uint8_t> sets;
    int depth;
  };
  // Made by hand, 352x288, no VUI: Main profile (B slices allowed, so unknown), Baseline
  // (none), Main with order counts that follow the decode order.
  const std::vector<uint8_t> main = {0,    0,    0,    1,    0x67, 0x4d, 0x00,
                                     0x1e, 0xed, 0x02, 0xc1, 0x2c, 0x80};
  const std::vector<uint8_t> baseline = {0,    0,    1,    0x67, 0x42, 0x00,
                                         0x1e, 0xed, 0x02, 0xc1, 0x2c, 0x80};
  const std::vector<uint8_t> pocInDecodeOrder = {0,    0,    0,    1,    0x67, 0x4d,
                                                 0x00, 0x1e, 0xda, 0x05, 0x82, 0x59};
  const std::vector<uint8_t> x264 = EncoderSets("libx264", "bframes=2:b-pyramid=normal");
  ASSERT_FALSE(x264.empty()) << "libx264 is missing";
  const std::vector<uint8_t> cut(x264.begin(), x264.begin() + 9);
  const std::vector<Case> cases = {
      {"x264 without B-frames", AV_CODEC_ID_H264, EncoderSets("libx264", "bframes=0"), 0},
      {"x264 B-frames", AV_CODEC_ID_H264, EncoderSets("libx264", "bframes=2:b-pyramid=none"), 1},
      {"x264 B-frames as references", AV_CODEC_ID_H264, x264, 2},
      {"x265 without B-frames", AV_CODEC_ID_HEVC, EncoderSets("libx265", "bframes=0"), 0},
      {"x265 B-frames", AV_CODEC_ID_HEVC, EncoderSets("libx265", "bframes=2:b-pyramid=0"), 1},
      {"x265 B-frames as references", AV_CODEC_ID_HEVC,
       EncoderSets("libx265", "bframes=3:b-pyramid=1"), 2},
      {"Main profile, no VUI", AV_CODEC_ID_H264, main, -1},
      {"Baseline profile, no VUI", AV_CODEC_ID_H264, baseline, 0},
      {"order counts in decode order", AV_CODEC_ID_H264, pocInDecodeOrder, 0},
      {"sequence set cut short", AV_CODEC_ID_H264, cut, -1},
      {"H.264 sets read as H.265", AV_CODEC_ID_HEVC, x264, -1},
      {"no sets", AV_CODEC_ID_H264, {}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReorderDepth(c.codec, c.sets.data(), c.sets.size()), c.depth) << c.what;
}

struct TPicture {
  int64_t pts;  // frames
  bool key = false;
};

TEST(DecodeTimes, DecodeTimesOfPicturesInDecodeOrder) {
  struct Case {
    const char* what;
    int depth;     // from the parameter sets; -1 unknown
    int64_t base;  // added to every time, in ticks
    std::vector<TPicture> pictures;
    std::vector<int64_t> dts;  // ticks, less base
    int depthAfter;
  };
  const int64_t f = kFrame;
  const std::vector<TPicture> ibbp = {{0, true}, {3}, {1}, {2}, {6}, {4}, {5}, {9}, {7}, {8}};
  const std::vector<int64_t> ibbpDts = {-f, 0, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f, 7 * f, 8 * f};
  const std::vector<Case> cases = {
      {"no B-frames", 0, 0, {{0, true}, {1}, {2}, {3}}, {0, f, 2 * f, 3 * f}, 0},
      {"no B-frames, depth unknown", -1, 0, {{0, true}, {1}, {2}, {3}}, {0, f, 2 * f, 3 * f}, 0},
      {"B-frames, depth 1", 1, 0, ibbp, ibbpDts, 1},
      {"B-frames as references, depth 2",
       2,
       0,
       {{0, true}, {3}, {2}, {1}, {6}, {5}, {4}},
       {-2 * f, -f, 0, f, 2 * f, 3 * f, 4 * f},
       2},
      // Until the first B-frame proves the depth the decode times run as the presentation
      // times; the two B-frames that prove it, and the next reference, follow one tick apart
      // (shown a little late), and from then on the times are as with the depth known.
      {"depth learnt from the arrivals",
       -1,
       0,
       ibbp,
       {0, 3 * f, 3 * f + 1, 3 * f + 2, 3 * f + 3, 4 * f, 5 * f, 6 * f, 7 * f, 8 * f},
       1},
      {"RTP time past 2^32", 1, (int64_t{1} << 32) - 2 * f, ibbp, ibbpDts, 1},
      // Set back 20 frames at the key frame, less than any jump between pictures: what was
      // waiting belongs to the old clock, and the new group starts as the stream did, the
      // distance its B-frames come early (2 frames) further back.
      {"key frame after the clock was set back",
       1,
       0,
       {{0, true}, {3}, {1}, {2}, {-20, true}, {-17}, {-19}, {-18}, {-14}},
       {-f, 0, f, 2 * f, -23 * f, -20 * f, -19 * f, -18 * f, -17 * f},
       1},
      // Set back 4 s (100 frames) in the middle of a group: the reference after the jump
      // comes before two B-frames stamped by the old clock, which follow it a tick apart.
      {"clock set back before two B-frames",
       1,
       0,
       {{0, true}, {3}, {1}, {2}, {6}, {4}, {5}, {-91}, {7}, {8}, {-88}, {-90}, {-89}},
       {-f, 0, f, 2 * f, 3 * f, 4 * f, 5 * f, -94 * f, -94 * f + 1, -94 * f + 2, -91 * f, -90 * f,
        -89 * f},
       1},
      // 60 s ahead in the middle of a group: the B-frames after the jump keep their order.
      {"clock 60 s ahead after a reference",
       1,
       0,
       {{0, true}, {3}, {1}, {2}, {1506}, {1504}, {1505}, {1509}},
       {-f, 0, f, 2 * f, 1503 * f, 1504 * f, 1505 * f, 1506 * f},
       1},
  };
  for (const Case& c : cases) {
    TDecodeTimes times(c.depth, 90000);
    std::vector<int64_t> dts;
    for (const TPicture& p : c.pictures)
      dts.push_back(times.Next(c.base + p.pts * kFrame, p.key) - c.base);
    EXPECT_EQ(dts, c.dts) << c.what;
    EXPECT_EQ(times.Depth(), c.depthAfter) << c.what;
  }
}

}  // namespace
