#pragma once
// Turns a camera's H.264 or H.265 RTP packets into whole pictures in Annex B form, as the
// recorder and the decoder take them. Our own RTSP client (rtsp_client.h) feeds it the
// packets of the interleaved channel. Pure, one thread at a time; never reads outside the
// packet, and never grows one picture beyond kMaxAccessUnitBytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

// One picture: its units, each behind a 00 00 00 01 start code.
struct TAccessUnit {
  std::vector<uint8_t> data;
  int64_t pts = 0;   // RTP time, unwrapped (never wraps at 2^32), first packet's time = 0
  bool key = false;  // holds an IDR picture (H.264 type 5) or an IRAP picture (H.265 16..23)
  // Data is missing: a fragmented unit lost a piece or its start or end (the unit is cut
  // out), a payload could not be read, or the picture lost its marked last packet. A
  // decoder should wait for the next key frame.
  bool damaged = false;
};

class TRtpDepacketizer {
 public:
  static constexpr size_t kMaxAccessUnitBytes = 8u << 20;

  // codec: AV_CODEC_ID_H264 or AV_CODEC_ID_HEVC; payloadType: the SDP's, other types are
  // ignored.
  TRtpDepacketizer(AVCodecID codec, int payloadType);

  // One RTP packet (header included). Single units, STAP-A and FU-A (H.264), aggregation
  // packets and fragmentation units (H.265); padding, CSRCs and header extensions skipped.
  // A picture is complete at the marker bit, or when a packet of another time begins the
  // next one. Skipped sequence numbers cut only a fragmented unit they fall into. Units without a
  // picture (parameter sets, SEI, delimiters) sent apart lead the next picture and take its time,
  // so every picture comes out whole and at once. Malformed packets are dropped.
  void Push(const uint8_t* rtp, size_t size);
  // The next complete picture, oldest first; false when none is ready.
  bool Pop(TAccessUnit& out);
  // The RTP time of pts 0 (the first packet's), once a packet came.
  std::optional<uint32_t> RtpTimeOrigin() const {
    if (!haveTime_) return std::nullopt;
    return static_cast<uint32_t>(lastTime_ - static_cast<uint32_t>(unwrapped_));
  }

 private:
  // Pictures waiting for Pop beyond this are dropped, oldest first, so a caller that stops
  // popping cannot grow memory without bound.
  static constexpr size_t kMaxReadyPictures = 64;

  void Payload(const uint8_t* p, size_t size);
  void BeginUnit(uint8_t h0, uint8_t h1, size_t headerSize);
  bool AppendUnit(const uint8_t* unit, size_t size);
  bool AppendBytes(const uint8_t* p, size_t size);
  void DropFragment();
  int UnitType(uint8_t h0) const;  // of a unit whose header begins with h0
  void NoteUnitType(int type);
  void FinishPicture();
  std::vector<uint8_t> SpareBuffer();

  AVCodecID codec_;
  int payloadType_;

  bool haveSeq_ = false;
  uint16_t nextSeq_ = 0;
  bool markersSeen_ = false;  // the sender marks the last packet of its pictures
  bool haveTime_ = false;
  uint32_t lastTime_ = 0;
  int64_t unwrapped_ = 0;  // lastTime_ unwrapped, relative to the first packet's time

  TAccessUnit cur_;          // the picture being joined
  bool open_ = false;        // cur_ has had a packet since the last picture ended
  uint32_t curTime_ = 0;     // its RTP time
  bool inFragment_ = false;  // a fragmented unit is being joined...
  size_t fragmentAt_ = 0;    // ...from this offset of cur_.data
  bool keyBeforeFragment_ = false;
  bool hasPicture_ = false;  // cur_ holds a unit of picture data, not only its lead
  bool hasPictureBeforeFragment_ = false;
  bool carryDamage_ = false;  // loss seen with no picture to carry it yet

  // Complete pictures, oldest at readyHead_: a ring, so that no picture allocates.
  std::vector<TAccessUnit> ready_;
  size_t readyHead_ = 0;
  size_t readyCount_ = 0;
  std::vector<std::vector<uint8_t>> spare_;  // emptied buffers, reused for the next pictures
};
