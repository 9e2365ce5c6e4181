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
// Every failure keeps a short text for the operator (Failure): the cause, and for a refusal
// the camera's own method, status and reason phrase. Never the URL or its credentials.
//
// Threads: one thread at a time; a paused client may be handed whole to another thread.
// Every wait polls the caller's TInterrupt (rtsp_session.h) at least every 100 ms, so a call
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
#include "camera/mp4_recorder.h"
#include "camera/rtcp_report.h"
#include "camera/rtp_audio.h"
#include "camera/rtp_depacketizer.h"
#include "camera/rtp_reorder.h"
#include "camera/sdp.h"
#include "camera/stream_error.h"
#include "settings/stream_transport.h"

struct TInterrupt;

// Whether a SETUP answer refuses RTP over TCP in a way that RTP over UDP may mend: 461
// Unsupported Transport, or the 400, 403 and 501 some servers give for a TCP transport.
bool RefusesTcpTransport(int status);

class TRtspClient {
 public:
  // Now on the steady clock; tests may move time to trigger keep-alives.
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kMaxRedirects = 5;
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
  TStats Stats() const { return stats_; }

 private:
  using TTime = std::chrono::steady_clock::time_point;

  struct TResponse {
    int status = 0;
    std::string reason;                          // the status line's phrase, printable and bounded
    std::map<std::string, std::string> headers;  // names in lower case; repeated joined by '\n'
    std::string body;
  };

  // Takes a stream URL as the next target (requestUrl_, host_, port_) and hands out its user
  // part; false when it is no RTSP URL.
  bool Target(const std::string& url, std::string* userInfo = nullptr);
  TStreamError Connect(TInterrupt& intr);
  // OPTIONS and DESCRIBE, following redirects; the DESCRIBE answer (200) in `describe`.
  TStreamError Describe(TResponse& describe, TInterrupt& intr);
  // Sends a request (with CSeq, Session, Authorization) and waits for its answer; answers
  // 401 once with the credentials the camera asks for. nullopt: the link failed (failure_ set).
  std::optional<TResponse> Request(const std::string& method, const std::string& uri,
                                   const std::string& extraHeaders, TInterrupt& intr);
  // A request with CSeq (the next), Session and Authorization as far as known.
  std::string RequestText(const std::string& method, const std::string& uri,
                          const std::string& extraHeaders);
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

  // UDP: binds an RTP and RTCP port pair of the range on the RTSP connection's own address.
  TStreamError OpenUdpPorts(TUdpStream& stream, const TRtspTransportSettings& transport);
  // UDP: waits up to one slice for the RTSP connection or the stream's ports and reads what
  // came; 1: something came, 0: nothing yet, -1: failed (err_ set).
  int WaitUdp();
  void ReadRtp(TUdpStream& stream, TTime now);
  // UDP: the receiver reports to the camera when they are due.
  void ReportReception(TTime now);
  void ReadRtcp(TUdpStream& stream, bool audio, TTime now);
  bool FromCamera(const sockaddr_storage& from) const;
  // One item at the head of in_: an interleaved packet (to the depacketizer), or a whole
  // message (an answer is stored in answer_). false: more bytes are needed; err_ set when the
  // bytes cannot be a stream.
  bool TakeItem();
  bool TakeMessage();
  std::string Authorization(const std::string& method, const std::string& uri);
  bool LearnChallenge(const TResponse& r);
  bool HasCredentials() const { return !user_.empty() || !password_.empty(); }
  // The next whole picture, keeping the session alive on the way; until the first key frame
  // (keyDue_) the pictures before it are dropped, and the key frame completes Par. false:
  // err_ and failure_ say why.
  // With orAudio, it also returns (with au empty) once an audio frame is ready and placed.
  bool NextPicture(TAccessUnit& au, TInterrupt& intr, bool orAudio = false);
  // Sends a keep-alive when one is due; false when one has gone unanswered for the session's
  // time-out, or the link failed.
  bool KeepAlive(TTime now, TInterrupt& intr);
  bool SendKeepAlive(TTime now, TInterrupt& intr);
  void TakeKeepAliveAnswer(TInterrupt& intr);
  const char* KeepAliveMethod() const { return useGetParameter_ ? "GET_PARAMETER" : "OPTIONS"; }
  bool FinishPar(const TAccessUnit& key);
  // SETUP of the SDP's first audio stream, after the video's and as it comes (interleaved or
  // over UDP). false only when the link failed; a refusal leaves the session video-only
  // (audioNote_ says why).
  bool SetupAudio(std::string_view sdp, const std::string& base, TInterrupt& intr,
                  const TRtspTransportSettings& transport);
  void NoteAudio(const std::string& text);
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
  TStreamError FailStatus(const std::string& method, const TResponse& r);
  // The text of a failed exchange or wait by err_; `timedOut` when the time ran out.
  void NoteLinkFailure(const TInterrupt& intr, const std::string& timedOut);
  std::string Endpoint() const;  // "HOST:PORT" for texts

  TClock clock_;
  pvs::base::TUniqueFd fd_;
  std::string user_, password_, requestUrl_, sessionId_;
  std::string host_;  // of requestUrl_, without brackets
  int port_ = 554;
  std::string failure_;
  int sessionTimeoutS_ = 60;
  int cseq_ = 0;
  bool useGetParameter_ = false;
  TTime lastRequest_{};
  std::optional<TTime> keepAliveSent_;  // the oldest keep-alive still without an answer
  bool keepAliveRetried_ = false;       // its credentials were refreshed once already
  std::string keepAliveRefusal_;        // " (GET_PARAMETER: RTSP 454 ...)" of the last answer
  // Authentication the camera asked for.
  enum class TAuth { None, Basic, Digest } auth_ = TAuth::None;
  std::string realm_, nonce_, opaque_, algorithm_;
  bool qopAuth_ = false;
  uint32_t nonceCount_ = 0;

  std::vector<uint8_t> in_;  // received bytes not yet taken: [inBegin_, inEnd_)
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  std::optional<TResponse> answer_;  // the last answer taken from the stream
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
