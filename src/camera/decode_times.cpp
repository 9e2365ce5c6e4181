#include "camera/decode_times.h"

#include <algorithm>

#include "camera/annex_b.h"

namespace {

// Reads the bits of a unit's payload, emulation prevention bytes taken out. Reading past the
// end gives zeros and marks the reader bad.
class TBits {
 public:
  TBits(const uint8_t* unit, size_t size) {
    bytes_.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && unit[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = unit[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(unit[i]);
    }
  }
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Bit();
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (++zeros > 31 || bad_) {
        bad_ = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + U(zeros));
  }
  int64_t Se() {
    const uint32_t v = Ue();
    return v % 2 ? (int64_t{v} + 1) / 2 : -(int64_t{v} / 2);
  }
  bool Bad() const { return bad_; }

 private:
  uint32_t Bit() {
    if (pos_ >= bytes_.size() * 8) {
      bad_ = true;
      return 0;
    }
    const uint32_t bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return bit;
  }

  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool bad_ = false;
};

int Checked(const TBits& b, uint32_t depth) {
  return b.Bad() || depth > TDecodeTimes::kMaxDepth ? -1 : static_cast<int>(depth);
}

void SkipH264ScalingList(TBits& b, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && next != 0 && !b.Bad(); ++j) {
    next = (last + b.Se() + 256) % 256;
    if (next != 0) last = next;
  }
}

void SkipH264Hrd(TBits& b) {
  const uint32_t count = b.Ue() + 1;
  b.Skip(8);  // bit rate and buffer size scales
  for (uint32_t i = 0; i < count && i < 32 && !b.Bad(); ++i) {
    b.Ue();
    b.Ue();
    b.Skip(1);
  }
  b.Skip(20);  // four delay and offset lengths
}

// The SPS unit, its header byte included.
int H264ReorderDepth(TBits& b) {
  b.Skip(8);
  const uint32_t profile = b.U(8);
  const uint32_t constraints = b.U(8);
  b.Skip(8);  // level
  b.Ue();     // set id
  uint32_t chroma = 1;
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      chroma = b.Ue();
      if (chroma == 3) b.Skip(1);
      b.Ue();
      b.Ue();
      b.Skip(1);
      if (b.U(1) != 0) {
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.Bad(); ++i)
          if (b.U(1) != 0) SkipH264ScalingList(b, i < 6 ? 16 : 64);
      }
      break;
    default:
      break;
  }
  b.Ue();  // log2 of the frame number's range
  const uint32_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();
  } else if (pocType == 1) {
    b.Skip(1);
    b.Se();
    b.Se();
    const uint32_t cycle = b.Ue();
    for (uint32_t i = 0; i < cycle && i < 256 && !b.Bad(); ++i) b.Se();
  }
  b.Ue();  // reference frames
  b.Skip(1);
  b.Ue();                      // width
  b.Ue();                      // height
  if (b.U(1) == 0) b.Skip(1);  // not frames only: adaptive frame/field
  b.Skip(1);
  if (b.U(1) != 0) {  // cropping
    for (int i = 0; i < 4; ++i) b.Ue();
  }
  if (b.Bad()) return -1;
  // Pictures in decode order: the order count follows the frame number, or the profile has no
  // B slices, or an intra-only profile says so.
  const bool intraOnly =
      (constraints & 0x10) != 0 && (profile == 44 || profile == 86 || profile == 100 ||
                                    profile == 110 || profile == 122 || profile == 244);
  const int inferred = pocType == 2 || profile == 66 || intraOnly ? 0 : -1;
  if (b.U(1) == 0) return inferred;              // no VUI
  if (b.U(1) != 0 && b.U(8) == 255) b.Skip(32);  // aspect ratio
  if (b.U(1) != 0) b.Skip(1);                    // overscan
  if (b.U(1) != 0) {                             // video signal type
    b.Skip(4);
    if (b.U(1) != 0) b.Skip(24);
  }
  if (b.U(1) != 0) {  // chroma sample location
    b.Ue();
    b.Ue();
  }
  if (b.U(1) != 0) b.Skip(65);  // timing
  const bool nalHrd = b.U(1) != 0;
  if (nalHrd) SkipH264Hrd(b);
  const bool vclHrd = b.U(1) != 0;
  if (vclHrd) SkipH264Hrd(b);
  if (nalHrd || vclHrd) b.Skip(1);
  b.Skip(1);                                                   // picture structure
  if (b.U(1) == 0 || b.Bad()) return b.Bad() ? -1 : inferred;  // no bitstream restrictions
  b.Skip(1);
  for (int i = 0; i < 4; ++i) b.Ue();
  return Checked(b, b.Ue());
}

// The SPS unit, its two header bytes included.
int H265ReorderDepth(TBits& b) {
  b.Skip(16);
  b.Skip(4);  // parameter set id
  const uint32_t subLayers = b.U(3);
  b.Skip(1);
  b.Skip(96);  // general profile, tier and level
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = b.U(1) != 0;
    levelPresent[i] = b.U(1) != 0;
  }
  if (subLayers > 0) b.Skip(2 * static_cast<int>(8 - subLayers));
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) b.Skip(88);
    if (levelPresent[i]) b.Skip(8);
  }
  b.Ue();  // set id
  if (b.Ue() == 3) b.Skip(1);
  b.Ue();             // width
  b.Ue();             // height
  if (b.U(1) != 0) {  // conformance window
    for (int i = 0; i < 4; ++i) b.Ue();
  }
  b.Ue();  // bit depths
  b.Ue();
  b.Ue();  // order count range
  // One set of buffer sizes per sub-layer, or only the highest's: the highest is the stream's.
  uint32_t reorder = 0;
  for (uint32_t i = b.U(1) != 0 ? 0 : subLayers; i <= subLayers && !b.Bad(); ++i) {
    b.Ue();
    reorder = b.Ue();
    b.Ue();
  }
  return Checked(b, reorder);
}

}  // namespace

int ReorderDepth(AVCodecID codec, const uint8_t* sets, size_t size) {
  int depth = -1;
  bool found = false;
  ForEachAnnexBUnit(sets, size, [&](const uint8_t* unit, size_t n) {
    if (found) return;
    if (codec == AV_CODEC_ID_H264 && (unit[0] & 0x1F) == 7) {
      TBits b(unit, n);
      depth = H264ReorderDepth(b);
      found = true;
    } else if (codec == AV_CODEC_ID_HEVC && ((unit[0] >> 1) & 0x3F) == 33) {
      TBits b(unit, n);
      depth = H265ReorderDepth(b);
      found = true;
    }
  });
  return depth;
}

TDecodeTimes::TDecodeTimes(int depth, int clockRate)
    : depth_(std::clamp(depth, 0, kMaxDepth)), clockRate_(std::max(clockRate, 1)),
      guessTicks_(std::max<int64_t>(clockRate_ / 25, 1)), frameTicks_(guessTicks_) {}

void TDecodeTimes::Restart() {
  waiting_.clear();
  recent_.clear();
  haveEarlier_ = have_;
  earlierPts_ = lastPts_;
  sinceRestart_ = 0;
  have_ = false;
}

int64_t TDecodeTimes::Next(int64_t pts, bool key) {
  // Reordering moves a picture by a few frames; a step beyond that is the camera's clock.
  const int64_t jump = std::max(2 * clockRate_, 20 * frameTicks_);
  const auto far = [&](int64_t a, int64_t b) { return a - b > jump || b - a > jump; };
  if (have_ && far(pts, lastPts_)) {
    // Pictures the camera stamped before its clock jumped may still follow the first one
    // stamped after (B-frames decoded after it): they belong to neither order, and go on
    // just after the previous picture.
    if (!key && haveEarlier_ && sinceRestart_ < kMaxDepth && !far(pts, earlierPts_)) {
      ++sinceRestart_;
      return ++lastDts_;
    }
    Restart();
  }
  // Nothing decoded before a key frame is shown after it: anything that would be was
  // stamped by a clock that has since been set back.
  if (key && !waiting_.empty() && waiting_.back() > pts) Restart();

  int later = 0;
  for (int64_t t : recent_) {
    if (t > pts) {
      ++later;
      reach_ = std::min(std::max(reach_, t - pts), jump);
    }
    const int64_t step = t > pts ? t - pts : pts - t;
    if (step > 0 && (!frameMeasured_ || step < frameTicks_)) {
      frameTicks_ = step;
      frameMeasured_ = true;
    }
  }
  depth_ = std::max(depth_, std::min(later, kMaxDepth));
  recent_.push_back(pts);
  if (recent_.size() > static_cast<size_t>(kMaxDepth)) recent_.erase(recent_.begin());

  waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), pts), pts);
  int64_t dts = waiting_.front();
  if (waiting_.size() > static_cast<size_t>(depth_)) {
    waiting_.erase(waiting_.begin());
  } else {
    // Too few pictures yet to know the smallest of the next ones, which may come as far
    // before this one as any picture came before one decoded ahead of it: that much earlier,
    // and as many frames as are missing (a step between the first pictures may span several).
    const int64_t frame = std::min(frameTicks_, guessTicks_);
    dts -= static_cast<int64_t>(depth_ + 1 - waiting_.size()) * frame + reach_;
  }
  dts = std::min(dts, pts);
  // A depth learnt late, or a stream that breaks its own rules: keep the order.
  if (have_ && dts <= lastDts_) dts = lastDts_ + 1;
  have_ = true;
  ++sinceRestart_;
  lastPts_ = pts;
  lastDts_ = dts;
  return dts;
}
