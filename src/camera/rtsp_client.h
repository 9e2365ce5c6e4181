#pragma once
// Our own RTSP client for a camera's video stream over TCP (RTP interleaved on the RTSP
// connection) or, for cameras that refuse that, RTP over UDP. FFmpeg's RTSP demuxer reads that
// channel a few bytes per system call (about six calls for each RTP packet), which at site scale
// cost more than all the rest of recording; this client reads whatever has arrived in one call and
// hands whole pictures in Annex B form, as the demuxer did, to the recorder and the decoder.
//
// It speaks what cameras need: OPTIONS, DESCRIBE with Basic or Digest authentication as the
// camera asks, redirects of OPTIONS and DESCRIBE (at most kMaxRedirects; the credentials go
// only to the same host), SETUP of the first video stream (H.264 or H.265) and of the first
// audio stream (AAC or G.711) beside it (channels 2-3, or a UDP port pair of its own), PLAY,
// keep-alives (GET_PARAMETER when offered, else OPTIONS) at half the session's time-out whose
// answers are read (a stale nonce is refreshed at once; none within the time-out ends the
// session), and a TEARDOWN sent without waiting when closed.
//
// Audio never fails a session: a codec we cannot read or a refused SETUP leaves the session
// video-only, says why in AudioNote and once in the camera log. Audio frames are timed on the
// video's time line (rtp_audio.h: sender reports, else the first packets' arrival).
// Over UDP (TRtspTransportSettings: always, or in auto mode when SETUP refuses TCP) the
// client binds, for the video and for the audio, an even RTP port and the odd RTCP port above
// it from the configured range, on the address its RTSP connection comes from; it takes
// datagrams of the camera's address only, puts them back in order (rtp_reorder.h) and sends
// receiver reports (rtcp_report.h) every kRtcpIntervalMs. Requests and keep-alives stay on
// the RTSP connection.
//
// The conversation itself (requests, answers, authentication, redirects, transports,
// keep-alives) is TRtspCore's (rtsp_core.h), which needs no socket; this client connects,
// binds, sends and reads for it, and turns its packets into pictures and sound.
//
// Every failure keeps a short text for the operator (Failure): the cause, and for a refusal
// the camera's own method, status and reason phrase. Never the URL or its credentials.
//
// Threads: one thread at a time; a paused client may be handed whole to another thread.
// Every wait polls the caller's TInterrupt (interrupt.h) at least every 100 ms, so a call
// returns by the interrupt's deadline or soon after a stop. Bounded: answers of at most
// 64 KiB of header and 1 MiB of body; one picture at most TRtpDepacketizer's limit. The URL
// carries the credentials and never reaches a text.

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "camera/decode_times.h"
#include "camera/interrupt.h"
#include "camera/mp4_recorder.h"
#include "camera/rtcp_report.h"
#include "camera/rtp_audio.h"
#include "camera/rtp_depacketizer.h"
#include "camera/rtp_reorder.h"
#include "camera/rtsp_core.h"
#include "camera/sdp.h"
#include "camera/stream_error.h"
#include "settings/stream_transport.h"

class TRtspClient {
 public:
  // Now on the steady clock; tests may move time to trigger keep-alives.
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kMaxRedirects = TRtspCore::kMaxRedirects;
  // How long PLAY waits for the first key frame: a camera may send one only every 20 s or so.
  static constexpr int kKeyFrameWaitMs = 30000;
  static constexpr int kRtcpIntervalMs = 5000;
  // How long the audio waits for the sender reports that place it on the pictures' time line
  // (a camera sends its first ones within a few seconds), before arrival times place it.
  static constexpr int kAudioReportWaitMs = 6000;

  explicit TRtspClient(TClock clock = {});
  ~TRtspClient();  // TEARDOWN without waiting, then close
  TRtspClient(const TRtspClient&) = delete;
  TRtspClient& operator=(const TRtspClient&) = delete;

  // Connects and sets the stream up, paused. TStreamError::None, or the kind of the
  // failure (connect, password, stream not found, codec not supported, no free UDP ports).
  TStreamError Open(const std::string& url, TInterrupt& intr,
                    const TRtspTransportSettings& transport = {});
  // PLAY under the caller's deadline, then reads up to the first key frame, which gives the
  // picture size (Par), for up to keyFrameWaitMs: intr is armed again for that wait. The
  // pictures read stay queued for Read. With keyFrameWaitMs 0 it returns once PLAY is
  // answered: Read then drops the pictures before the first key frame and fails when none
  // comes within kKeyFrameWaitMs; Par is complete once Read has returned a picture.
  TStreamError Play(TInterrupt& intr, int keyFrameWaitMs = kKeyFrameWaitMs);
  // The next picture: pts and dts in TimeBase, key flag, the stream index 0; or the next audio
  // frame: stream index 1, pts = dts in AudioTimeBase on the pictures' time line. 0, or a negative
  // AVERROR: the camera closed (EOF), the deadline passed or a stop (EXIT), keep-alives went
  // unanswered (ETIMEDOUT), garbage (INVALIDDATA), a socket error.
  int Read(AVPacket* pkt, TInterrupt& intr);
  // Why the last Open, Play or Read failed ("путь не найден (DESCRIBE: RTSP 404 Not Found)").
  const std::string& Failure() const { return failure_; }

  // Known after Open (codec, parameter sets) and complete after Play (picture size).
  const AVCodecParameters* Par() const { return par_.get(); }
  AVRational TimeBase() const { return {1, clockRate_}; }
  // The audio stream set up beside the video (AAC with its configuration, or G.711), known
  // after Open; nullptr without one.
  const AVCodecParameters* AudioPar() const { return audioPar_.get(); }
  AVRational AudioTimeBase() const { return {1, audioPar_ ? audioPar_->sample_rate : 1}; }
  // Why the camera's audio is not read ("" when it is, or when the camera has none).
  const std::string& AudioNote() const { return audioNote_; }
  // How the stream comes, once set up: Tcp or Udp.
  TRtspTransport Transport() const {
    return udpVideo_.rtp ? TRtspTransport::Udp : TRtspTransport::Tcp;
  }

  struct TStats {
    uint64_t receiveCalls = 0;  // recv() calls that returned data
    uint64_t rtpPackets = 0;
    uint64_t keepAlives = 0;
    uint64_t foreignPackets = 0;  // UDP datagrams from another address, dropped
    uint64_t rtcpReports = 0;
  };
  TStats Stats() const {
    TStats s = stats_;
    s.keepAlives = core_.KeepAlives();
    return s;
  }

 private:
  using TTime = std::chrono::steady_clock::time_point;

  // Does what the core needs (connections, UDP ports, requests sent and answers read) until
  // it is set up, plays or fails; None, or the kind of the failure (failure_ set).
  TStreamError Converse(TInterrupt& intr);
  TStreamError Connect(TInterrupt& intr);
  // Sends the core's requests; false: the link failed (err_ set).
  bool SendPending(TInterrupt& intr);
  bool Send(const std::string& text, TInterrupt& intr);
  bool SendNow(const std::string& text);  // whatever fits without waiting
  // Reads from the socket into in_; false on EOF, error, deadline, stop, or once the client's
  // clock reaches `due` (ETIMEDOUT); err_ says which.
  bool Fill(TInterrupt& intr, TTime due = TTime::max());
  // UDP only: a stream's port pair, what came on it put back in order, and its reports.
  struct TUdpStream {
    pvs::base::TUniqueFd rtp, rtcp;
    uint16_t port = 0;        // ours for RTP; RTCP is the next
    uint16_t cameraRtcp = 0;  // from SETUP's answer; 0: no reports
    std::unique_ptr<TRtpReorder> reorder;
    std::optional<TRtcpReceiver> receiver;
    TTime nextReport{};
    void Close() {
      rtp.Reset();
      rtcp.Reset();
      port = cameraRtcp = 0;
      reorder.reset();
      receiver.reset();
    }
  };

  // UDP: binds an RTP and RTCP port pair of the range on the RTSP connection's own address;
  // false with the reason in `why`.
  bool OpenUdpPorts(TUdpStream& stream, std::string& why);
  // UDP: waits up to one slice for the RTSP connection or the stream's ports and reads what
  // came; 1: something came, 0: nothing yet, -1: failed (err_ set).
  int WaitUdp();
  void ReadRtp(TUdpStream& stream, TTime now);
  // UDP: the receiver reports to the camera when they are due.
  void ReportReception(TTime now);
  void ReadRtcp(TUdpStream& stream, bool audio, TTime now);
  bool FromCamera(const sockaddr_storage& from) const;
  // One item at the head of in_, through the core: an interleaved packet (to the
  // depacketizer while playing), or a whole message (the core's). false: more bytes are
  // needed; err_ set when the bytes cannot be a stream.
  bool TakeItem(TTime now);
  // The next whole picture, keeping the session alive on the way; until the first key frame
  // (keyDue_) the pictures before it are dropped, and the key frame completes Par. false:
  // err_ and failure_ say why.
  // With orAudio, it also returns (with au empty) once an audio frame is ready and placed.
  bool NextPicture(TAccessUnit& au, TInterrupt& intr, bool orAudio = false);
  bool FinishPar(const TAccessUnit& key);
  // The streams as the core set them up: depacketizers, UDP reordering and reports, the
  // audio's parameters. false: out of memory.
  bool AdoptSetup();
  // An interleaved packet of the video's or the audio's RTCP channel or the audio's RTP one.
  void TakeSideChannel(int channel, const uint8_t* p, size_t size);
  // An RTP packet of the video or the audio, in order; the first one of each places the audio.
  void TakeVideoRtp(const uint8_t* p, size_t size);
  void TakeAudioRtp(const uint8_t* p, size_t size);
  // An RTCP packet of the video or the audio: a sender report ties its RTP times to the clock.
  void TakeSenderReport(bool audio, const uint8_t* p, size_t size);
  // The next audio frame that can be placed on the video's time line into pkt; false: none.
  bool PopAudio(AVPacket* pkt);
  // Whether audio frames can be placed on the pictures' time line now (audioOffset_).
  bool PlaceAudio();
  int64_t NowUs() const;
  // Keep the text of a failure; return the error as given.
  TStreamError Fail(TStreamError error, std::string text);
  // The core's failure as the client's.
  TStreamError CoreFailure();
  // The text of a failed exchange or wait by err_; `timedOut` when the time ran out.
  void NoteLinkFailure(const TInterrupt& intr, const std::string& timedOut);

  TClock clock_;
  TRtspCore core_;
  TRtspTransportSettings transport_;
  pvs::base::TUniqueFd fd_;
  std::string failure_;

  std::vector<uint8_t> in_;  // received bytes not yet taken: [inBegin_, inEnd_)
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  int err_ = 0;                      // AVERROR of the last failure
  int rtpChannel_ = 0;
  bool playing_ = false;
  std::optional<TTime> keyDue_;  // the first key frame is awaited until then
  int keyWaitMs_ = kKeyFrameWaitMs;
  int clockRate_ = 90000;
  std::unique_ptr<TRtpDepacketizer> depacketizer_;
  std::deque<TAccessUnit> ready_;  // pictures read while learning the picture size
  std::optional<TDecodeTimes> decodeTimes_;  // pictures come in decode order, RTP has pts only
  TAvCodecPar par_;
  TStats stats_;

  int audioChannel_ = -1;  // interleaved RTP channel of the audio; -1 without audio
  std::unique_ptr<TRtpAudioDepacketizer> audio_;
  std::optional<TAudioClock> audioClock_;
  bool videoOriginNoted_ = false;
  bool audioOriginNoted_ = false;
  int64_t audioOriginUs_ = 0;           // the audio's first packet came
  std::optional<int64_t> audioOffset_;  // audio pts to the pictures' time line, once settled
  TAvCodecPar audioPar_;
  std::string audioNote_;
  // UDP only.
  TUdpStream udpVideo_, udpAudio_;  // no descriptors: that stream comes interleaved
  sockaddr_storage camera_{};       // the RTSP connection's peer; datagrams come from it only
  uint32_t ownSsrc_ = 0;            // in our receiver reports
  std::vector<uint8_t> datagrams_;  // receive buffers of one batch
};
