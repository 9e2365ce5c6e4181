#include "camera/rtp_depacketizer.h"

#include <utility>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// A first buffer that holds a typical P picture; key pictures grow it once, then the grown
// buffers circulate between the caller and here.
constexpr size_t kInitialReserve = 64u << 10;
constexpr size_t kMaxSpareBuffers = 4;
// Units without a picture waiting for one: a sender of nothing else must not hold more.
constexpr size_t kMaxLeadBytes = 64u << 10;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Whether an aggregation payload (after its header) is a whole sequence of 16-bit sized units.
bool AggregationWellFormed(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (size - i < 2) return false;
    const size_t len = Be16(p + i);
    i += 2;
    if (len > size - i) return false;
    i += len;
  }
  return true;
}

// Where a packet's payload lies after its CSRCs and header extension, before its padding;
// false when these do not fit the packet.
bool PayloadBounds(const uint8_t* rtp, size_t size, size_t& at, size_t& end) {
  at = 12 + 4 * static_cast<size_t>(rtp[0] & 0x0F);
  end = size;
  if (at > end) return false;
  if (rtp[0] & 0x10) {
    if (end - at < 4) return false;
    const size_t words = Be16(rtp + at + 2);
    at += 4;
    if (end - at < 4 * words) return false;
    at += 4 * words;
  }
  if (rtp[0] & 0x20) {
    const size_t pad = rtp[size - 1];
    if (pad == 0 || pad > end - at) return false;
    end -= pad;
  }
  return true;
}

}  // namespace

TRtpDepacketizer::TRtpDepacketizer(AVCodecID codec, int payloadType)
    : codec_(codec), payloadType_(payloadType), ready_(kMaxReadyPictures) {
  cur_.data.reserve(kInitialReserve);
}

void TRtpDepacketizer::Push(const uint8_t* rtp, size_t size) {
  // A packet whose fixed header cannot be read is not ours to count: dropped as if never
  // received.
  if (rtp == nullptr || size < 12 || (rtp[0] >> 6) != 2) return;
  if ((rtp[1] & 0x7F) != payloadType_) return;
  const bool marker = (rtp[1] & 0x80) != 0;
  const uint16_t seq = Be16(rtp + 2);
  const uint32_t time = Be32(rtp + 4);
  size_t at = 0;
  size_t end = 0;
  const bool readable = PayloadBounds(rtp, size, at, end);

  // Cameras skip sequence numbers without losing anything, so a skip alone cuts nothing. Inside
  // a fragmented unit it means a piece of that unit is missing, and a picture that ends
  // without the marker its sender otherwise sets may have lost its last packet there.
  const bool gap = haveSeq_ && seq != nextSeq_;
  haveSeq_ = true;
  nextSeq_ = static_cast<uint16_t>(seq + 1);
  if (!haveTime_) {
    haveTime_ = true;
  } else {
    // Signed step: pictures may go back in time (reordered B pictures), and 2^32 wraps.
    unwrapped_ += static_cast<int32_t>(time - lastTime_);
  }
  lastTime_ = time;

  if (gap) DropFragment();
  if (open_ && time != curTime_) {
    if (gap && markersSeen_) cur_.damaged = true;
    FinishPicture();
  }
  if (!open_) {
    open_ = true;
    curTime_ = time;
    cur_.pts = unwrapped_;
    cur_.key = false;
    cur_.damaged = carryDamage_;
    carryDamage_ = false;
  }
  if (readable)
    Payload(rtp + at, end - at);
  else
    cur_.damaged = true;
  if (marker) {
    markersSeen_ = true;
    FinishPicture();
  }
}

bool TRtpDepacketizer::Pop(TAccessUnit& out) {
  if (readyCount_ == 0) return false;
  TAccessUnit& front = ready_[readyHead_];
  // The caller's old buffer comes back to be filled again.
  std::swap(out.data, front.data);
  out.pts = front.pts;
  out.key = front.key;
  out.damaged = front.damaged;
  front.data.clear();
  if (front.data.capacity() > 0 && spare_.size() < kMaxSpareBuffers)
    spare_.push_back(std::move(front.data));
  front.data = {};
  readyHead_ = (readyHead_ + 1) % kMaxReadyPictures;
  --readyCount_;
  return true;
}

// The two codecs carry units alike and differ only in their header: one byte with the type in
// its low 5 bits (H.264) or two bytes with it in bits 1-6 of the first (H.265), and in the
// numbers of the aggregation (STAP-A / AP) and fragmentation (FU-A / FU) types.
void TRtpDepacketizer::Payload(const uint8_t* p, size_t size) {
  const bool h264 = codec_ == AV_CODEC_ID_H264;
  if (!h264 && codec_ != AV_CODEC_ID_HEVC) return;
  const size_t header = h264 ? 1 : 2;
  if (size < header) {
    cur_.damaged = true;
    return;
  }
  const int type = UnitType(p[0]);
  if (h264 ? (type >= 1 && type <= 23) : type < 48) {
    DropFragment();  // a fragmented unit cut short by another unit
    AppendUnit(p, size);
  } else if (type == (h264 ? 24 : 48)) {  // aggregation: 16-bit sized units
    if (!AggregationWellFormed(p + header, size - header)) {
      cur_.damaged = true;
      return;
    }
    DropFragment();
    for (size_t i = header; i < size;) {
      const size_t len = Be16(p + i);
      i += 2;
      if (len > 0) AppendUnit(p + i, len);
      i += len;
    }
  } else if (type == (h264 ? 28 : 49)) {  // fragmentation unit
    if (size < header + 1) {
      cur_.damaged = true;
      return;
    }
    const uint8_t fu = p[header];
    if (fu & 0x80) {
      DropFragment();  // the one before never ended
      if (h264)
        BeginUnit(static_cast<uint8_t>((p[0] & 0xE0) | (fu & 0x1F)), 0, 1);
      else
        BeginUnit(static_cast<uint8_t>((p[0] & 0x81) | (fu & 0x3F) << 1), p[1], 2);
    } else if (!inFragment_) {
      cur_.damaged = true;  // its start was lost
      return;
    }
    if (inFragment_ && !AppendBytes(p + header + 1, size - header - 1)) DropFragment();
    if (fu & 0x40) inFragment_ = false;
  } else {
    // H.264's interleaved-mode forms (STAP-B, MTAP, FU-B), H.265's PACI, reserved types:
    // a unit we cannot read.
    cur_.damaged = true;
  }
}

int TRtpDepacketizer::UnitType(uint8_t h0) const {
  return codec_ == AV_CODEC_ID_H264 ? (h0 & 0x1F) : ((h0 >> 1) & 0x3F);
}

// Opens a fragmented unit: start code and the unit header rebuilt from the payload header.
void TRtpDepacketizer::BeginUnit(uint8_t h0, uint8_t h1, size_t headerSize) {
  inFragment_ = false;
  keyBeforeFragment_ = cur_.key;
  hasPictureBeforeFragment_ = hasPicture_;
  fragmentAt_ = cur_.data.size();
  const uint8_t header[2] = {h0, h1};
  if (!AppendBytes(kStartCode, sizeof kStartCode)) return;
  if (!AppendBytes(header, headerSize)) {
    cur_.data.resize(fragmentAt_);
    return;
  }
  inFragment_ = true;
  NoteUnitType(UnitType(h0));
}

bool TRtpDepacketizer::AppendUnit(const uint8_t* unit, size_t size) {
  if (size > kMaxAccessUnitBytes - sizeof kStartCode ||
      cur_.data.size() > kMaxAccessUnitBytes - sizeof kStartCode - size) {
    cur_.damaged = true;
    return false;
  }
  cur_.data.insert(cur_.data.end(), kStartCode, kStartCode + sizeof kStartCode);
  cur_.data.insert(cur_.data.end(), unit, unit + size);
  NoteUnitType(UnitType(unit[0]));
  return true;
}

bool TRtpDepacketizer::AppendBytes(const uint8_t* p, size_t size) {
  if (size > kMaxAccessUnitBytes - cur_.data.size()) {
    cur_.damaged = true;
    return false;
  }
  cur_.data.insert(cur_.data.end(), p, p + size);
  return true;
}

// A fragmented unit that lost a piece, or never ended, is useless: cut it out of the picture.
void TRtpDepacketizer::DropFragment() {
  if (!inFragment_) return;
  inFragment_ = false;
  cur_.data.resize(fragmentAt_);
  cur_.key = keyBeforeFragment_;
  hasPicture_ = hasPictureBeforeFragment_;
  cur_.damaged = true;
}

void TRtpDepacketizer::NoteUnitType(int type) {
  const bool h264 = codec_ == AV_CODEC_ID_H264;
  if (h264 ? type == 5 : (type >= 16 && type <= 23)) cur_.key = true;
  if (h264 ? (type >= 1 && type <= 5) : type < 32) hasPicture_ = true;
}

void TRtpDepacketizer::FinishPicture() {
  if (!open_) return;
  open_ = false;
  // A fragmented unit still open here lost no packet (a skipped number would have dropped
  // it); the sender only left out its end flag at the picture's end, so it stays.
  inFragment_ = false;
  if (!hasPicture_) {
    // Nothing or only a lead: it waits for the next picture, which begins with it.
    if (cur_.data.size() > kMaxLeadBytes) cur_.data.clear();
    carryDamage_ = carryDamage_ || cur_.damaged;
    return;
  }
  if (readyCount_ == kMaxReadyPictures) {
    std::vector<uint8_t> dropped = std::move(ready_[readyHead_].data);
    ready_[readyHead_].data = {};
    readyHead_ = (readyHead_ + 1) % kMaxReadyPictures;
    --readyCount_;
    ready_[readyHead_].damaged = true;  // its reference may be the one dropped
    dropped.clear();
    if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(dropped));
  }
  ready_[(readyHead_ + readyCount_) % kMaxReadyPictures] = std::move(cur_);
  ++readyCount_;
  cur_ = TAccessUnit{};
  cur_.data = SpareBuffer();
  hasPicture_ = false;
}

std::vector<uint8_t> TRtpDepacketizer::SpareBuffer() {
  if (spare_.empty()) {
    std::vector<uint8_t> fresh;
    fresh.reserve(kInitialReserve);
    return fresh;
  }
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}
