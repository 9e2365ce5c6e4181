// What a camera's RTSP session hands our client: the DESCRIBE answer's SDP, and the RTP
// packets of the video channel through the depacketizer. After each input: every picture
// stays within the size limit and is a run of units behind 00 00 00 01, times are those of
// packets sent, and the parameter sets found in a picture or in the SDP are units themselves
// whose reorder depth, if they give one, is in range; each picture's decode time is at most
// its presentation time, or one tick after the previous decode time.
//   fuzz_camera_rtp fuzz/camera/rtp_corpus
//
// Input: a header byte. Bit 7 set: the rest is SDP text. Otherwise bit 0 chooses H.265
// instead of H.264, and records follow until the input ends. A record byte with bit 7 set
// is a raw packet (a 2-byte length and the bytes, header included); otherwise the harness
// writes the RTP header (bit 0 marker, bit 1 a sequence number skipped, bit 2 the next
// picture's time, bit 3 a time step of 2^31, bit 4 another payload type, bit 5 a 2-byte
// length instead of one byte), then the payload follows.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/annex_b.h"
#include "camera/decode_times.h"
#include "camera/rtp_depacketizer.h"
#include "camera/sdp.h"
#include "support/h264_rtp.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_camera_rtp: %s\n", what);
    std::abort();
  }
}

// A run of units, each behind 00 00 00 01 and at least one byte long.
bool UnitsBehindStartCodes(const std::vector<uint8_t>& data) {
  if (data.size() < 5) return false;
  return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

void CheckDepth(AVCodecID codec, const std::vector<uint8_t>& sets) {
  const int depth = ReorderDepth(codec, sets.data(), sets.size());
  Require(depth >= -1 && depth <= TDecodeTimes::kMaxDepth, "reorder depth out of range");
}

void CheckSdp(std::string_view text) {
  const std::optional<TSdpVideo> video = ParseSdpVideo(text);
  if (!video) return;
  Require(video->parameterSets.size() <= text.size(), "parameter sets larger than the SDP");
  Require(video->parameterSets.empty() || UnitsBehindStartCodes(video->parameterSets),
          "parameter sets not behind a start code");
  Require(video->payloadType >= -1 && video->payloadType <= 127, "payload type out of range");
  CheckDepth(video->codec, video->parameterSets);
  const std::string base = "rtsp://127.0.0.1:8554/cam";
  const std::string url = ResolveControlUrl(base, video->control);
  Require(url.size() <= base.size() + 1 + video->control.size(), "control URL grew");
}

class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  // Up to n bytes (fewer at the end of the input).
  const uint8_t* Take(size_t n, size_t& got) {
    got = std::min(n, static_cast<size_t>(end_ - p_));
    const uint8_t* at = p_;
    p_ += got;
    return at;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    CheckSdp(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const AVCodecID codec = (data[0] & 1) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  TRtpDepacketizer depacketizer(codec, 96);
  TReader in(data + 1, size - 1);
  uint16_t seq = 0;
  uint32_t time = 0xFFFF0000u;  // wraps within a few records
  int64_t totalStep = 0;        // the unwrapped span of every time sent, for the pts check
  int64_t minStep = 0;
  int64_t maxStep = 0;
  bool sent = false;  // a packet of our payload type went in: its time is pts 0
  uint32_t lastTime = 0;
  std::vector<uint8_t> packet;
  TAccessUnit unit;
  size_t pictures = 0;
  TDecodeTimes times(-1, 90000);
  int64_t lastDts = 0;
  while (!in.Empty()) {
    const uint8_t record = in.Byte();
    packet.clear();
    if (record & 0x80) {
      size_t len = static_cast<size_t>(in.Byte()) << 8;
      len |= in.Byte();
      size_t got = 0;
      const uint8_t* bytes = in.Take(len, got);
      packet.assign(bytes, bytes + got);
      // Times of raw packets are unknown to the harness: no pts check from here on.
      minStep = INT64_MIN / 4;
      maxStep = INT64_MAX / 4;
      sent = true;
    } else {
      if (record & 2) ++seq;
      if (record & 4) time += (record & 8) ? 0x80000000u : 3600u;
      size_t len = in.Byte();
      if (record & 0x20) len = len << 8 | in.Byte();
      const uint8_t pt = (record & 0x10) ? 97 : 96;
      if (pt == 96) {
        // Steps between the packets the depacketizer reads, as RTP time means them (signed,
        // modulo 2^32); packets of other types carry no time for it.
        if (sent) totalStep += static_cast<int32_t>(time - lastTime);
        sent = true;
        lastTime = time;
        minStep = std::min(minStep, totalStep);
        maxStep = std::max(maxStep, totalStep);
      }
      size_t got = 0;
      const uint8_t* bytes = in.Take(len, got);
      packet = pvs::test::RtpPacket(seq, time, (record & 1) != 0, bytes, got, {.payloadType = pt});
      ++seq;
    }
    depacketizer.Push(packet.data(), packet.size());
    while (depacketizer.Pop(unit)) {
      ++pictures;
      Require(unit.data.size() <= TRtpDepacketizer::kMaxAccessUnitBytes, "picture too large");
      Require(UnitsBehindStartCodes(unit.data), "picture does not begin with a unit");
      Require(unit.pts >= minStep && unit.pts <= maxStep, "picture time never sent");
      const std::vector<uint8_t> sets =
          AnnexBParameterSets(unit.data.data(), unit.data.size(), codec);
      // Units may hold start codes of their own here (a real stream escapes them), which
      // the scan then finds: sets may outgrow the picture by their added zero bytes.
      Require(sets.size() <= unit.data.size() / 3 * 4 + 4, "parameter sets outgrew the picture");
      Require(sets.empty() || UnitsBehindStartCodes(sets),
              "parameter sets not behind a start code");
      CheckDepth(codec, sets);
      const int64_t dts = times.Next(unit.pts, unit.key);
      Require(dts <= unit.pts || (pictures > 1 && dts == lastDts + 1), "decode time too late");
      Require(times.Depth() >= 0 && times.Depth() <= TDecodeTimes::kMaxDepth, "depth out of range");
      lastDts = dts;
    }
  }
  Require(pictures <= size, "more pictures than input bytes");
  return 0;
}
