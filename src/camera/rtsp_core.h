#pragma once
// The RTSP conversation with a camera, without a socket or a clock: OPTIONS, DESCRIBE
// (following redirects of either, at most kMaxRedirects; the credentials go only to the same
// host), SETUP of the first video stream and of the first audio stream beside it (RTP on the
// RTSP connection or over UDP; in auto mode UDP once SETUP refuses TCP), PLAY, keep-alives
// (GET_PARAMETER when offered, else OPTIONS) at half the session's time-out and their answers,
// Basic and Digest authentication as the camera asks (a stale nonce is refreshed at once), and
// a short text of every failure: the cause, and for a refusal the camera's method, status and
// reason phrase, never the URL's credentials.
//
// The driver (TRtspClient over a socket) does what Need() says: connects to Host():Port(),
// binds UDP ports, sends TakeOutgoing(), and hands over what arrives on the RTSP connection
// through Take, with the time. Take splits the bytes into answers (which the core consumes)
// and interleaved packets (which it hands back); Tick lets time pass.
//
// Never blocks and never reads a clock. One thread at a time. Bounded: an answer of at most
// 64 KiB of header and 1 MiB of body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "camera/sdp.h"
#include "camera/stream_error.h"
#include "settings/stream_transport.h"

// Whether a SETUP answer refuses RTP over TCP in a way that RTP over UDP may mend: 461
// Unsupported Transport, or the 400, 403 and 501 some servers give for a TCP transport.
bool RefusesTcpTransport(int status);

class TRtspCore {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  // Random numbers for Digest's client nonces.
  using TRandom = std::function<uint32_t()>;

  static constexpr int kMaxRedirects = 5;

  enum class TNeed {
    Connect,   // a new RTSP connection to Host():Port() (the first, or after a redirect),
               // then Connected
    UdpPorts,  // an even RTP port and the RTCP port above it for the video, or for the audio
               // when UdpForAudio(), then UdpPortsBound or NoUdpPorts
    Answer,    // TakeOutgoing() sent; what the camera sends goes to Take
    Ready,     // set up, paused: Setup() says how; Play starts it
    Playing,   // PLAY answered: packets come through Take, Tick keeps the session alive
    Failed,    // Error() and Failure() say why
  };

  // How the streams were set up.
  struct TSetup {
    TSdpVideo video;
    bool udp = false;            // RTP over UDP to the driver's ports; else interleaved
    int videoChannel = -1;       // interleaved RTP channel of the video (RTCP the next); -1: UDP
    uint16_t videoRtcpPort = 0;  // UDP: the camera's RTCP port; 0: it is sent no reports
    std::optional<TSdpAudio> audio;  // set up beside the video
    int audioChannel = -1;
    uint16_t audioRtcpPort = 0;
    std::string audioNote;  // why the camera's audio is not read ("" when it is, or there is none)
  };

  // One item at the head of the bytes Take was given.
  struct TItem {
    enum class TKind {
      More,     // not whole yet: give more bytes
      Message,  // an answer (or a request of the camera's), consumed
      Packet,   // an interleaved packet: channel, data, size
      Garbage,  // cannot be a stream; the session failed
    } kind = TKind::More;
    size_t used = 0;  // bytes taken from the front
    int channel = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  explicit TRtspCore(TRandom random = {});

  // The stream URL (it holds the credentials) and the transport wanted; Need() is then
  // Connect, or Failed for an address that is no RTSP URL.
  void Start(const std::string& url, const TRtspTransportSettings& transport);
  void Connected(TTime now);
  void UdpPortsBound(uint16_t rtpPort, TTime now);
  // No ports for the stream: the video fails with `why`, the audio is left out.
  void NoUdpPorts(const std::string& why, TTime now);
  // From Ready: PLAY.
  void Play(TTime now);
  TItem Take(const uint8_t* data, size_t size, TTime now);
  // Sends a keep-alive when one is due; fails the session once one has gone unanswered for
  // the session's time-out.
  void Tick(TTime now);
  // A failure of the driver's (the connection, a wait that ran out), kept as the session's.
  void Fail(TStreamError error, std::string text);

  TNeed Need() const { return need_; }
  const std::string& Host() const { return host_; }  // without brackets
  int Port() const { return port_; }
  std::string Endpoint() const;  // "HOST:PORT" for texts
  bool UdpForAudio() const { return step_ == TStep::AudioPorts; }
  // The requests to send, in order; empty when there are none.
  std::string TakeOutgoing();
  // The TEARDOWN of the session, sent without waiting when the client closes; "" without one.
  std::string TeardownText();
  const TSetup& Setup() const { return setup_; }
  TStreamError Error() const { return error_; }
  const std::string& Failure() const { return failure_; }
  // The method whose answer is awaited ("" when none), for the text of a wait that ran out.
  const std::string& Awaited() const { return awaited_; }
  // When the unanswered keep-alive ends the session; nullopt while none is unanswered.
  std::optional<TTime> AnswerDue() const;
  // " (GET_PARAMETER: RTSP 454 ...)" of the last keep-alive the camera refused, else "".
  const std::string& KeepAliveRefusal() const { return keepAliveRefusal_; }
  const char* KeepAliveMethod() const { return useGetParameter_ ? "GET_PARAMETER" : "OPTIONS"; }
  // The URL of the requests (the session's aggregate one once set up), with credentials
  // never: they travel in the Authorization header.
  const std::string& RequestUrl() const { return requestUrl_; }
  uint64_t KeepAlives() const { return keepAlives_; }

 private:
  struct TResponse {
    int status = 0;
    std::string reason;                          // the status line's phrase, printable and bounded
    std::map<std::string, std::string> headers;  // names in lower case; repeated joined by '\n'
    std::string body;
  };
  enum class TStep {
    Idle,
    Options,
    Describe,
    VideoPorts,
    Setup,
    AudioPorts,
    AudioSetup,
    Play,
    Playing
  };

  // Takes a stream URL as the next target (requestUrl_, host_, port_) and hands out its user
  // part; false when it is no RTSP URL.
  bool Target(const std::string& url, std::string* userInfo = nullptr);
  void Request(TStep step, const std::string& method, const std::string& uri,
               const std::string& extraHeaders, TTime now);
  std::string RequestText(const std::string& method, const std::string& uri,
                          const std::string& extraHeaders);
  void OnAnswer(TResponse r, TTime now);
  void OnDescribeStep(const TResponse& r, TTime now);
  void Redirect(const TResponse& r);
  void OnDescribed(const TResponse& r, TTime now);
  void SetupVideo(TTime now);
  void OnVideoSetup(const TResponse& r, TTime now);
  void SetupAudio(TTime now);
  void OnAudioSetup(const TResponse& r);
  void NoteAudio(const std::string& text);
  void Finish();  // set up: Ready
  void OnKeepAliveAnswer(const TResponse& r, TTime now);
  void SendKeepAlive(TTime now);
  TItem TakeMessage(const char* p, size_t avail, TTime now);
  bool LearnChallenge(const TResponse& r);
  std::string Authorization(const std::string& method, const std::string& uri);
  bool HasCredentials() const { return !user_.empty() || !password_.empty(); }
  void FailStatus(const std::string& method, const TResponse& r);

  TRandom random_;
  TNeed need_ = TNeed::Failed;
  TStep step_ = TStep::Idle;
  TStreamError error_ = TStreamError::None;
  std::string failure_;
  std::string outgoing_;
  TRtspTransportSettings transport_;
  std::string user_, password_, requestUrl_, sessionId_;
  std::string host_;
  int port_ = 554;
  int redirects_ = 0;
  int cseq_ = 0;
  int awaitedCseq_ = 0;
  std::string awaited_;  // method of the request awaiting its answer
  std::string awaitedUri_, awaitedHeaders_;
  bool retried_ = false;  // the awaited request was sent again with credentials
  bool useGetParameter_ = false;
  int sessionTimeoutS_ = 60;
  TTime lastRequest_{};
  std::optional<TTime> keepAliveSent_;  // the oldest keep-alive still without an answer
  bool keepAliveRetried_ = false;       // its credentials were refreshed once already
  std::string keepAliveRefusal_;
  uint64_t keepAlives_ = 0;
  // Authentication the camera asked for.
  enum class TAuth { None, Basic, Digest } auth_ = TAuth::None;
  std::string realm_, nonce_, opaque_, algorithm_;
  bool qopAuth_ = false;
  uint32_t nonceCount_ = 0;
  // Set-up.
  std::string describeBody_, base_, setupUrl_;
  bool udp_ = false;        // the video's SETUP asks for UDP
  uint16_t videoPort_ = 0;  // ours, while udp_
  uint16_t audioPort_ = 0;
  std::optional<TSdpAudio> audio_;  // being set up
  TSetup setup_;
};
