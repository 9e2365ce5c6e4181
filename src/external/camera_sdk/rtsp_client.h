#pragma once
// Our own RTSP client for a camera's video stream over TCP (RTP interleaved on the RTSP
// connection). FFmpeg's RTSP demuxer reads that channel a few bytes per system call (about
// six calls for each RTP packet), which at site scale cost more than all the rest of
// recording; this client reads whatever has arrived in one call and hands whole pictures
// in Annex B form, as the demuxer did, to the recorder and the decoder.
//
// It speaks what cameras need: OPTIONS, DESCRIBE with Basic or Digest authentication as the
// camera asks, SETUP of the first video stream (H.264 or H.265) only, PLAY, keep-alives
// (GET_PARAMETER when offered, else OPTIONS) at half the session's time-out, and a TEARDOWN
// sent without waiting when closed.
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
#include "external/camera_sdk/decode_times.h"
#include "external/camera_sdk/mp4_recorder.h"
#include "external/camera_sdk/rtp_depacketizer.h"
#include "external/camera_sdk/sdp.h"

struct TInterrupt;

class TRtspClient {
 public:
  // Now on the steady clock; tests may move time to trigger keep-alives.
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TRtspClient(TClock clock = {});
  ~TRtspClient();  // TEARDOWN without waiting, then close
  TRtspClient(const TRtspClient&) = delete;
  TRtspClient& operator=(const TRtspClient&) = delete;

  // Connects and sets the stream up, paused. DVR_ERR_NONE, or the DVR_ERR_ number of the
  // failure (connect, password, stream not found, codec not supported).
  uint32_t Open(const std::string& url, TInterrupt& intr);
  // PLAY, then reads up to the first key frame, which gives the picture size (Par). The
  // pictures read stay queued for Read.
  uint32_t Play(TInterrupt& intr);
  // The next picture: pts and dts in TimeBase, key flag, the stream index 0. 0, or a negative
  // AVERROR: the camera closed (EOF), the deadline passed or a stop (EXIT), garbage (INVALIDDATA).
  int Read(AVPacket* pkt, TInterrupt& intr);

  // Known after Open (codec, parameter sets) and complete after Play (picture size).
  const AVCodecParameters* Par() const { return par_.get(); }
  AVRational TimeBase() const { return {1, clockRate_}; }

  struct TStats {
    uint64_t receiveCalls = 0;  // recv() calls that returned data
    uint64_t rtpPackets = 0;
    uint64_t keepAlives = 0;
  };
  TStats Stats() const { return stats_; }

 private:
  struct TResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; repeated joined by '\n'
    std::string body;
  };

  uint32_t Connect(const std::string& host, int port, TInterrupt& intr);
  // Sends a request (with CSeq, Session, Authorization) and waits for its answer; answers
  // 401 once with the credentials the camera asks for. nullopt: the link failed.
  std::optional<TResponse> Request(const std::string& method, const std::string& uri,
                                   const std::string& extraHeaders, TInterrupt& intr);
  bool Send(const std::string& text, TInterrupt& intr);
  bool SendNow(const std::string& text);  // whatever fits without waiting
  // Reads from the socket into in_; false on EOF, error, deadline or stop (err_ says which).
  bool Fill(TInterrupt& intr);
  // One item at the head of in_: an interleaved packet (to the depacketizer), or a whole
  // message (an answer is stored in answer_). false: more bytes are needed; err_ set when the
  // bytes cannot be a stream.
  bool TakeItem();
  bool TakeMessage();
  std::string Authorization(const std::string& method, const std::string& uri);
  bool LearnChallenge(const TResponse& r);
  void KeepAliveIfDue();
  bool FinishPar(const TAccessUnit& key);

  TClock clock_;
  pvs::base::TUniqueFd fd_;
  std::string user_, password_, requestUrl_, sessionId_;
  int sessionTimeoutS_ = 60;
  int cseq_ = 0;
  bool useGetParameter_ = false;
  std::chrono::steady_clock::time_point lastRequest_{};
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
  int clockRate_ = 90000;
  std::unique_ptr<TRtpDepacketizer> depacketizer_;
  std::deque<TAccessUnit> ready_;  // pictures read while learning the picture size
  std::optional<TDecodeTimes> decodeTimes_;  // pictures come in decode order, RTP has pts only
  TAvCodecPar par_;
  TStats stats_;
};
