#include "camera/rtp_audio.h"

#include <cmath>
#include <utility>

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads fields of up to 32 bits, most significant bit first; false once past the end.
class TBits {
 public:
  TBits(const uint8_t* p, size_t bits) : p_(p), bits_(bits) {}
  bool Read(int n, uint32_t& value) {
    if (static_cast<size_t>(n) > bits_ - at_) return false;
    value = 0;
    for (int i = 0; i < n; ++i, ++at_) value = value << 1 | ((p_[at_ / 8] >> (7 - at_ % 8)) & 1);
    return true;
  }
  size_t Left() const { return bits_ - at_; }

 private:
  const uint8_t* p_;
  size_t bits_;
  size_t at_ = 0;
};

}  // namespace

TRtpAudioDepacketizer::TRtpAudioDepacketizer(const TSdpAudio& format) : format_(format) {
  // AudioSpecificConfig: object type (5 bits), frequency index (4; 15 adds 24 bits of rate),
  // channels (4), then frameLengthFlag.
  if (format_.codec == AV_CODEC_ID_AAC && format_.config.size() >= 2) {
    TBits bits(format_.config.data(), format_.config.size() * 8);
    uint32_t object = 0, index = 0, rate = 0, channels = 0, shortFrames = 0;
    if (bits.Read(5, object) && bits.Read(4, index) && (index != 15 || bits.Read(24, rate)) &&
        bits.Read(4, channels) && bits.Read(1, shortFrames) && object != 31)
      frameSamples_ = shortFrames ? 960 : 1024;
  }
}

void TRtpAudioDepacketizer::Push(const uint8_t* rtp, size_t size) {
  if (rtp == nullptr || size < 12 || (rtp[0] >> 6) != 2) return;
  if ((rtp[1] & 0x7F) != format_.payloadType) return;
  size_t at = 12 + 4 * static_cast<size_t>(rtp[0] & 0x0F);
  size_t end = size;
  if (at > end) return;
  if (rtp[0] & 0x10) {
    if (end - at < 4) return;
    const size_t words = Be16(rtp + at + 2);
    if (end - at - 4 < 4 * words) return;
    at += 4 + 4 * words;
  }
  if (rtp[0] & 0x20) {
    const size_t pad = rtp[size - 1];
    if (pad == 0 || pad > end - at) return;
    end -= pad;
  }
  const uint16_t seq = Be16(rtp + 2);
  const bool gap = haveSeq_ && seq != nextSeq_;
  haveSeq_ = true;
  nextSeq_ = static_cast<uint16_t>(seq + 1);
  const uint32_t time = Be32(rtp + 4);
  if (!haveTime_) {
    haveTime_ = true;
    lastTime_ = time;
  }
  unwrapped_ += static_cast<int32_t>(time - lastTime_);
  lastTime_ = time;

  if (format_.codec == AV_CODEC_ID_AAC)
    PushAac(rtp + at, end - at, unwrapped_, (rtp[1] & 0x80) != 0, gap);
  else if (end > at)
    Emit(rtp + at, end - at, unwrapped_);
}

void TRtpAudioDepacketizer::PushAac(const uint8_t* p, size_t size, int64_t pts, bool marker,
                                    bool gap) {
  // A unit being joined goes on only with the next packet of its time.
  if (fragmentSize_ > 0 && (gap || pts != fragmentPts_)) {
    fragmentSize_ = 0;
    fragment_.clear();
  }
  if (size < 2) return;
  const size_t headerBits = Be16(p);
  const size_t headerBytes = (headerBits + 7) / 8;
  if (headerBits == 0 || headerBytes > size - 2) return;
  TBits bits(p + 2, headerBits);
  struct TUnit {
    size_t size;
    int64_t index;
  };
  std::vector<TUnit> units;
  int64_t index = 0;
  for (bool first = true; bits.Left() > 0; first = false) {
    uint32_t unitSize = 0, indexField = 0;
    const int indexLength = first ? format_.indexLength : format_.indexDeltaLength;
    if (!bits.Read(format_.sizeLength, unitSize) || !bits.Read(indexLength, indexField)) return;
    index += first ? 0 : int64_t{indexField} + 1;
    units.push_back({unitSize, index});
  }
  const uint8_t* data = p + 2 + headerBytes;
  const size_t dataSize = size - 2 - headerBytes;

  // One unit larger than its packet: a fragment, the rest in the packets that follow.
  if (units.size() == 1 && units[0].size > dataSize) {
    if (fragmentSize_ > 0 && fragmentSize_ != units[0].size) {
      fragmentSize_ = 0;
      fragment_.clear();
    }
    if (fragmentSize_ == 0) {
      // Joined from a middle piece (its start lost), it ends short and is dropped at the
      // marker.
      fragmentSize_ = units[0].size;
      fragmentPts_ = pts;
    }
    if (fragment_.size() + dataSize > fragmentSize_) {
      fragmentSize_ = 0;
      fragment_.clear();
      return;
    }
    fragment_.insert(fragment_.end(), data, data + dataSize);
    if (fragment_.size() == fragmentSize_) {
      Emit(fragment_.data(), fragment_.size(), pts);
      fragmentSize_ = 0;
      fragment_.clear();
    } else if (marker) {
      fragmentSize_ = 0;  // ended short: a piece is missing
      fragment_.clear();
    }
    return;
  }
  if (fragmentSize_ > 0) {
    fragmentSize_ = 0;
    fragment_.clear();
  }
  size_t total = 0;
  for (const TUnit& u : units) {
    if (u.size == 0 || u.size > dataSize - total) return;  // sizes that do not fit: all dropped
    total += u.size;
  }
  size_t offset = 0;
  for (const TUnit& u : units) {
    Emit(data + offset, u.size, pts + u.index * frameSamples_);
    offset += u.size;
  }
}

void TRtpAudioDepacketizer::Emit(const uint8_t* p, size_t size, int64_t pts) {
  if (ready_.size() >= kMaxReadyFrames) ready_.erase(ready_.begin());
  TAudioFrame& f = ready_.emplace_back();
  f.data.assign(p, p + size);
  f.pts = pts;
}

bool TRtpAudioDepacketizer::Pop(TAudioFrame& out) {
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return true;
}

std::optional<uint32_t> TRtpAudioDepacketizer::RtpTimeOrigin() const {
  if (!haveTime_) return std::nullopt;
  return static_cast<uint32_t>(lastTime_ - static_cast<uint32_t>(unwrapped_));
}

bool ParseSenderReport(const uint8_t* rtcp, size_t size, uint64_t& ntp, uint32_t& rtpTime) {
  size_t at = 0;
  while (size - at >= 4) {
    const uint8_t* p = rtcp + at;
    if ((p[0] >> 6) != 2) return false;
    const size_t length = (size_t{Be16(p + 2)} + 1) * 4;
    if (length > size - at) return false;
    if (p[1] == 200 && length >= 28) {
      ntp = uint64_t{Be32(p + 8)} << 32 | Be32(p + 12);
      rtpTime = Be32(p + 16);
      return true;
    }
    at += length;
  }
  return false;
}

void TAudioClock::VideoOrigin(uint32_t rtpTime, int64_t arrivalUs) {
  if (videoOrigin_) return;
  videoOrigin_ = rtpTime;
  videoArrivalUs_ = arrivalUs;
}

void TAudioClock::AudioOrigin(uint32_t rtpTime, int64_t arrivalUs) {
  if (audioOrigin_) return;
  audioOrigin_ = rtpTime;
  audioArrivalUs_ = arrivalUs;
}

// The first report of each stream is kept: later ones of the same camera say the same within
// a sample, and a mapping that moves would make the audio step.
void TAudioClock::VideoReport(uint64_t ntp, uint32_t rtpTime) {
  if (!videoReport_) videoReport_ = TReport{ntp, rtpTime};
}

void TAudioClock::AudioReport(uint64_t ntp, uint32_t rtpTime) {
  if (!audioReport_) audioReport_ = TReport{ntp, rtpTime};
}

std::optional<int64_t> TAudioClock::Offset() const {
  if (!videoOrigin_ || !audioOrigin_ || videoRate_ <= 0 || audioRate_ <= 0) return std::nullopt;
  double seconds = 0;  // how far the audio's pts 0 lies after the video's
  if (videoReport_ && audioReport_) {
    // The report's moment on each stream's own time line, from its first packet.
    const double videoAt =
        static_cast<int32_t>(videoReport_->rtpTime - *videoOrigin_) / double(videoRate_);
    const double audioAt =
        static_cast<int32_t>(audioReport_->rtpTime - *audioOrigin_) / double(audioRate_);
    const double ntpDelta =
        static_cast<double>(static_cast<int64_t>(audioReport_->ntp - videoReport_->ntp)) /
        4294967296.0;
    seconds = videoAt - audioAt + ntpDelta;
  } else {
    seconds = (audioArrivalUs_ - videoArrivalUs_) / 1e6;
  }
  return std::llround(seconds * audioRate_);
}
