/*
 * Keeps running reception statistics for one RTP stream and turns them into the bytes of a
 * compound RTCP packet. OnRtp updates the sequence, count and jitter state, OnRtcp keeps the time
 * of the latest sender report, and Report reads both. Report also moves the interval baseline
 * forward, so each non-empty report's loss fraction covers only the time since the one before.
 */
#include "camera/rtcp_report.h"

#include <algorithm>

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kCname = 1;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The header of an RTCP packet of `words` 32-bit words in all.
void PutHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t words) {
  out.push_back(static_cast<uint8_t>(0x80 | count));
  out.push_back(type);
  out.push_back(static_cast<uint8_t>((words - 1) >> 8));
  out.push_back(static_cast<uint8_t>((words - 1) & 0xff));
}

}  // namespace

// The CNAME is cut to 255 bytes because its length goes out in a single byte.
TRtcpReceiver::TRtcpReceiver(uint32_t ownSsrc, std::string cname, int clockRate)
    : ownSsrc_(ownSsrc), cname_(cname.substr(0, 255)), clockRate_(clockRate) {}

void TRtcpReceiver::OnRtp(const uint8_t* rtp, size_t size, TTime now) {
  if (size < 12 || (rtp[0] >> 6) != 2) return;
  const uint16_t seq = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
  const uint32_t time = Be32(rtp + 4);
  if (!started_) {
    started_ = true;
    baseSeq_ = maxSeq_ = seq;
    sourceSsrc_ = Be32(rtp + 8);
  } else if (static_cast<int16_t>(seq - maxSeq_) > 0) {
    // A forward step to a smaller number is a wrap: from 65535 to 1 the signed 16-bit difference
    // is 2, so one cycle is added. Late packets and duplicates leave the maximum alone but still
    // count as received.
    if (seq < maxSeq_) cycles_ += 65536;
    maxSeq_ = seq;
  }
  ++received_;
  // Interarrival jitter: the change of transit time between packets, in RTP time units.
  const int64_t arrival =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() *
      clockRate_ / 1000000;
  const int64_t transit = static_cast<int64_t>(static_cast<uint32_t>(arrival) - time);
  if (received_ > 1) {
    // Taking the difference modulo 2^32 as signed keeps a wrap of either clock from looking like a
    // huge jump.
    int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - lastTransit_));
    d = d < 0 ? -d : d;
    // Moves the jitter a sixteenth of the way towards d, in sixteenths: 160 with d = 26 gives 160
    // + 26 - 10 = 176, so 10 becomes 11.
    jitter16_ = static_cast<uint32_t>(jitter16_ + d - ((jitter16_ + 8) >> 4));
  }
  lastTransit_ = transit;
}

void TRtcpReceiver::OnRtcp(const uint8_t* rtcp, size_t size, TTime now) {
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t* p = rtcp + at;
    // The length field counts words less one, so bytes is at least 4 and the loop always advances.
    const size_t bytes = (size_t{p[2]} << 8 | p[3]) * 4 + 4;
    if ((p[0] >> 6) != 2 || at + bytes > size) return;
    if (p[1] == kSenderReport && bytes >= 28) {
      lastSr_ = Be32(p + 8) << 16 | Be32(p + 12) >> 16;
      lastSrArrival_ = now;
      haveSr_ = true;
    }
    at += bytes;
  }
}

std::vector<uint8_t> TRtcpReceiver::Report(TTime now) {
  std::vector<uint8_t> out;
  if (!started_) return out;
  const uint32_t extendedMax = cycles_ + maxSeq_;
  const uint32_t expected = extendedMax - baseSeq_ + 1;
  // Duplicates can make this negative; the clamp fits it to the signed 24-bit field.
  const int64_t lost = std::clamp<int64_t>(int64_t{expected} - received_, -0x800000, 0x7FFFFF);
  const uint32_t expectedInterval = expected - expectedPrior_;
  const uint32_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  const int64_t lostInterval = int64_t{expectedInterval} - receivedInterval;
  // Loss in 1/256: 5 lost of 20 expected gives 1280 / 20 = 64.
  const uint32_t fraction = expectedInterval == 0 || lostInterval <= 0
                                ? 0
                                : static_cast<uint32_t>((lostInterval << 8) / expectedInterval);
  uint32_t delay = 0;  // since the last sender report, in 1/65536 s
  if (haveSr_)
    delay = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - lastSrArrival_).count() *
        65536 / 1000000);

  PutHeader(out, 1, kReceiverReport, 8);
  Put32(out, ownSsrc_);
  Put32(out, sourceSsrc_);
  Put32(out, std::min<uint32_t>(fraction, 255) << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
  Put32(out, extendedMax);
  Put32(out, jitter16_ >> 4);
  Put32(out, haveSr_ ? lastSr_ : 0);
  Put32(out, haveSr_ ? delay : 0);

  // SDES with the CNAME item, ended by a null item and padded to whole words.
  const size_t items = 2 + cname_.size() + 1;
  // Two words for header and SSRC, then the items rounded up: a 5-byte CNAME makes 8 item bytes
  // and 4 words.
  const size_t words = 2 + (items + 3) / 4;
  PutHeader(out, 1, kSourceDescription, words);
  Put32(out, ownSsrc_);
  out.push_back(kCname);
  out.push_back(static_cast<uint8_t>(cname_.size()));
  out.insert(out.end(), cname_.begin(), cname_.end());
  // The zeros are both the null item and the padding; at least one is always added.
  out.resize(out.size() + (words - 2) * 4 - (2 + cname_.size()), 0);
  return out;
}
