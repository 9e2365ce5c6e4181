#pragma once
// What a receiver of an RTP stream over UDP tells its sender (RFC 3550): the receiver
// report (packets lost, highest sequence number, interarrival jitter, the last sender
// report's time and how long ago it came) with our CNAME, as one compound RTCP packet.
// Cameras use these reports to see that the viewer is still there.
//
// Pure, one thread at a time; time comes from the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TRtcpReceiver {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // ownSsrc: ours; clockRate: of the stream's RTP times, for the jitter.
  TRtcpReceiver(uint32_t ownSsrc, std::string cname, int clockRate);

  // Every RTP packet as it arrives (before any reordering).
  void OnRtp(const uint8_t* rtp, size_t size, TTime now);
  // A datagram of the RTCP port: sender reports are noted, the rest ignored.
  void OnRtcp(const uint8_t* rtcp, size_t size, TTime now);
  // The compound report (RR and SDES) as of now; empty before the first RTP packet.
  std::vector<uint8_t> Report(TTime now);

 private:
  const uint32_t ownSsrc_;
  const std::string cname_;
  const int clockRate_;
  bool started_ = false;
  uint32_t sourceSsrc_ = 0;
  uint16_t baseSeq_ = 0;
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0;  // sequence number wraps seen, times 65536
  uint32_t received_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  int64_t lastTransit_ = 0;
  uint32_t jitter16_ = 0;  // the jitter times 16, as RFC 3550 keeps it
  uint32_t lastSr_ = 0;    // middle 32 bits of the last sender report's NTP time
  TTime lastSrArrival_{};
  bool haveSr_ = false;
};
