#pragma once
// Decode times for pictures that arrive in decode order with only their presentation times, as
// RTP carries them. With B-frames a picture is shown before pictures decoded ahead of it, so
// the presentation times step back now and then; the recorder's file and the decoder want
// decode times that only grow and never pass the presentation time.
//
// The decode time of the i-th picture is the (i - depth)-th smallest presentation time, where
// depth is the reorder depth: the most pictures decoded before one and shown after it. That
// time is known as soon as the i-th picture has arrived, so no picture waits; the first
// `depth` pictures take times a frame apart before it. The depth comes from the sequence
// parameter set when that says, else it is learnt from the arrivals (a picture shown before n
// pictures decoded ahead of it proves a depth of at least n); a stream without B-frames keeps
// decode time = presentation time.
//
// A camera clock that jumps (beyond any reordering, or back at a key frame) starts the order
// anew, and the decode time jumps with it, so the recorder sees and re-bases the jump as it
// does without B-frames; B-frames stamped before the jump that arrive after it keep the
// order of the decode times, one tick apart. Pure, one thread at a time, bounded by
// kMaxDepth.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

// The reorder depth the H.264 or H.265 sequence parameter set among the Annex B units says;
// -1 when they do not say (no set, another codec, an H.264 set of a profile with B-frames
// but without bitstream restrictions).
int ReorderDepth(AVCodecID codec, const uint8_t* sets, size_t size);

class TDecodeTimes {
 public:
  static constexpr int kMaxDepth = 16;

  // depth: from ReorderDepth; -1 = unknown, learnt. clockRate: ticks per second of the times.
  TDecodeTimes(int depth, int clockRate);

  // The decode time of the next picture in decode order, given its presentation time
  // (unwrapped RTP time) and whether it is a key frame. Strictly above the previous one
  // unless the clock jumped; at most pts, unless only the previous one plus a tick keeps that
  // order (a depth learnt late, a picture stamped before a clock jump).
  int64_t Next(int64_t pts, bool key);

  int Depth() const { return depth_; }

 private:
  void Restart();

  int depth_;
  int64_t clockRate_;
  int64_t guessTicks_;  // a frame at 25 per second
  int64_t frameTicks_;  // smallest step between presentation times seen, the guess until then
  bool frameMeasured_ = false;
  int64_t reach_ = 0;             // farthest a picture came before one decoded ahead of it
  std::vector<int64_t> waiting_;  // presentation times not yet taken as decode times, sorted
  std::vector<int64_t> recent_;   // the last kMaxDepth presentation times, decode order
  bool have_ = false;             // a picture since the last restart
  bool haveEarlier_ = false;      // the restart ended an order...
  int64_t earlierPts_ = 0;        // ...whose last picture was shown at this time
  int sinceRestart_ = 0;          // pictures since the restart
  int64_t lastPts_ = 0;
  int64_t lastDts_ = 0;
};
