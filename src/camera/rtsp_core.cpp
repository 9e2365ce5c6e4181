/*
 * Drives an RTSP conversation as a state machine with no socket of its own: the caller looks at
 * need_, does what it asks (connect, bind UDP ports, send the outgoing text, feed received bytes)
 * and reports back. Start leads through OPTIONS, DESCRIBE, the video's SETUP and an optional audio
 * SETUP to Ready, and Play then leads to Playing. Received bytes enter through Take, which splits
 * off interleaved packets for the caller and passes answers to OnAnswer, where step_ picks the
 * handler that sends the next request or fails. While playing, Tick must be called regularly to
 * send keep-alives and notice when their answers stop. One 401 per request is retried with
 * credentials, and a failure leaves need_ at Failed with a text that has its URL credentials
 * redacted.
 */
#include "camera/rtsp_core.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "camera/stream_address.h"

namespace {

constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kMaxBodyBytes = 1u << 20;
constexpr size_t kMaxPhraseChars = 64;  // of a camera's text quoted in a failure

const char kGarbage[] = "неверные данные от камеры";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = pvs::base::AsciiLower(c);
  return out;
}

// Credentials come percent-encoded in the stream URL.
std::string PercentDecode(std::string_view s) {
  // Only a '%' followed by two hex digits is decoded: "%41" gives 4 * 16 + 1 = 65, 'A'. A cut or
  // malformed escape such as "%4" at the end or "%zz" stays as written, so a password with a bare
  // '%' still works.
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

// The hex is lower case because Authorization hashes these digits again as text, and upper case
// would give another response.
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
  // AV_BASE64_SIZE counts the terminating zero as well, so the string is cut back to the encoded
  // text afterwards; otherwise a zero byte would land inside the Authorization header.
  std::string out(AV_BASE64_SIZE(text.size()), '\0');
  av_base64_encode(out.data(), static_cast<int>(out.size()),
                   reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Value of name=value or name="value" in an authentication challenge; "" when absent.
std::string ChallengeParam(std::string_view challenge, std::string_view name) {
  // Walks the name=value pairs from left to right, stepping over whole quoted values, so a comma
  // or '=' inside quotes does not start a new pair. For realm="a, b", nonce="c" the first value is
  // taken up to its closing quote, and the search for nonce goes on at the comma behind it. Keys
  // are lowered before the comparison, so `name` must be given in lower case.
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
      // A missing closing quote takes the rest of the challenge as the value and ends the walk.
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
  // Works byte by byte, so a multi-byte UTF-8 character turns into one '?' for each of its bytes.
  text = pvs::base::TrimView(text);
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMaxPhraseChars; ++i)
    out += text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
  if (text.size() > kMaxPhraseChars) out += "...";
  return out;
}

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

// Only the coarse kind of the failure; the status itself reaches the operator through StatusNote.
// Statuses not listed here, 461 among them, count as connection failures.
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

// Names must be given in lower case, as TakeMessage stores them. The result is a view into the
// map, so it must not outlive the response; an absent header reads as empty.
std::string_view Header(const std::map<std::string, std::string>& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view{it->second};
}

// The RTP channel of a SETUP answer's Transport ("...;interleaved=2-3"); fallback without one.
int InterleavedChannel(std::string_view transport, int fallback) {
  // 12 is the length of "interleaved=", and atoi stops at the dash, so "interleaved=2-3" yields 2.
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
  // The dash belongs to this port pair only if it directly follows the digits of the first port.
  // In "server_port=6970;client_port=5000-5001" the first dash is the client pair's, so the RTCP
  // port is taken as 6970 + 1 = 6971.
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

std::string TcpTransportLine(int channel) {
  return "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
         std::to_string(channel + 1) + "\r\n";
}

// What a SETUP answer's Transport says the camera will do, against what was asked: RTP on
// the RTSP connection (asked for TCP), or over UDP to clientPort (0: asked for TCP).
enum class TChosen { Asked, Tcp, Unusable };
// Tells whether the session can go on with what the camera answered. Asked for UDP on port 5000,
// "client_port=5000-5001" is Asked, "interleaved=0-1" is Tcp, and "client_port=6000-6001" is
// Unusable.
TChosen ChosenTransport(std::string_view answered, uint16_t clientPort) {
  if (answered.empty()) return TChosen::Asked;  // said nothing: what was asked
  const std::string t = Lower(answered);
  if (t.find("/tcp") != std::string::npos || t.find("interleaved=") != std::string::npos)
    return clientPort == 0 ? TChosen::Asked : TChosen::Tcp;
  // Here the answer names no TCP, so a client that asked for TCP (clientPort 0) was given
  // something else. Multicast is turned down because the ports bound are for unicast.
  if (clientPort == 0 || t.find("multicast") != std::string::npos) return TChosen::Unusable;
  const size_t at = t.find("client_port=");
  if (at != std::string::npos && std::atoi(t.c_str() + at + 12) != clientPort)
    return TChosen::Unusable;  // ports nobody here listens on
  return TChosen::Asked;
}

}  // namespace

// The statuses of a SETUP that count as a refusal of the transport and not of the stream. 403 is
// among them, so in auto mode it leads to a try over UDP first; it becomes a password failure only
// if that is refused too or the mode is fixed.
bool RefusesTcpTransport(int status) {
  return status == 461 || status == 400 || status == 403 || status == 501;
}

// The random numbers go into the client nonce of Digest authentication. Without a generator from
// the caller each thread uses its own random_device.
TRtspCore::TRtspCore(TRandom random) : random_(std::move(random)) {
  if (!random_)
    random_ = [] {
      static thread_local std::random_device device;
      return static_cast<uint32_t>(device());
    };
}

// Only takes the URL apart; nothing is sent until the caller has connected and calls Connected.
void TRtspCore::Start(const std::string& url, const TRtspTransportSettings& transport) {
  transport_ = transport;
  std::string userInfo;
  if (!Target(url, &userInfo)) return Fail(TStreamError::Parameter, "неверный адрес камеры");
  // Split before decoding, and at the first colon, so an encoded colon stays part of the name:
  // "a%3Ab:c:d" gives the user "a:b" and the password "c:d".
  const size_t colon = userInfo.find(':');
  user_ = PercentDecode(std::string_view(userInfo).substr(0, colon));
  password_ = colon == std::string::npos
                  ? std::string{}
                  : PercentDecode(std::string_view(userInfo).substr(colon + 1));
  need_ = TNeed::Connect;
}

// Sets host, port and request URL together, and leaves them alone when the URL is not rtsp or has
// no host. The request URL is built again from its parts without the user info, so credentials are
// not sent in request lines. Redirect passes no userInfo, which means credentials inside a
// Location are ignored.
bool TRtspCore::Target(const std::string& url, std::string* userInfo) {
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

std::string TRtspCore::Endpoint() const {
  // A colon in the host marks an IPv6 address, which needs its brackets back to keep the port
  // apart: "::1" with 554 becomes "[::1]:554".
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TRtspCore::Connected(TTime now) {
  if (need_ != TNeed::Connect) return;
  // Text still waiting was meant for the previous connection and must not reach the new one.
  outgoing_.clear();
  Request(TStep::Options, "OPTIONS", requestUrl_, {}, now);
}

// Hands the text over and empties the buffer, so the caller owns the sending and must keep
// whatever it could not send yet.
std::string TRtspCore::TakeOutgoing() { return std::exchange(outgoing_, {}); }

std::string TRtspCore::TeardownText() {
  // Without a session there is nothing to tear down and the text is empty. It is returned to the
  // caller, not queued in outgoing_, and no answer is awaited.
  return sessionId_.empty() ? std::string() : RequestText("TEARDOWN", requestUrl_, {});
}

std::optional<TRtspCore::TTime> TRtspCore::AnswerDue() const {
  if (!keepAliveSent_) return std::nullopt;
  // Counted from the oldest keep-alive still unanswered, because SendKeepAlive leaves
  // keepAliveSent_ alone while it is set.
  return *keepAliveSent_ + std::chrono::seconds(sessionTimeoutS_);
}

// Each call uses up a CSeq and, with Digest and qop, a nonce count, so a request sent again must
// be built again and not copied. Every line in extraHeaders has to end with its own line break,
// since the last one added here closes the header.
std::string TRtspCore::RequestText(const std::string& method, const std::string& uri,
                                   const std::string& extraHeaders) {
  std::string r = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                  "\r\nUser-Agent: pellmar_video_server\r\n";
  if (!sessionId_.empty()) r += "Session: " + sessionId_ + "\r\n";
  if (auth_ != TAuth::None) r += Authorization(method, uri);
  return r + extraHeaders + "\r\n";
}

void TRtspCore::Request(TStep step, const std::string& method, const std::string& uri,
                        const std::string& extraHeaders, TTime now) {
  step_ = step;
  need_ = TNeed::Answer;
  // Method, URI and headers are kept so that OnAnswer can build the same request again once the
  // camera has asked for credentials.
  awaited_ = method;
  awaitedUri_ = uri;
  awaitedHeaders_ = extraHeaders;
  retried_ = false;
  outgoing_ += RequestText(method, uri, extraHeaders);
  // Read after RequestText, which has just advanced cseq_; taken earlier, it would name the
  // previous request and the answer would be passed over.
  awaitedCseq_ = cseq_;
  lastRequest_ = now;
}

// Looks at one item at the head of the buffer and reports in `used` how many bytes the caller
// should drop. An item returned untouched means that more bytes are needed, and the same head must
// be offered again with them.
TRtspCore::TItem TRtspCore::Take(const uint8_t* data, size_t size, TTime now) {
  TItem item;
  if (size == 0 || need_ == TNeed::Failed) return item;
  if (data[0] == '$') {
    if (size < 4) return item;
    // The length is 16 bits, high byte first, and does not count the 4-byte mark: 0x05 0x78 means
    // 1400 bytes of packet and 1404 used.
    const size_t len = (size_t{data[2]} << 8) | data[3];
    if (size < 4 + len) return item;
    item.kind = TItem::TKind::Packet;
    item.used = 4 + len;
    item.channel = data[1];
    // Points into the caller's buffer without a copy, so the packet must be used before those
    // bytes are moved or overwritten.
    item.data = data + 4;
    item.size = len;
    return item;
  }
  return TakeMessage(reinterpret_cast<const char*>(data), size, now);
}

TRtspCore::TItem TRtspCore::TakeMessage(const char* p, size_t avail, TTime now) {
  TItem item;
  const std::string_view text(p, avail);
  // Anything that does not start like a message is skipped up to the next packet mark.
  if (!(text[0] >= 'A' && text[0] <= 'Z')) {
    const size_t mark = text.find('$');
    // The first byte is known not to be '$', so at least one byte is dropped and the stream moves
    // on. The skipped bytes are reported as a message, which leaves the caller nothing to handle.
    item.used = mark == std::string_view::npos ? avail : mark;
    item.kind = TItem::TKind::Message;
    return item;
  }
  // Headers closed by bare line feeds are accepted too. Whichever blank line comes first ends the
  // header, so a "\n\n" inside the body does not win over an earlier "\r\n\r\n".
  size_t headEnd = text.find("\r\n\r\n");
  size_t sep = 4;
  if (const size_t lf = text.find("\n\n"); lf != std::string_view::npos && lf < headEnd) {
    headEnd = lf;
    sep = 2;
  }
  // Checked both before and after the end of the header is found: the first stops a header that
  // never ends from filling the buffer, the second catches a long one that arrived at once.
  if ((headEnd == std::string_view::npos && avail > kMaxHeaderBytes) ||
      (headEnd != std::string_view::npos && headEnd > kMaxHeaderBytes)) {
    item.kind = TItem::TKind::Garbage;
    Fail(TStreamError::Connect, kGarbage);
    return item;
  }
  if (headEnd == std::string_view::npos) return item;
  TResponse r;
  const std::string_view head = text.substr(0, headEnd);
  size_t pos = head.find('\n');
  const std::string_view first = head.substr(0, pos);
  const bool isResponse = first.substr(0, 5) == "RTSP/";
  if (isResponse && first.size() >= 12) {
    // Fixed columns: in "RTSP/1.0 404 Not Found" the status is at 9 to 11 and the reason starts at
    // 12.
    r.status = std::atoi(std::string(first.substr(9, 3)).c_str());
    r.reason = Printable(first.substr(12));
  }
  while (pos != std::string_view::npos && pos < head.size()) {
    // pos stands on the line feed before the line being read, which also passes over the status
    // line. Lines without a colon are ignored.
    const size_t next = head.find('\n', pos + 1);
    std::string_view line =
        head.substr(pos + 1, next == std::string_view::npos ? head.npos : next - pos - 1);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(pvs::base::Trim(line.substr(0, colon)));
    std::string value = pvs::base::Trim(line.substr(colon + 1));
    auto [it, added] = r.headers.emplace(name, value);
    // Repeated headers are joined with a line feed, which cannot occur inside a line.
    // LearnChallenge relies on this to tell a Digest and a Basic challenge apart.
    if (!added) it->second += "\n" + value;
  }
  size_t bodyLen = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const long long n = std::atoll(it->second.c_str());
    if (n < 0 || static_cast<unsigned long long>(n) > kMaxBodyBytes) {
      item.kind = TItem::TKind::Garbage;  // refused by its announced size, never downloaded
      Fail(TStreamError::Connect, kGarbage);
      return item;
    }
    bodyLen = static_cast<size_t>(n);
  }
  // Until the whole body is here nothing is consumed, and the header is read again on the next
  // call.
  if (avail < headEnd + sep + bodyLen) return item;
  r.body.assign(p + headEnd + sep, bodyLen);
  item.kind = TItem::TKind::Message;
  item.used = headEnd + sep + bodyLen;
  // Requests of the camera (rare: ANNOUNCE, keep-alives of its own) are read and left.
  if (isResponse) OnAnswer(std::move(r), now);
  return item;
}

void TRtspCore::OnAnswer(TResponse r, TTime now) {
  // While playing, any answer counts as a keep-alive's, whatever its CSeq.
  if (step_ == TStep::Playing) return OnKeepAliveAnswer(r, now);
  if (need_ != TNeed::Answer) return;  // nothing asked: left
  // An answer to an earlier request (one sent again with credentials) is passed over.
  const auto c = r.headers.find("cseq");
  // An answer without a CSeq is accepted as the awaited one.
  if (c != r.headers.end() && std::atoi(c->second.c_str()) != awaitedCseq_) return;
  // Asked for credentials: once more with them (or a fresh nonce), unless these were
  // already the ones asked for and refused, or there are none to give.
  if (r.status == 401 && !retried_ && HasCredentials() && LearnChallenge(r)) {
    // step_ and need_ stay as they are, so the answer to the repeated request goes to the same
    // handler. Only the awaited CSeq moves on, and retried_ keeps a second 401 from starting a
    // loop.
    outgoing_ += RequestText(awaited_, awaitedUri_, awaitedHeaders_);
    awaitedCseq_ = cseq_;
    lastRequest_ = now;
    retried_ = true;
    return;
  }
  awaited_.clear();
  switch (step_) {
    case TStep::Options:
    case TStep::Describe:
      return OnDescribeStep(r, now);
    case TStep::Setup:
      return OnVideoSetup(r, now);
    case TStep::AudioSetup:
      return OnAudioSetup(r);
    case TStep::Play:
      if (r.status != 200) return FailStatus("PLAY", r);
      step_ = TStep::Playing;
      need_ = TNeed::Playing;
      return;
    default:
      return;
  }
}

void TRtspCore::OnDescribeStep(const TResponse& r, TTime now) {
  if (IsRedirect(r.status)) return Redirect(r);
  if (step_ == TStep::Options) {
    // Some cameras answer OPTIONS without authentication only after DESCRIBE; only a
    // refused DESCRIBE counts.
    useGetParameter_ = r.status == 200 &&
                       Header(r.headers, "public").find("GET_PARAMETER") != std::string_view::npos;
    // Sent whatever status OPTIONS was answered with, redirects aside; a refusal there only costs
    // the use of GET_PARAMETER.
    return Request(TStep::Describe, "DESCRIBE", requestUrl_, "Accept: application/sdp\r\n", now);
  }
  if (r.status != 200) return FailStatus("DESCRIBE", r);
  OnDescribed(r, now);
}

void TRtspCore::Redirect(const TResponse& r) {
  const std::string note =
      StatusNote(step_ == TStep::Options ? "OPTIONS" : "DESCRIBE", r.status, r.reason);
  // One count covers redirects of OPTIONS and DESCRIBE together, so two cameras pointing at each
  // other come to an end.
  if (redirects_ == kMaxRedirects)
    return Fail(TStreamError::Connect, "слишком много перенаправлений" + note);
  ++redirects_;
  const std::string_view location = Header(r.headers, "location");
  // Copied now because Target overwrites host_ before the comparison below.
  const std::string fromHost = host_;
  if (location.empty() || !Target(ResolveLocation(requestUrl_, location)))
    return Fail(TStreamError::Connect, "неверное перенаправление" + note);
  // The credentials are this camera's: another host never sees them.
  if (!pvs::base::SameTextAZ(host_, fromHost)) {
    user_.clear();
    password_.clear();
  }
  // The realm and nonce belong to the server left behind. The new one gets a first request without
  // an Authorization header and has to send its own challenge.
  auth_ = TAuth::None;
  need_ = TNeed::Connect;
  step_ = TStep::Idle;
}

void TRtspCore::OnDescribed(const TResponse& r, TTime now) {
  std::optional<TSdpVideo> video = ParseSdpVideo(r.body);
  if (!video) return Fail(TStreamError::NotSupported, "камера не описала видеопоток");
  if (video->codec != AV_CODEC_ID_H264 && video->codec != AV_CODEC_ID_HEVC)
    return Fail(TStreamError::NotSupported,
                "неподдерживаемый кодек (" +
                    (video->encoding.empty() ? "RTP " + std::to_string(video->payloadType)
                                             : Printable(video->encoding)) +
                    ")");
  if (video->clockRate <= 0) return Fail(TStreamError::NotSupported, kGarbage);
  setup_.video = std::move(*video);
  // Kept for the audio, which is looked up only after the video's SETUP has succeeded.
  describeBody_ = r.body;
  // The base for relative control URLs is Content-Base, else Content-Location, else the URL asked
  // for. A session-level control then replaces it, except "*", which stands for the base itself.
  std::string base(Header(r.headers, "content-base"));
  if (base.empty()) base = Header(r.headers, "content-location");
  if (base.empty()) base = requestUrl_;
  if (!setup_.video.sessionControl.empty() && setup_.video.sessionControl != "*")
    base = ResolveControlUrl(base, setup_.video.sessionControl);
  base_ = base;
  setupUrl_ = ResolveControlUrl(base_, setup_.video.control);
  // Auto starts with TCP like the fixed TCP mode; OnVideoSetup switches to UDP on a refusal.
  udp_ = transport_.transport == TRtspTransport::Udp;
  SetupVideo(now);
}

void TRtspCore::SetupVideo(TTime now) {
  // Over UDP this runs twice: first without a port, to ask the caller for a pair, then from
  // UdpPortsBound with the port to name in the request.
  if (udp_ && videoPort_ == 0) {
    step_ = TStep::VideoPorts;
    need_ = TNeed::UdpPorts;
    return;
  }
  Request(TStep::Setup, "SETUP", setupUrl_,
          udp_ ? UdpTransportLine(videoPort_) : TcpTransportLine(0), now);
}

void TRtspCore::UdpPortsBound(uint16_t rtpPort, TTime now) {
  if (need_ != TNeed::UdpPorts) return;
  // step_ tells which stream the ports were asked for, as need_ is the same for both.
  if (step_ == TStep::VideoPorts) {
    videoPort_ = rtpPort;
    return SetupVideo(now);
  }
  audioPort_ = rtpPort;
  SetupAudio(now);
}

void TRtspCore::NoUdpPorts(const std::string& why, TTime now) {
  if (need_ != TNeed::UdpPorts) return;
  // Pictures cannot do without their ports, so this ends the session, while missing audio ports
  // only cost the sound.
  if (step_ == TStep::VideoPorts) return Fail(TStreamError::Connect, why);
  NoteAudio(why);  // the session goes on without sound
  Finish();
  (void)now;
}

void TRtspCore::OnVideoSetup(const TResponse& r, TTime now) {
  // A refusal shows in two ways: a status that turns the transport down, or a 200 whose Transport
  // cannot be used. Both lead to the same second try over UDP.
  bool refused = RefusesTcpTransport(r.status);
  TChosen chosen = TChosen::Asked;
  if (r.status == 200) {
    chosen = ChosenTransport(Header(r.headers, "transport"), udp_ ? videoPort_ : 0);
    refused = chosen == TChosen::Unusable;
    // Asked again in the session it opened, as a change of its transport.
    const std::string_view session = Header(r.headers, "session");
    // The id ends at the first ';': "12345678;timeout=60" gives "12345678". It is stored before
    // the switch to UDP, so the second SETUP carries it.
    sessionId_ = pvs::base::Trim(session.substr(0, session.find(';')));
  }
  // The check of udp_ limits this to one switch: a refusal of the UDP request falls through to the
  // failures below.
  if (!udp_ && transport_.transport == TRtspTransport::Auto && refused) {
    udp_ = true;  // a camera that serves RTP over UDP only
    return SetupVideo(now);
  }
  if (r.status != 200) return FailStatus("SETUP", r);
  if (chosen == TChosen::Unusable)
    return Fail(TStreamError::Connect, "камера выбрала транспорт, который не принимается (SETUP: " +
                                           Printable(Header(r.headers, "transport")) + ")");
  if (chosen == TChosen::Tcp) {
    udp_ = false;  // asked for UDP, the camera sends on the RTSP connection: so be it
    videoPort_ = 0;
  }
  const std::string_view session = Header(r.headers, "session");
  if (sessionId_.empty())
    return Fail(TStreamError::Connect, std::string(kGarbage) + " (SETUP: RTSP 200 без Session)");
  if (const size_t t = session.find("timeout="); t != std::string_view::npos) {
    const int timeout = std::atoi(std::string(session.substr(t + 8)).c_str());
    // Smaller values, and text that is no number, leave the time-out as it was. A time-out of 1
    // would halve to 0 whole seconds in Tick and send a keep-alive on every call.
    if (timeout >= 2) sessionTimeoutS_ = timeout;
  }
  const std::string_view answered = Header(r.headers, "transport");
  setup_.udp = udp_;
  setup_.videoChannel = udp_ ? -1 : InterleavedChannel(answered, 0);
  if (udp_) setup_.videoRtcpPort = ServerRtcpPort(answered);

  audio_ = ParseSdpAudio(describeBody_);
  if (!audio_) return Finish();
  // G.711 is taken in mono only; with more channels the session stays video-only, as for an
  // unknown codec.
  const bool g711 = audio_->codec == AV_CODEC_ID_PCM_ALAW || audio_->codec == AV_CODEC_ID_PCM_MULAW;
  if (audio_->codec == AV_CODEC_ID_NONE || (g711 && audio_->channels != 1)) {
    NoteAudio("неподдерживаемый кодек (" +
              (audio_->encoding.empty() ? "RTP " + std::to_string(audio_->payloadType)
                                        : Printable(audio_->encoding)) +
              (audio_->channels != 1 ? "/" + std::to_string(audio_->channels) : "") + ")");
    return Finish();
  }
  // Beside the video: on the RTSP connection, or over UDP to a port pair of its own.
  if (udp_) {
    step_ = TStep::AudioPorts;
    need_ = TNeed::UdpPorts;
    return;
  }
  SetupAudio(now);
}

void TRtspCore::SetupAudio(TTime now) {
  const std::string line =
      udp_ ? UdpTransportLine(audioPort_) : TcpTransportLine(setup_.videoChannel + 2);
  Request(TStep::AudioSetup, "SETUP", ResolveControlUrl(base_, audio_->control), line, now);
}

// Each way out goes through Finish, so whatever becomes of the sound the session gets ready.
// setup_.audio is filled in only after all checks have passed.
void TRtspCore::OnAudioSetup(const TResponse& r) {
  if (r.status != 200) {
    NoteAudio("камера отказала" + StatusNote("SETUP", r.status, r.reason));
    return Finish();
  }
  const std::string_view answered = Header(r.headers, "transport");
  // Sound on the RTSP connection beside pictures over UDP is not taken either.
  if (ChosenTransport(answered, udp_ ? audioPort_ : 0) != TChosen::Asked) {
    NoteAudio("камера выбрала транспорт, который не принимается (SETUP: " + Printable(answered) +
              ")");
    return Finish();
  }
  const int wanted = setup_.videoChannel + 2;
  const int channel = udp_ ? -1 : InterleavedChannel(answered, wanted);
  // The video holds its own channel and the next one for RTCP. Sound on either could not be told
  // from the video's packets, as the channel number is all that separates them.
  if (!udp_ && (channel == setup_.videoChannel || channel == setup_.videoChannel + 1)) {
    NoteAudio("камера дала звуку канал видео");
    return Finish();
  }
  setup_.audio = audio_;
  setup_.audioChannel = channel;
  if (udp_) setup_.audioRtcpPort = ServerRtcpPort(answered);
  Finish();
}

void TRtspCore::NoteAudio(const std::string& text) {
  setup_.audioNote = "звук не записывается: " + text;
}

// Ends the set-up with or without sound; only from here does Play accept the session.
void TRtspCore::Finish() {
  // The session URL for PLAY and keep-alives: the aggregate one.
  requestUrl_ = base_;
  step_ = TStep::Idle;
  need_ = TNeed::Ready;
}

void TRtspCore::Play(TTime now) {
  if (need_ != TNeed::Ready) return Fail(TStreamError::Connect, "сеанс не открыт");
  Request(TStep::Play, "PLAY", requestUrl_, "Range: npt=0.000-\r\n", now);
}

void TRtspCore::Tick(TTime now) {
  if (need_ != TNeed::Playing) return;
  const auto timeout = std::chrono::seconds(sessionTimeoutS_);
  // Checked before sending, or a dead link would get one more keep-alive first. With a time-out of
  // 60 s and no answers, keep-alives go out 30 s and 60 s after PLAY, and at 90 s, 60 s after the
  // first of them, the session fails.
  if (keepAliveSent_ && now - *keepAliveSent_ >= timeout)
    return Fail(TStreamError::Connect, std::string("камера не ответила на ") + KeepAliveMethod());
  if (now - lastRequest_ < timeout / 2) return;
  keepAliveRetried_ = false;
  SendKeepAlive(now);
}

void TRtspCore::SendKeepAlive(TTime now) {
  lastRequest_ = now;
  // Set only when none is outstanding, so neither later keep-alives nor a repeat with fresh
  // credentials push the deadline back.
  if (!keepAliveSent_) keepAliveSent_ = now;
  outgoing_ += RequestText(KeepAliveMethod(), requestUrl_, {});
  ++keepAlives_;
}

// An answer between the packets is a keep-alive's: the camera is there. A refused one with a
// new challenge (a stale nonce) is sent again at once with fresh credentials, once a round.
void TRtspCore::OnKeepAliveAnswer(const TResponse& r, TTime now) {
  if (r.status == 401 && !keepAliveRetried_ && HasCredentials() && LearnChallenge(r)) {
    keepAliveRetried_ = true;
    SendKeepAlive(now);
    return;
  }
  // Any other answer, even a refusal, shows that the camera is there and stops the time-out. Tick
  // sends the next keep-alive half a time-out after the last request.
  keepAliveSent_.reset();
  // A refusal (a session the camera no longer knows) is why a stream that ends soon after
  // ended; a method it does not know is not.
  if (r.status >= 400 && r.status != 405 && r.status != 501)
    keepAliveRefusal_ = StatusNote(KeepAliveMethod(), r.status, r.reason);
  else
    keepAliveRefusal_.clear();
}

// Takes over the camera's challenge and tells whether another try can succeed. False means the
// same credentials would be refused again, and the 401 stands as the answer. Digest is preferred
// when both schemes are offered.
bool TRtspCore::LearnChallenge(const TResponse& r) {
  const std::string_view all = Header(r.headers, "www-authenticate");
  std::string_view digest, basic;
  size_t pos = 0;
  while (pos <= all.size()) {
    // The last line has no line feed behind it, so npos is cut to the size; pos then becomes size
    // + 1 and ends the loop.
    const size_t end = std::min(all.find('\n', pos), all.size());
    const std::string_view line = all.substr(pos, end - pos);
    if (line.size() >= 6 && pvs::base::SameTextAZ(line.substr(0, 6), "digest")) digest = line;
    if (line.size() >= 5 && pvs::base::SameTextAZ(line.substr(0, 5), "basic")) basic = line;
    pos = end + 1;
  }
  // The old scheme and nonce are saved before they are overwritten, as the result depends on what
  // changed.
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
    // The count belongs to one nonce, so the first request after a challenge goes out as 00000001.
    nonceCount_ = 0;
    if (!algorithm_.empty() && !pvs::base::SameTextAZ(algorithm_, "md5")) return false;
    const bool stale = Lower(ChallengeParam(digest.substr(6), "stale")) == "true";
    // A first Digest challenge, one marked stale or one with a new nonce is worth another try. The
    // same nonce again, not stale, means that the name or password was refused.
    return before != TAuth::Digest || stale || nonce_ != oldNonce;
  }
  if (!basic.empty()) {
    auth_ = TAuth::Basic;
    // Basic has no nonce to renew, so a second Basic challenge can only mean wrong credentials.
    return before != TAuth::Basic;
  }
  return false;
}

// Computed for each request, since the Digest response covers the method and URI. The URI must be
// the very text of the request line, or the camera arrives at another hash.
std::string TRtspCore::Authorization(const std::string& method, const std::string& uri) {
  if (auth_ == TAuth::Basic)
    return "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
  const std::string ha1 = Md5Hex(user_ + ":" + realm_ + ":" + password_);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  std::string h = "Authorization: Digest username=\"" + user_ + "\", realm=\"" + realm_ +
                  "\", nonce=\"" + nonce_ + "\", uri=\"" + uri + "\", ";
  if (qopAuth_) {
    char nc[9];
    // Eight hex digits and the terminator fill nc exactly. The same nc and cnonce texts go into
    // the header and the hash, so they are formatted once and reused.
    std::snprintf(nc, sizeof nc, "%08x", ++nonceCount_);
    char cnonce[17];
    std::snprintf(cnonce, sizeof cnonce, "%08x%08x", random_(), random_());
    h += "qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\", response=\"" +
         Md5Hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2) + "\"";
  } else {
    h += "response=\"" + Md5Hex(ha1 + ":" + nonce_ + ":" + ha2) + "\"";
  }
  if (!opaque_.empty()) h += ", opaque=\"" + opaque_ + "\"";
  if (!algorithm_.empty()) h += ", algorithm=" + algorithm_;
  return h + "\r\n";
}

void TRtspCore::Fail(TStreamError error, std::string text) {
  error_ = error;
  // Texts may quote what the camera sent, such as its Transport line, so any credentials in a URL
  // are taken out here, in the one place where failures are stored.
  failure_ = RedactUrlCredentials(std::move(text));
  need_ = TNeed::Failed;
}

void TRtspCore::FailStatus(const std::string& method, const TResponse& r) {
  // The wording is chosen apart from the kind that ErrorOfStatus returns: 401 and 403 share the
  // kind Password but read differently, and 461 has its own text under the kind Connect.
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
  Fail(ErrorOfStatus(r.status), what + StatusNote(method, r.status, r.reason));
}
