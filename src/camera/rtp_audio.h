#pragma once
// A camera's audio over RTP: its packets into frames (AAC access units of RFC 3640's
// AU-header form, or G.711 sample runs), and the mapping of the audio's RTP clock onto the
// video's, so that both play in step in a recording. Pure, one thread at a time; never reads
// outside a packet, and keeps at most kMaxReadyFrames frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "camera/sdp.h"

struct TAudioFrame {
  std::vector<uint8_t> data;  // one AAC access unit, or G.711 samples (one byte each)
  int64_t pts = 0;            // RTP time, unwrapped, first packet's time = 0
};

class TRtpAudioDepacketizer {
 public:
  static constexpr size_t kMaxReadyFrames = 256;

  // format: an AAC or G.711 stream of ParseSdpAudio; packets of other payload types are
  // ignored.
  explicit TRtpAudioDepacketizer(const TSdpAudio& format);

  // One RTP packet (header included). AAC: every access unit its AU headers announce, at the
  // packet's time plus its index times the frame length; a unit larger than its packet is
  // joined from the packets that follow with the same time, and dropped when one of them is
  // missing. A packet whose AU sizes do not fit it is dropped whole.
  void Push(const uint8_t* rtp, size_t size);
  // The next frame, oldest first; false when none is ready. Beyond kMaxReadyFrames the oldest
  // are dropped.
  bool Pop(TAudioFrame& out);
  bool Ready() const { return !ready_.empty(); }
  // The RTP time of pts 0 (the first packet's), once a packet came.
  std::optional<uint32_t> RtpTimeOrigin() const;

 private:
  void PushAac(const uint8_t* p, size_t size, int64_t pts, bool marker, bool gap);
  void Emit(const uint8_t* p, size_t size, int64_t pts);

  TSdpAudio format_;
  int frameSamples_ = 1024;  // per AAC access unit: 960 with the config's frameLengthFlag

  bool haveTime_ = false;
  uint32_t lastTime_ = 0;
  int64_t unwrapped_ = 0;
  bool haveSeq_ = false;
  uint16_t nextSeq_ = 0;

  // An AAC unit larger than one packet, being joined.
  std::vector<uint8_t> fragment_;
  size_t fragmentSize_ = 0;  // its announced size; 0 when none is being joined
  int64_t fragmentPts_ = 0;

  std::vector<TAudioFrame> ready_;  // oldest first
};

// The 64-bit NTP time and the RTP time of an RTCP sender report: the first report of a
// compound packet. false when the packet holds none.
bool ParseSenderReport(const uint8_t* rtcp, size_t size, uint64_t& ntp, uint32_t& rtpTime);

// Where the audio's time stands against the video's. From the streams' sender reports (both
// clocks against the camera's wall clock) once both have come, else from the arrival of each
// stream's first packet.
class TAudioClock {
 public:
  TAudioClock(int videoRate, int audioRate) : videoRate_(videoRate), audioRate_(audioRate) {}

  // The RTP time of each stream's pts 0, and when its first packet arrived (any steady µs).
  void VideoOrigin(uint32_t rtpTime, int64_t arrivalUs);
  void AudioOrigin(uint32_t rtpTime, int64_t arrivalUs);
  void VideoReport(uint64_t ntp, uint32_t rtpTime);
  void AudioReport(uint64_t ntp, uint32_t rtpTime);
  // What to add to an audio pts (audio clock, first packet 0) to give the audio clock's time of
  // the same moment on the video's time line (video pts / video rate = audio pts / audio
  // rate). nullopt until both first packets are known.
  std::optional<int64_t> Offset() const;
  // Offset comes from both streams' sender reports.
  bool FromReports() const { return videoReport_ && audioReport_; }

 private:
  struct TReport {
    uint64_t ntp = 0;
    uint32_t rtpTime = 0;
  };
  const int videoRate_;
  const int audioRate_;
  std::optional<uint32_t> videoOrigin_, audioOrigin_;
  int64_t videoArrivalUs_ = 0;
  int64_t audioArrivalUs_ = 0;
  std::optional<TReport> videoReport_, audioReport_;
};
