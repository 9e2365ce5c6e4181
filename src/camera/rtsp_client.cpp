#include "camera/rtsp_client.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/text.h"
#include "camera/annex_b.h"
#include "camera/ffmpeg_log.h"
#include "camera/rtsp_session.h"
#include "camera/stream_address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kMaxBodyBytes = 1u << 20;
constexpr size_t kReadChunk = 128u << 10;
constexpr int kSliceMs = 100;  // how often a wait looks at the stop flags
// With sound on the connection, a read waits for this many bytes (or the slice): a G.711
// packet (176 bytes with its framing, 50 a second) alone no longer wakes the reader, the
// pictures' packets take it along, and nothing waits longer than about three of them.
constexpr int kAudioLowWater = 512;
constexpr size_t kMaxPhraseChars = 64;  // of a camera's text quoted in a failure
constexpr size_t kDatagramBytes = 8u << 10;  // larger ones (not RTP of any camera) are dropped
constexpr unsigned kDatagramBatch = 32;      // read in one call
constexpr int kUdpReceiveBuffer = 2 << 20;   // a key frame's burst at camera bit rates

const char kStopped[] = "остановлено";
const char kClosed[] = "камера закрыла соединение";
const char kGarbage[] = "неверные данные от камеры";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = pvs::base::AsciiLower(c);
  return out;
}

// Credentials come percent-encoded in the stream URL.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? pvs::base::HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? pvs::base::HexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Md5Hex(const std::string& text) {
  uint8_t digest[16];
  av_md5_sum(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string Base64(const std::string& text) {
  std::string out(AV_BASE64_SIZE(text.size()), '\0');
  av_base64_encode(out.data(), static_cast<int>(out.size()),
                   reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Value of name=value or name="value" in an authentication challenge; "" when absent.
std::string ChallengeParam(std::string_view challenge, std::string_view name) {
  size_t pos = 0;
  while (pos < challenge.size()) {
    while (pos < challenge.size() && (challenge[pos] == ' ' || challenge[pos] == ',')) ++pos;
    const size_t eq = challenge.find('=', pos);
    if (eq == std::string_view::npos) return {};
    const std::string key = Lower(pvs::base::Trim(challenge.substr(pos, eq - pos)));
    size_t v = eq + 1;
    std::string value;
    if (v < challenge.size() && challenge[v] == '"') {
      const size_t close = challenge.find('"', v + 1);
      value = std::string(challenge.substr(
          v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1));
      pos = close == std::string_view::npos ? challenge.size() : close + 1;
    } else {
      const size_t comma = challenge.find(',', v);
      value = pvs::base::Trim(challenge.substr(
          v, comma == std::string_view::npos ? std::string_view::npos : comma - v));
      pos = comma == std::string_view::npos ? challenge.size() : comma;
    }
    // The key may carry the scheme in front ("Digest realm").
    const size_t space = key.rfind(' ');
    if ((space == std::string::npos ? key : key.substr(space + 1)) == name) return value;
  }
  return {};
}

// A camera's own text (reason phrase, codec name) fit for a failure text: printable ASCII,
// bounded.
std::string Printable(std::string_view text) {
  text = pvs::base::TrimView(text);
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMaxPhraseChars; ++i)
    out += text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
  if (text.size() > kMaxPhraseChars) out += "...";
  return out;
}

std::string ErrnoText(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

// Where a redirect's Location points: absolute, or relative to the URL it answered (ours,
// so always "rtsp://host:port/...").
std::string ResolveLocation(const std::string& base, std::string_view location) {
  const size_t scheme = location.find("://");
  if (scheme != std::string_view::npos && location.find('/') == scheme + 1)
    return std::string(location);
  const size_t pathAt = base.find('/', base.find("://") + 3);
  if (!location.empty() && location[0] == '/')
    return base.substr(0, pathAt) + std::string(location);
  const std::string dir =
      pathAt == std::string::npos ? base + "/" : base.substr(0, base.rfind('/') + 1);
  return dir + std::string(location);
}

// " (DESCRIBE: RTSP 404 Not Found)"
std::string StatusNote(const std::string& method, int status, const std::string& reason) {
  return " (" + method + ": RTSP " + std::to_string(status) + (reason.empty() ? "" : " ") + reason +
         ")";
}

TStreamError ErrorOfStatus(int status) {
  switch (status) {
    case 401:
    case 403:
      return TStreamError::Password;
    case 404:
      return TStreamError::StreamNotFound;
    default:
      return TStreamError::Connect;
  }
}

std::string_view Header(const std::map<std::string, std::string>& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view{it->second};
}

// The RTP channel of a SETUP answer's Transport ("...;interleaved=2-3"); fallback without one.
int InterleavedChannel(std::string_view transport, int fallback) {
  const size_t i = transport.find("interleaved=");
  if (i == std::string_view::npos) return fallback;
  return std::atoi(std::string(transport.substr(i + 12)).c_str());
}

// The camera's RTCP port of a SETUP answer's Transport ("...;server_port=6970-6971"); 0 when it
// names none (it is then sent no reports).
uint16_t ServerRtcpPort(std::string_view answered) {
  const size_t i = answered.find("server_port=");
  if (i == std::string_view::npos) return 0;
  const int rtp = std::atoi(std::string(answered.substr(i + 12)).c_str());
  const size_t dash = answered.find('-', i);
  const int rtcp = dash == i + 12 + std::to_string(rtp).size()
                       ? std::atoi(std::string(answered.substr(dash + 1)).c_str())
                       : rtp + 1;
  return rtcp > 0 && rtcp <= 65535 ? static_cast<uint16_t>(rtcp) : 0;
}

// The Transport line of a SETUP for RTP over UDP to a port pair of ours.
std::string UdpTransportLine(uint16_t port) {
  return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
         std::to_string(port + 1) + "\r\n";
}

// What a SETUP answer's Transport says the camera will do, against what was asked: RTP on
// the RTSP connection (asked for TCP), or over UDP to clientPort (0: asked for TCP).
enum class TChosen { Asked, Tcp, Unusable };
TChosen ChosenTransport(std::string_view answered, uint16_t clientPort) {
  if (answered.empty()) return TChosen::Asked;  // said nothing: what was asked
  const std::string t = Lower(answered);
  if (t.find("/tcp") != std::string::npos || t.find("interleaved=") != std::string::npos)
    return clientPort == 0 ? TChosen::Asked : TChosen::Tcp;
  if (clientPort == 0 || t.find("multicast") != std::string::npos) return TChosen::Unusable;
  const size_t at = t.find("client_port=");
  if (at != std::string::npos && std::atoi(t.c_str() + at + 12) != clientPort)
    return TChosen::Unusable;  // ports nobody here listens on
  return TChosen::Asked;
}

}  // namespace

bool RefusesTcpTransport(int status) {
  return status == 461 || status == 400 || status == 403 || status == 501;
}

TRtspClient::TRtspClient(TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Clock::now(); };
}

TRtspClient::~TRtspClient() {
  if (fd_ && !sessionId_.empty()) (void)SendNow(RequestText("TEARDOWN", requestUrl_, {}));
}

TStreamError TRtspClient::Open(const std::string& url, TInterrupt& intr,
                           const TRtspTransportSettings& transport) {
  if (intr.Stopped()) return Fail(TStreamError::Connect, kStopped);
  std::string userInfo;
  if (!Target(url, &userInfo)) return Fail(TStreamError::Parameter, "неверный адрес камеры");
  const size_t colon = userInfo.find(':');
  user_ = PercentDecode(std::string_view(userInfo).substr(0, colon));
  password_ = colon == std::string::npos
                  ? std::string{}
                  : PercentDecode(std::string_view(userInfo).substr(colon + 1));

  TResponse describe;
  if (const TStreamError e = Describe(describe, intr); e != TStreamError::None) return e;
  std::optional<TSdpVideo> video = ParseSdpVideo(describe.body);
  if (!video) return Fail(TStreamError::NotSupported, "камера не описала видеопоток");
  if (video->codec != AV_CODEC_ID_H264 && video->codec != AV_CODEC_ID_HEVC)
    return Fail(TStreamError::NotSupported,
                "неподдерживаемый кодек (" +
                    (video->encoding.empty() ? "RTP " + std::to_string(video->payloadType)
                                             : Printable(video->encoding)) +
                    ")");
  if (video->clockRate <= 0) return Fail(TStreamError::NotSupported, kGarbage);
  clockRate_ = video->clockRate;
  std::string base(Header(describe.headers, "content-base"));
  if (base.empty()) base = Header(describe.headers, "content-location");
  if (base.empty()) base = requestUrl_;
  if (!video->sessionControl.empty() && video->sessionControl != "*")
    base = ResolveControlUrl(base, video->sessionControl);
  const std::string setupUrl = ResolveControlUrl(base, video->control);
  bool udp = transport.transport == TRtspTransport::Udp;
  std::optional<TResponse> setup;
  TChosen chosen = TChosen::Asked;
  for (;;) {
    std::string line = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (udp) {
      if (const TStreamError e = OpenUdpPorts(udpVideo_, transport); e != TStreamError::None) return e;
      line = UdpTransportLine(udpVideo_.port);
    }
    setup = Request("SETUP", setupUrl, line, intr);
    if (!setup) return TStreamError::Connect;
    bool refused = RefusesTcpTransport(setup->status);
    if (setup->status == 200) {
      chosen = ChosenTransport(Header(setup->headers, "transport"), udp ? udpVideo_.port : 0);
      refused = chosen == TChosen::Unusable;
      // Asked again in the session it opened, as a change of its transport.
      const std::string_view session = Header(setup->headers, "session");
      sessionId_ = pvs::base::Trim(session.substr(0, session.find(';')));
    }
    if (udp || transport.transport != TRtspTransport::Auto || !refused) break;
    udp = true;  // a camera that serves RTP over UDP only
  }
  if (setup->status != 200) return FailStatus("SETUP", *setup);
  if (chosen == TChosen::Unusable)
    return Fail(TStreamError::Connect, "камера выбрала транспорт, который не принимается (SETUP: " +
                                     Printable(Header(setup->headers, "transport")) + ")");
  if (chosen == TChosen::Tcp) {
    udp = false;  // asked for UDP, the camera sends on the RTSP connection: so be it
    udpVideo_.Close();
  }
  const std::string_view session = Header(setup->headers, "session");
  if (sessionId_.empty())
    return Fail(TStreamError::Connect, std::string(kGarbage) + " (SETUP: RTSP 200 без Session)");
  if (const size_t t = session.find("timeout="); t != std::string_view::npos) {
    const int timeout = std::atoi(std::string(session.substr(t + 8)).c_str());
    if (timeout >= 2) sessionTimeoutS_ = timeout;
  }
  const std::string_view answered = Header(setup->headers, "transport");
  rtpChannel_ = InterleavedChannel(answered, 0);
  if (udp) {
    rtpChannel_ = -1;  // nothing comes interleaved
    udpVideo_.cameraRtcp = ServerRtcpPort(answered);
  }
  depacketizer_ = std::make_unique<TRtpDepacketizer>(video->codec, video->payloadType);
  if (udp) {
    std::random_device random;
    ownSsrc_ = random();
    udpVideo_.reorder = std::make_unique<TRtpReorder>(
        [this](const uint8_t* rtp, size_t size) { TakeVideoRtp(rtp, size); });
    udpVideo_.receiver.emplace(ownSsrc_, "pellmar_video_server@" + host_, clockRate_);
  }
  if (!SetupAudio(describe.body, base, intr, transport)) return TStreamError::Connect;
  // The session URL for PLAY and keep-alives: the aggregate one.
  requestUrl_ = base;

  par_.reset(avcodec_parameters_alloc());
  if (!par_) return Fail(TStreamError::Stream, "нет памяти");
  par_->codec_type = AVMEDIA_TYPE_VIDEO;
  par_->codec_id = video->codec;
  if (!video->parameterSets.empty()) {
    const size_t n = video->parameterSets.size();
    par_->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par_->extradata == nullptr) return Fail(TStreamError::Stream, "нет памяти");
    std::memcpy(par_->extradata, video->parameterSets.data(), n);
    par_->extradata_size = static_cast<int>(n);
  }
  return TStreamError::None;
}

bool TRtspClient::Target(const std::string& url, std::string* userInfo) {
  char proto[16], authz[1024], host[256], path[2048];
  int port = -1;
  av_url_split(proto, sizeof proto, authz, sizeof authz, host, sizeof host, &port, path,
               sizeof path, url.c_str());
  if (!pvs::base::SameTextAZ(proto, "rtsp") || host[0] == '\0') return false;
  if (userInfo != nullptr) *userInfo = authz;
  host_ = host;
  port_ = port > 0 ? port : 554;
  requestUrl_ = "rtsp://" + Endpoint() + path;
  return true;
}

std::string TRtspClient::Endpoint() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

TStreamError TRtspClient::Describe(TResponse& describe, TInterrupt& intr) {
  for (int redirects = 0;; ++redirects) {
    if (const TStreamError e = Connect(intr); e != TStreamError::None) return e;
    std::string method = "OPTIONS";
    auto answer = Request(method, requestUrl_, {}, intr);
    if (!answer) return TStreamError::Connect;
    if (!IsRedirect(answer->status)) {
      // Some cameras answer OPTIONS without authentication only after DESCRIBE; only a
      // refused DESCRIBE counts.
      useGetParameter_ =
          answer->status == 200 &&
          Header(answer->headers, "public").find("GET_PARAMETER") != std::string_view::npos;
      method = "DESCRIBE";
      answer = Request(method, requestUrl_, "Accept: application/sdp\r\n", intr);
      if (!answer) return TStreamError::Connect;
      if (answer->status == 200) {
        describe = std::move(*answer);
        return TStreamError::None;
      }
      if (!IsRedirect(answer->status)) return FailStatus(method, *answer);
    }
    const std::string note = StatusNote(method, answer->status, answer->reason);
    if (redirects == kMaxRedirects)
      return Fail(TStreamError::Connect, "слишком много перенаправлений" + note);
    const std::string_view location = Header(answer->headers, "location");
    const std::string fromHost = host_;
    if (location.empty() || !Target(ResolveLocation(requestUrl_, location)))
      return Fail(TStreamError::Connect, "неверное перенаправление" + note);
    // The credentials are this camera's: another host never sees them.
    if (!pvs::base::SameTextAZ(host_, fromHost)) {
      user_.clear();
      password_.clear();
    }
    auth_ = TAuth::None;
  }
}

TStreamError TRtspClient::Play(TInterrupt& intr, int keyFrameWaitMs) {
  if (!fd_ || !depacketizer_) return Fail(TStreamError::Connect, "сеанс не открыт");
  auto play = Request("PLAY", requestUrl_, "Range: npt=0.000-\r\n", intr);
  if (!play) return TStreamError::Connect;
  if (play->status != 200) return FailStatus("PLAY", *play);
  playing_ = true;
  // After the answers: each of them would otherwise wait out a slice. Not set, reads only
  // cost more.
  if (audio_ && !udpVideo_.rtp)
    (void)setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVLOWAT, &kAudioLowWater, sizeof kAudioLowWater);
  // Up to the first key frame: what comes before it cannot be decoded or recorded anyway.
  // It may be a whole key-frame interval away, longer than any answer may take.
  keyWaitMs_ = keyFrameWaitMs > 0 ? keyFrameWaitMs : kKeyFrameWaitMs;
  keyDue_ = clock_() + std::chrono::milliseconds(keyWaitMs_);
  if (keyFrameWaitMs <= 0) return TStreamError::None;  // Read drops what comes before it
  intr.Arm(keyFrameWaitMs);
  TAccessUnit au;
  if (!NextPicture(au, intr)) return err_ == AVERROR_INVALIDDATA ? TStreamError::Stream : TStreamError::Connect;
  ready_.push_back(std::move(au));
  return TStreamError::None;
}

int TRtspClient::Read(AVPacket* pkt, TInterrupt& intr) {
  if (!playing_) {
    failure_ = "сеанс не запущен";
    return AVERROR(EINVAL);
  }
  TAccessUnit au;
  do {
    if (PopAudio(pkt)) return 0;
    if (!NextPicture(au, intr, audio_ != nullptr)) return err_;
  } while (au.data.empty());
  const int rc = av_new_packet(pkt, static_cast<int>(au.data.size()));
  if (rc < 0) {
    failure_ = "нет памяти";
    return rc;
  }
  std::memcpy(pkt->data, au.data.data(), au.data.size());
  if (!decodeTimes_)
    decodeTimes_.emplace(ReorderDepth(par_->codec_id, par_->extradata, par_->extradata_size),
                         clockRate_);
  pkt->pts = au.pts;
  pkt->dts = decodeTimes_->Next(au.pts, au.key);
  pkt->stream_index = 0;
  if (au.key) pkt->flags |= AV_PKT_FLAG_KEY;
  if (au.damaged) pkt->flags |= AV_PKT_FLAG_CORRUPT;
  return 0;
}

bool TRtspClient::NextPicture(TAccessUnit& au, TInterrupt& intr, bool orAudio) {
  const auto timedOut = [&] {
    return keyDue_ ? "нет ключевого кадра за " + Seconds(keyWaitMs_) + " с"
                   : "нет данных от камеры " + Seconds(intr.spanMs) + " с";
  };
  for (;;) {
    const TTime now = clock_();
    if (!KeepAlive(now, intr)) return false;
    ReportReception(now);
    if (keyDue_ && now >= *keyDue_) {
      err_ = AVERROR(ETIMEDOUT);
      failure_ = timedOut();
      return false;
    }
    if (!ready_.empty()) {
      au = std::move(ready_.front());
      ready_.pop_front();
      return true;
    }
    if (depacketizer_->Pop(au)) {
      if (!keyDue_) return true;
      if (!au.key) {
        // Pictures come, so the wait for data starts again; the key frame's has its own end.
        intr.Arm(intr.spanMs);
        continue;
      }
      keyDue_.reset();
      if (FinishPar(au)) return true;
      err_ = AVERROR_INVALIDDATA;
      failure_ = kGarbage;
      return false;
    }
    if (orAudio && audio_->Ready() && PlaceAudio()) {
      au.data.clear();
      return true;
    }
    if (TakeItem()) {
      if (answer_) TakeKeepAliveAnswer(intr);
      continue;
    }
    const TTime answerDue =
        keepAliveSent_ ? *keepAliveSent_ + std::chrono::seconds(sessionTimeoutS_) : TTime::max();
    if (err_ == 0 && Fill(intr, std::min(keyDue_.value_or(TTime::max()), answerDue))) continue;
    if (err_ == AVERROR(ETIMEDOUT)) {
      err_ = 0;  // a wait of our own ran out: the checks above say which
      continue;
    }
    NoteLinkFailure(intr, timedOut());
    return false;
  }
}

TStreamError TRtspClient::Connect(TInterrupt& intr) {
  fd_.Reset();
  inBegin_ = inEnd_ = 0;
  answer_.reset();
  err_ = 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 ||
      found == nullptr)
    return Fail(TStreamError::Connect, "адрес не найден (" + host_ + ")");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  int lastError = 0;  // of the last address tried
  for (addrinfo* a = found; a != nullptr && !intr.Stopped(); a = a->ai_next) {
    pvs::base::TUniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = errno;
      continue;
    }
    for (;;) {
      if (TInterrupt::Callback(&intr))
        return Fail(TStreamError::Connect,
                    intr.Stopped() ? std::string(kStopped) : "нет ответа (" + Endpoint() + ")");
      pollfd p{fd.Get(), POLLOUT, 0};
      const int n = poll(&p, 1, kSliceMs);
      if (n < 0 && errno != EINTR) {
        lastError = errno;
        break;
      }
      if (n <= 0) continue;
      socklen_t len = sizeof lastError;
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &lastError, &len);
      if (lastError != 0) break;
      // From here on the socket blocks, for at most one slice: a read then costs one call
      // instead of a poll and a read. Sends pass MSG_DONTWAIT.
      const timeval slice{0, suseconds_t{kSliceMs} * 1000};
      if (fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0 ||
          setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
        lastError = errno;
        break;
      }
      fd_ = std::move(fd);
      return TStreamError::None;
    }
  }
  if (intr.Stopped()) return Fail(TStreamError::Connect, kStopped);
  if (lastError == ECONNREFUSED)
    return Fail(TStreamError::Connect, "в соединении отказано (" + Endpoint() + ")");
  if (lastError == ETIMEDOUT) return Fail(TStreamError::Connect, "нет ответа (" + Endpoint() + ")");
  return Fail(TStreamError::Connect, "ошибка сети: " + ErrnoText(lastError) + " (" + Endpoint() + ")");
}

std::string TRtspClient::RequestText(const std::string& method, const std::string& uri,
                                     const std::string& extraHeaders) {
  std::string r = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                  "\r\nUser-Agent: pellmar_video_server\r\n";
  if (!sessionId_.empty()) r += "Session: " + sessionId_ + "\r\n";
  if (auth_ != TAuth::None) r += Authorization(method, uri);
  return r + extraHeaders + "\r\n";
}

std::optional<TRtspClient::TResponse> TRtspClient::Request(const std::string& method,
                                                           const std::string& uri,
                                                           const std::string& extraHeaders,
                                                           TInterrupt& intr) {
  const std::string timedOut = "камера не ответила на " + method;
  for (int attempt = 0;; ++attempt) {
    const std::string r = RequestText(method, uri, extraHeaders);
    const int cseq = cseq_;
    lastRequest_ = clock_();
    if (!Send(r, intr)) {
      NoteLinkFailure(intr, timedOut);
      return std::nullopt;
    }
    for (;;) {
      answer_.reset();
      while (!TakeItem()) {
        if (err_ != 0 || !Fill(intr)) {
          NoteLinkFailure(intr, timedOut);
          return std::nullopt;
        }
      }
      if (!answer_) continue;  // an interleaved packet
      const auto c = answer_->headers.find("cseq");
      if (c != answer_->headers.end() && std::atoi(c->second.c_str()) != cseq) continue;
      break;
    }
    TResponse response = std::move(*answer_);
    answer_.reset();
    // Asked for credentials: once more with them (or a fresh nonce), unless these were
    // already the ones asked for and refused, or there are none to give.
    if (response.status == 401 && attempt == 0 && HasCredentials() && LearnChallenge(response))
      continue;
    return response;
  }
}

bool TRtspClient::LearnChallenge(const TResponse& r) {
  const std::string_view all = Header(r.headers, "www-authenticate");
  std::string_view digest, basic;
  size_t pos = 0;
  while (pos <= all.size()) {
    const size_t end = std::min(all.find('\n', pos), all.size());
    const std::string_view line = all.substr(pos, end - pos);
    if (line.size() >= 6 && pvs::base::SameTextAZ(line.substr(0, 6), "digest")) digest = line;
    if (line.size() >= 5 && pvs::base::SameTextAZ(line.substr(0, 5), "basic")) basic = line;
    pos = end + 1;
  }
  const TAuth before = auth_;
  const std::string oldNonce = nonce_;
  if (!digest.empty()) {
    auth_ = TAuth::Digest;
    realm_ = ChallengeParam(digest.substr(6), "realm");
    nonce_ = ChallengeParam(digest.substr(6), "nonce");
    opaque_ = ChallengeParam(digest.substr(6), "opaque");
    algorithm_ = ChallengeParam(digest.substr(6), "algorithm");
    const std::string qop = Lower(ChallengeParam(digest.substr(6), "qop"));
    qopAuth_ = qop.find("auth") != std::string::npos;
    nonceCount_ = 0;
    if (!algorithm_.empty() && !pvs::base::SameTextAZ(algorithm_, "md5")) return false;
    const bool stale = Lower(ChallengeParam(digest.substr(6), "stale")) == "true";
    return before != TAuth::Digest || stale || nonce_ != oldNonce;
  }
  if (!basic.empty()) {
    auth_ = TAuth::Basic;
    return before != TAuth::Basic;
  }
  return false;
}

std::string TRtspClient::Authorization(const std::string& method, const std::string& uri) {
  if (auth_ == TAuth::Basic)
    return "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
  const std::string ha1 = Md5Hex(user_ + ":" + realm_ + ":" + password_);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  std::string h = "Authorization: Digest username=\"" + user_ + "\", realm=\"" + realm_ +
                  "\", nonce=\"" + nonce_ + "\", uri=\"" + uri + "\", ";
  if (qopAuth_) {
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", ++nonceCount_);
    std::random_device random;
    char cnonce[17];
    std::snprintf(cnonce, sizeof cnonce, "%08x%08x", random(), random());
    h += "qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\", response=\"" +
         Md5Hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2) + "\"";
  } else {
    h += "response=\"" + Md5Hex(ha1 + ":" + nonce_ + ":" + ha2) + "\"";
  }
  if (!opaque_.empty()) h += ", opaque=\"" + opaque_ + "\"";
  if (!algorithm_.empty()) h += ", algorithm=" + algorithm_;
  return h + "\r\n";
}

bool TRtspClient::Send(const std::string& text, TInterrupt& intr) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n =
        send(fd_.Get(), text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return false;
    }
    if (TInterrupt::Callback(&intr)) {
      err_ = AVERROR_EXIT;
      return false;
    }
    pollfd p{fd_.Get(), POLLOUT, 0};
    (void)poll(&p, 1, kSliceMs);
  }
  return true;
}

bool TRtspClient::SendNow(const std::string& text) {
  return send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(text.size());
}

bool TRtspClient::Fill(TInterrupt& intr, TTime due) {
  // Room for one more read: the unread rest moves to the front; the buffer grows only for
  // an item larger than what it holds (at most one answer's header and body).
  if (inBegin_ > 0) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (in_.size() < inEnd_ + kReadChunk) in_.resize(inEnd_ + kReadChunk);
  for (;;) {
    if (TInterrupt::Callback(&intr)) {
      err_ = AVERROR_EXIT;
      return false;
    }
    if (due != TTime::max() && clock_() >= due) {
      err_ = AVERROR(ETIMEDOUT);
      return false;
    }
    if (udpVideo_.rtp) {
      const int got = WaitUdp();
      if (got != 0) return got > 0;
      continue;
    }
    // Waits at most one slice (SO_RCVTIMEO), then the stop flags are looked at again.
    const ssize_t n = recv(fd_.Get(), in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      ++stats_.receiveCalls;
      return true;
    }
    if (n == 0) {
      err_ = AVERROR_EOF;
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return false;
    }
  }
}

bool TRtspClient::TakeItem() {
  const size_t avail = inEnd_ - inBegin_;
  if (avail == 0) return false;
  const uint8_t* p = in_.data() + inBegin_;
  if (p[0] == '$') {
    if (avail < 4) return false;
    const size_t len = (size_t{p[2]} << 8) | p[3];
    if (avail < 4 + len) return false;
    if (p[1] == rtpChannel_ && playing_) {
      ++stats_.rtpPackets;
      TakeVideoRtp(p + 4, len);
    } else if (playing_ && audio_) {
      TakeSideChannel(p[1], p + 4, len);
    }
    inBegin_ += 4 + len;
    return true;
  }
  return TakeMessage();
}

bool TRtspClient::TakeMessage() {
  const size_t avail = inEnd_ - inBegin_;
  const char* p = reinterpret_cast<const char*>(in_.data() + inBegin_);
  const std::string_view text(p, avail);
  // Anything that does not start like a message is skipped up to the next packet mark.
  if (!(text[0] >= 'A' && text[0] <= 'Z')) {
    const size_t mark = text.find('$');
    inBegin_ += mark == std::string_view::npos ? avail : mark;
    return mark != std::string_view::npos;
  }
  size_t headEnd = text.find("\r\n\r\n");
  size_t sep = 4;
  if (const size_t lf = text.find("\n\n"); lf != std::string_view::npos && lf < headEnd) {
    headEnd = lf;
    sep = 2;
  }
  if (headEnd == std::string_view::npos) {
    if (avail > kMaxHeaderBytes) err_ = AVERROR_INVALIDDATA;
    return false;
  }
  if (headEnd > kMaxHeaderBytes) {
    err_ = AVERROR_INVALIDDATA;
    return false;
  }
  TResponse r;
  const std::string_view head = text.substr(0, headEnd);
  size_t pos = head.find('\n');
  const std::string_view first = head.substr(0, pos);
  const bool isResponse = first.substr(0, 5) == "RTSP/";
  if (isResponse && first.size() >= 12) {
    r.status = std::atoi(std::string(first.substr(9, 3)).c_str());
    r.reason = Printable(first.substr(12));
  }
  while (pos != std::string_view::npos && pos < head.size()) {
    const size_t next = head.find('\n', pos + 1);
    std::string_view line =
        head.substr(pos + 1, next == std::string_view::npos ? head.npos : next - pos - 1);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(pvs::base::Trim(line.substr(0, colon)));
    std::string value = pvs::base::Trim(line.substr(colon + 1));
    auto [it, added] = r.headers.emplace(name, value);
    if (!added) it->second += "\n" + value;
  }
  size_t bodyLen = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const long long n = std::atoll(it->second.c_str());
    if (n < 0 || static_cast<unsigned long long>(n) > kMaxBodyBytes) {
      err_ = AVERROR_INVALIDDATA;  // refused by its announced size, never downloaded
      return false;
    }
    bodyLen = static_cast<size_t>(n);
  }
  if (avail < headEnd + sep + bodyLen) return false;
  r.body.assign(p + headEnd + sep, bodyLen);
  inBegin_ += headEnd + sep + bodyLen;
  // Requests of the camera (rare: ANNOUNCE, keep-alives of its own) are read and left.
  if (isResponse) answer_ = std::move(r);
  return true;
}

bool TRtspClient::KeepAlive(TTime now, TInterrupt& intr) {
  const auto timeout = std::chrono::seconds(sessionTimeoutS_);
  if (keepAliveSent_ && now - *keepAliveSent_ >= timeout) {
    err_ = AVERROR(ETIMEDOUT);
    failure_ = std::string("камера не ответила на ") + KeepAliveMethod();
    return false;
  }
  if (now - lastRequest_ < timeout / 2) return true;
  keepAliveRetried_ = false;
  if (SendKeepAlive(now, intr)) return true;
  NoteLinkFailure(intr, std::string("камера не ответила на ") + KeepAliveMethod());
  return false;
}

bool TRtspClient::SendKeepAlive(TTime now, TInterrupt& intr) {
  lastRequest_ = now;
  if (!keepAliveSent_) keepAliveSent_ = now;
  if (!Send(RequestText(KeepAliveMethod(), requestUrl_, {}), intr)) return false;
  ++stats_.keepAlives;
  return true;
}

// An answer between the packets is a keep-alive's: the camera is there. A refused one with a
// new challenge (a stale nonce) is sent again at once with fresh credentials, once a round.
void TRtspClient::TakeKeepAliveAnswer(TInterrupt& intr) {
  const TResponse r = std::move(*answer_);
  answer_.reset();
  if (r.status == 401 && !keepAliveRetried_ && HasCredentials() && LearnChallenge(r)) {
    keepAliveRetried_ = true;
    (void)SendKeepAlive(clock_(), intr);  // a failed send leaves err_ for the reader
    return;
  }
  keepAliveSent_.reset();
  // A refusal (a session the camera no longer knows) is why a stream that ends soon after
  // ended; a method it does not know is not.
  if (r.status >= 400 && r.status != 405 && r.status != 501)
    keepAliveRefusal_ = StatusNote(KeepAliveMethod(), r.status, r.reason);
  else
    keepAliveRefusal_.clear();
}

TStreamError TRtspClient::Fail(TStreamError error, std::string text) {
  failure_ = RedactUrlCredentials(std::move(text));
  return error;
}

TStreamError TRtspClient::FailStatus(const std::string& method, const TResponse& r) {
  const char* what = "камера отказала";
  switch (r.status) {
    case 401:
      what = "неверное имя пользователя или пароль";
      break;
    case 403:
      what = "доступ запрещён";
      break;
    case 404:
      what = "путь не найден";
      break;
    case 461:
      what = "камера отклонила транспорт";
      break;
    default:
      break;
  }
  return Fail(ErrorOfStatus(r.status), what + StatusNote(method, r.status, r.reason));
}

void TRtspClient::NoteLinkFailure(const TInterrupt& intr, const std::string& timedOut) {
  if (err_ == AVERROR_EOF || err_ == AVERROR(EPIPE) || err_ == AVERROR(ECONNRESET))
    failure_ = kClosed;
  else if (err_ == AVERROR_INVALIDDATA)
    failure_ = kGarbage;
  else if (err_ == AVERROR_EXIT || err_ == AVERROR(ETIMEDOUT))
    failure_ = intr.Stopped() ? kStopped : timedOut;
  else
    failure_ = "ошибка сети: " + ErrnoText(AVUNERROR(err_)) + " (" + Endpoint() + ")";
  failure_ += keepAliveRefusal_;
}

// Picture size and format from the first key frame and the parameter sets, by FFmpeg's
// parser (it reads the sequence parameter set); the parameter sets also come from the key
// frame when the SDP had none.
bool TRtspClient::FinishPar(const TAccessUnit& key) {
  if (par_->extradata_size == 0) {
    std::vector<uint8_t> sets =
        AnnexBParameterSets(key.data.data(), key.data.size(), par_->codec_id);
    if (!sets.empty()) {
      par_->extradata =
          static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par_->extradata == nullptr) return false;
      std::memcpy(par_->extradata, sets.data(), sets.size());
      par_->extradata_size = static_cast<int>(sets.size());
    }
  }
  AVCodecParserContext* parser = av_parser_init(par_->codec_id);
  const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  bool ok = false;
  if (parser != nullptr && ctx != nullptr && avcodec_parameters_to_context(ctx, par_.get()) >= 0) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::vector<uint8_t> whole(par_->extradata, par_->extradata + par_->extradata_size);
    whole.insert(whole.end(), key.data.begin(), key.data.end());
    whole.resize(whole.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* out = nullptr;
    int outSize = 0;
    (void)av_parser_parse2(parser, ctx, &out, &outSize, whole.data(),
                           static_cast<int>(whole.size() - AV_INPUT_BUFFER_PADDING_SIZE),
                           AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (parser->width > 0 && parser->height > 0) {
      par_->width = parser->width;
      par_->height = parser->height;
      par_->format = parser->format;
      ok = true;
    }
  }
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return ok;
}

bool TRtspClient::SetupAudio(std::string_view sdp, const std::string& base, TInterrupt& intr,
                             const TRtspTransportSettings& transport) {
  const std::optional<TSdpAudio> audio = ParseSdpAudio(sdp);
  if (!audio) return true;
  const bool g711 = audio->codec == AV_CODEC_ID_PCM_ALAW || audio->codec == AV_CODEC_ID_PCM_MULAW;
  if (audio->codec == AV_CODEC_ID_NONE || (g711 && audio->channels != 1)) {
    NoteAudio("неподдерживаемый кодек (" +
              (audio->encoding.empty() ? "RTP " + std::to_string(audio->payloadType)
                                       : Printable(audio->encoding)) +
              (audio->channels != 1 ? "/" + std::to_string(audio->channels) : "") + ")");
    return true;
  }
  // Beside the video: on the RTSP connection, or over UDP to a port pair of its own.
  const bool udp = udpVideo_.rtp.Valid();
  const int wanted = rtpChannel_ + 2;
  std::string line = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(wanted) + "-" +
                     std::to_string(wanted + 1) + "\r\n";
  if (udp) {
    if (OpenUdpPorts(udpAudio_, transport) != TStreamError::None) {
      NoteAudio(failure_);
      failure_.clear();  // the session goes on without sound
      return true;
    }
    line = UdpTransportLine(udpAudio_.port);
  }
  auto setup = Request("SETUP", ResolveControlUrl(base, audio->control), line, intr);
  if (!setup) return false;
  if (setup->status != 200) {
    udpAudio_.Close();
    NoteAudio("камера отказала" + StatusNote("SETUP", setup->status, setup->reason));
    return true;
  }
  const std::string_view answered = Header(setup->headers, "transport");
  // Sound on the RTSP connection beside pictures over UDP is not taken either.
  if (ChosenTransport(answered, udpAudio_.port) != TChosen::Asked) {
    udpAudio_.Close();
    NoteAudio("камера выбрала транспорт, который не принимается (SETUP: " + Printable(answered) +
              ")");
    return true;
  }
  const int channel = udp ? -1 : InterleavedChannel(answered, wanted);
  if (!udp && (channel == rtpChannel_ || channel == rtpChannel_ + 1)) {
    NoteAudio("камера дала звуку канал видео");
    return true;
  }
  TAvCodecPar par(avcodec_parameters_alloc());
  if (!par) return true;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = audio->codec;
  par->sample_rate = audio->clockRate;
  av_channel_layout_default(&par->ch_layout, audio->channels);
  if (audio->codec == AV_CODEC_ID_AAC) {
    par->frame_size = 1024;
    par->extradata =
        static_cast<uint8_t*>(av_mallocz(audio->config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return true;
    std::memcpy(par->extradata, audio->config.data(), audio->config.size());
    par->extradata_size = static_cast<int>(audio->config.size());
  }
  audioChannel_ = channel;
  audioPar_ = std::move(par);
  audio_ = std::make_unique<TRtpAudioDepacketizer>(*audio);
  audioClock_.emplace(clockRate_, audio->clockRate);
  if (udp) {
    udpAudio_.cameraRtcp = ServerRtcpPort(answered);
    udpAudio_.reorder = std::make_unique<TRtpReorder>(
        [this](const uint8_t* rtp, size_t size) { TakeAudioRtp(rtp, size); });
    udpAudio_.receiver.emplace(ownSsrc_, "pellmar_video_server@" + host_, audio->clockRate);
  }
  return true;
}

void TRtspClient::NoteAudio(const std::string& text) {
  audioNote_ = "звук не записывается: " + text;
  LogCameraLine(requestUrl_, audioNote_);
}

void TRtspClient::TakeVideoRtp(const uint8_t* p, size_t size) {
  depacketizer_->Push(p, size);
  if (audioClock_ && !videoOriginNoted_) {
    if (const auto origin = depacketizer_->RtpTimeOrigin()) {
      audioClock_->VideoOrigin(*origin, NowUs());
      videoOriginNoted_ = true;
    }
  }
}

void TRtspClient::TakeAudioRtp(const uint8_t* p, size_t size) {
  audio_->Push(p, size);
  if (!audioOriginNoted_) {
    if (const auto origin = audio_->RtpTimeOrigin()) {
      audioOriginUs_ = NowUs();
      audioClock_->AudioOrigin(*origin, audioOriginUs_);
      audioOriginNoted_ = true;
    }
  }
}

void TRtspClient::TakeSenderReport(bool audio, const uint8_t* p, size_t size) {
  uint64_t ntp = 0;
  uint32_t rtpTime = 0;
  if (!audioClock_ || !ParseSenderReport(p, size, ntp, rtpTime)) return;
  if (audio)
    audioClock_->AudioReport(ntp, rtpTime);
  else
    audioClock_->VideoReport(ntp, rtpTime);
}

void TRtspClient::TakeSideChannel(int channel, const uint8_t* p, size_t size) {
  if (channel == audioChannel_)
    TakeAudioRtp(p, size);
  else if (channel == rtpChannel_ + 1 || channel == audioChannel_ + 1)
    TakeSenderReport(channel == audioChannel_ + 1, p, size);
}

// One placement for the whole session: a second one would move the sound against the pictures
// in the middle of a file. The sender reports' when both come within kAudioReportWaitMs of the
// audio's first packet (the frames wait for them), else the arrival times'.
bool TRtspClient::PlaceAudio() {
  if (audioOffset_) return true;
  const std::optional<int64_t> offset = audioClock_->Offset();
  if (!offset) {
    TAudioFrame frame;
    while (audio_->Pop(frame)) {
    }  // no time line of the pictures yet to place them on
    return false;
  }
  if (!audioClock_->FromReports() && NowUs() - audioOriginUs_ < int64_t{kAudioReportWaitMs} * 1000)
    return false;
  audioOffset_ = offset;
  return true;
}

bool TRtspClient::PopAudio(AVPacket* pkt) {
  if (!audio_ || !PlaceAudio()) return false;
  TAudioFrame frame;
  while (audio_->Pop(frame)) {
    if (frame.data.empty()) continue;
    if (av_new_packet(pkt, static_cast<int>(frame.data.size())) < 0) return false;
    std::memcpy(pkt->data, frame.data.data(), frame.data.size());
    pkt->pts = pkt->dts = frame.pts + *audioOffset_;
    pkt->stream_index = 1;
    pkt->flags |= AV_PKT_FLAG_KEY;
    return true;
  }
  return false;
}

int64_t TRtspClient::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count();
}

TStreamError TRtspClient::OpenUdpPorts(TUdpStream& stream, const TRtspTransportSettings& transport) {
  if (stream.rtp) return TStreamError::None;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  socklen_t peerLen = sizeof camera_;
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&camera_), &peerLen) != 0)
    return Fail(TStreamError::Connect, "ошибка сети: " + ErrnoText(errno) + " (" + Endpoint() + ")");
  const auto setPort = [&](uint16_t port) {
    if (local.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(port);
  };
  const auto bindTo = [&](uint16_t port) {
    pvs::base::TUniqueFd fd(
        socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    setPort(port);
    if (!fd || bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), len) != 0) fd.Reset();
    return fd;
  };
  // Pairs from a random one on, so that cameras opened at once rarely try the same one.
  const uint32_t first = transport.udpPortFirst + transport.udpPortFirst % 2u;
  const uint32_t pairs =
      transport.udpPortLast >= first + 1 ? (uint32_t{transport.udpPortLast} - first + 1) / 2 : 0;
  std::random_device random;
  const uint32_t start = pairs > 0 ? random() % pairs : 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    const auto port = static_cast<uint16_t>(first + 2 * ((start + i) % pairs));
    pvs::base::TUniqueFd rtp = bindTo(port);
    if (!rtp) continue;
    pvs::base::TUniqueFd rtcp = bindTo(static_cast<uint16_t>(port + 1));
    if (!rtcp) continue;
    (void)setsockopt(rtp.Get(), SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer,
                     sizeof kUdpReceiveBuffer);
    stream.rtp = std::move(rtp);
    stream.rtcp = std::move(rtcp);
    stream.port = port;
    datagrams_.resize(kDatagramBytes * kDatagramBatch);
    return TStreamError::None;
  }
  return Fail(TStreamError::Connect, "нет свободных портов UDP " +
                                   std::to_string(transport.udpPortFirst) + "-" +
                                   std::to_string(transport.udpPortLast));
}

void TRtspClient::ReportReception(TTime now) {
  for (TUdpStream* stream : {&udpVideo_, &udpAudio_}) {
    if (!stream->receiver || stream->cameraRtcp == 0 || now < stream->nextReport) continue;
    const std::vector<uint8_t> report = stream->receiver->Report(now);
    if (report.empty()) continue;  // nothing received yet
    sockaddr_storage to = camera_;
    if (to.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(stream->cameraRtcp);
    else
      reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(stream->cameraRtcp);
    if (sendto(stream->rtcp.Get(), report.data(), report.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++stats_.rtcpReports;
    stream->nextReport = now + std::chrono::milliseconds(kRtcpIntervalMs);
  }
}

int TRtspClient::WaitUdp() {
  TTime now = clock_();
  // Packets held back for a missing one wait no longer than the reorder window. (Before
  // SETUP's answer there is no stream yet to put in order.)
  std::optional<TTime> due;
  for (TUdpStream* stream : {&udpVideo_, &udpAudio_}) {
    const std::optional<TTime> its = stream->reorder ? stream->reorder->Due() : std::nullopt;
    if (its && now >= *its) {
      stream->reorder->Expire(now);
      return 1;
    }
    if (its && (!due || *its < *due)) due = its;
  }
  int waitMs = kSliceMs;
  if (due)
    waitMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count() + 1, 1,
        kSliceMs));
  // Descriptors of a stream without UDP are -1, which poll passes over.
  pollfd p[5] = {{fd_.Get(), POLLIN, 0},
                 {udpVideo_.rtp.Get(), POLLIN, 0},
                 {udpVideo_.rtcp.Get(), POLLIN, 0},
                 {udpAudio_.rtp.Get(), POLLIN, 0},
                 {udpAudio_.rtcp.Get(), POLLIN, 0}};
  const int n = poll(p, 5, waitMs);
  if (n < 0 && errno != EINTR) {
    err_ = AVERROR(errno);
    return -1;
  }
  if (n <= 0) return 0;
  now = clock_();
  if (p[1].revents != 0) ReadRtp(udpVideo_, now);
  if (p[2].revents != 0) ReadRtcp(udpVideo_, false, now);
  if (p[3].revents != 0) ReadRtp(udpAudio_, now);
  if (p[4].revents != 0) ReadRtcp(udpAudio_, true, now);
  if (p[0].revents != 0) {
    const ssize_t got = recv(fd_.Get(), in_.data() + inEnd_, in_.size() - inEnd_, MSG_DONTWAIT);
    if (got > 0) {
      inEnd_ += static_cast<size_t>(got);
      ++stats_.receiveCalls;
    } else if (got == 0) {
      err_ = AVERROR_EOF;
      return -1;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err_ = AVERROR(errno);
      return -1;
    }
  }
  return 1;
}

bool TRtspClient::FromCamera(const sockaddr_storage& from) const {
  if (from.ss_family != camera_.ss_family) return false;
  if (from.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(camera_).sin6_addr,
                       sizeof(in6_addr)) == 0;
  return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(camera_).sin_addr.s_addr;
}

void TRtspClient::ReadRtp(TUdpStream& stream, TTime now) {
  mmsghdr msgs[kDatagramBatch];
  iovec iov[kDatagramBatch];
  sockaddr_storage from[kDatagramBatch];
  for (;;) {
    for (unsigned i = 0; i < kDatagramBatch; ++i) {
      iov[i] = {datagrams_.data() + i * kDatagramBytes, kDatagramBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = recvmmsg(stream.rtp.Get(), msgs, kDatagramBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    ++stats_.receiveCalls;
    for (int i = 0; i < n; ++i) {
      const uint8_t* data = datagrams_.data() + static_cast<size_t>(i) * kDatagramBytes;
      if (!FromCamera(from[i]) || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++stats_.foreignPackets;
        continue;
      }
      if (!stream.reorder) continue;
      ++stats_.rtpPackets;
      stream.receiver->OnRtp(data, msgs[i].msg_len, now);
      stream.reorder->Push(data, msgs[i].msg_len, now);
    }
    if (n < static_cast<int>(kDatagramBatch)) return;
  }
}

void TRtspClient::ReadRtcp(TUdpStream& stream, bool audio, TTime now) {
  uint8_t buf[2048];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(stream.rtcp.Get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (!stream.receiver || !FromCamera(from)) continue;
    stream.receiver->OnRtcp(buf, static_cast<size_t>(n), now);
    TakeSenderReport(audio, buf, static_cast<size_t>(n));
  }
}
