// Our RTSP client against scripted loopback cameras: Digest with qop as cameras ask for it,
// the SDP's relative control, pictures in fragmented units across the RTP time's wrap,
// keep-alives due by the (injected) clock and what their answers say, redirects, the
// transport a camera takes (RTP over UDP when it refuses TCP), and the text every failure
// leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/rtsp_client.h"
#include "camera/rtsp_session.h"
#include "support/h264_rtp.h"
#include "support/loopback_listener.h"

namespace {

using Bytes = pvs::test::TBytes;
using namespace std::chrono_literals;

std::string Md5Hex(const std::string& text) {
  uint8_t d[16];
  av_md5_sum(d, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  char hex[33];
  for (size_t i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::string Param(const std::string& header, const std::string& name) {
  const size_t at = header.find(name + "=");
  if (at == std::string::npos) return {};
  size_t v = at + name.size() + 1;
  if (header[v] == '"') return header.substr(v + 1, header.find('"', v + 1) - v - 1);
  return header.substr(v, header.find_first_of(", \r", v) - v);
}

// A few pictures of a small H.264 stream with its parameter sets in the first one, by x264.
std::vector<Bytes> EncodePictures(int count) {
  const auto fill = [](AVFrame& f, int i) {
    for (int y = 0; y < 144; ++y)
      for (int x = 0; x < 176; ++x)
        f.data[0][y * f.linesize[0] + x] = static_cast<uint8_t>(x * 3 + y + i * 7);
    for (int pl = 1; pl < 3; ++pl)
      for (int y = 0; y < 72; ++y)
        std::memset(f.data[pl] + static_cast<ptrdiff_t>(y) * f.linesize[pl], 128 + i, 88);
  };
  return pvs::test::EncodeH264Pictures(count, 176, 144, fill, {.gopSize = 25, .maxBFrames = 0});
}

// Interleaved RTP packets of one picture: single units, FU-A of 600 bytes of a unit beyond.
std::string Packetize(const Bytes& au, uint32_t rtpTime, uint16_t& seq) {
  std::string out;
  for (const Bytes& rtp : pvs::test::PacketizeH264(pvs::test::AnnexBUnits(au), rtpTime, seq, 602)) {
    out += '$';
    out += '\0';
    out += static_cast<char>(rtp.size() >> 8);
    out += static_cast<char>(rtp.size() & 0xff);
    out.append(rtp.begin(), rtp.end());
  }
  return out;
}

// Pictures as a camera sends them, each in its interleaved packets, 3600 ticks apart; empty
// without the encoder.
std::vector<std::string> PacketizedPictures(int count) {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<std::string> out;
  uint16_t seq = 1;
  uint32_t time = 0;
  for (const Bytes& picture : EncodePictures(count)) {
    out.push_back(Packetize(picture, time, seq));
    time += 3600;
  }
  return out;
}

Bytes WithFourByteStartCodes(const Bytes& au) {
  Bytes out;
  for (const Bytes& u : pvs::test::AnnexBUnits(au)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// One request as the camera read it.
struct TRequest {
  std::string origin;             // "rtsp://ADDRESS:PORT" of the camera that took it
  std::string method, url, text;  // text: the request line and the headers
  std::string Header(const std::string& name) const {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t v = at + name.size() + 4;
    return text.substr(v, text.find("\r\n", v) - v);
  }
};

struct TReply {
  std::string bytes;   // sent as they are: an answer, interleaved packets, or nothing
  bool close = false;  // the connection is closed after them
};

using TScript = std::function<TReply(const TRequest&)>;
using TChange = std::function<std::optional<TReply>(const TRequest&)>;

// An answer to r: status line, CSeq, the headers given, and the body with its length.
std::string Answer(const TRequest& r, const std::string& status = "200 OK",
                   const std::string& headers = {}, const std::string& body = {}) {
  return "RTSP/1.0 " + status + "\r\nCSeq: " + r.Header("CSeq") + "\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

// A camera's answers as they should be, the stream under the requested path; `stream`
// follows the answer to PLAY.
TReply Normal(const TRequest& r, const std::string& stream) {
  if (r.method == "OPTIONS")
    return {
        Answer(r, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n")};
  if (r.method == "DESCRIBE")
    return {Answer(r, "200 OK", "Content-Base: " + r.url + "/\r\nContent-Type: application/sdp\r\n",
                   "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n")};
  if (r.method == "SETUP")
    return {Answer(r, "200 OK",
                   "Session: s1;timeout=10\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")};
  if (r.method == "PLAY") return {Answer(r, "200 OK", "Session: s1\r\n") + stream};
  return {Answer(r)};
}

// Digest with qop=auth as cameras ask for it, Basic offered too.
class TDigestCheck {
 public:
  explicit TDigestCheck(std::string password) : password_(std::move(password)) {}
  // nullopt when r carries the right answer to the current nonce; else the 401 to send.
  std::optional<TReply> Refusal(const TRequest& r) {
    if (Authorized(r)) return std::nullopt;
    return TReply{Challenge(r, false)};
  }
  // The 401 of a nonce gone stale, with a new one.
  TReply Stale(const TRequest& r) {
    nonce_ += "2";
    return {Challenge(r, true)};
  }
  int Bad() const { return bad_; }  // answers given with wrong credentials

 private:
  bool Authorized(const TRequest& r) {
    const std::string a = r.Header("Authorization");
    if (a.rfind("Digest ", 0) != 0) return false;
    const std::string ha1 = Md5Hex(Param(a, "username") + ":cam:" + password_);
    const std::string ha2 = Md5Hex(r.method + ":" + Param(a, "uri"));
    const std::string want = Md5Hex(ha1 + ":" + nonce_ + ":" + Param(a, "nc") + ":" +
                                    Param(a, "cnonce") + ":auth:" + ha2);
    const bool ok = Param(a, "username") == "admin" && Param(a, "response") == want &&
                    Param(a, "opaque") == "0paque" && Param(a, "qop") == "auth";
    if (!ok) ++bad_;
    return ok;
  }
  std::string Challenge(const TRequest& r, bool stale) const {
    return Answer(
        r, "401 Unauthorized",
        "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", "
        "nonce=\"" +
            nonce_ + "\", qop=\"auth\", opaque=\"0paque\"" + (stale ? ", stale=TRUE" : "") +
            "\r\n");
  }

  const std::string password_;
  std::string nonce_ = "n0nce";  // the camera thread's
  std::atomic<int> bad_{0};
};

// A loopback camera that answers each request by the test's script. It takes one connection
// after another and records every request.
class TScriptedCamera {
 public:
  explicit TScriptedCamera(TScript script, const char* address = "127.0.0.1")
      : script_(std::move(script)), listener_(4, address),
        origin_("rtsp://" + std::string(address) + ":" + std::to_string(listener_.Port)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TScriptedCamera() {
    shutdown(listener_.Fd, SHUT_RDWR);
    if (const int c = connection_.load(); c >= 0) shutdown(c, SHUT_RDWR);
    thread_.join();
  }
  const std::string& Origin() const { return origin_; }
  std::vector<TRequest> Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  static bool ReadRequest(int c, std::string& in, std::string& request) {
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    request = in.substr(0, end + 2);
    in.erase(0, end + 4);
    return true;
  }
  void Serve() {
    for (;;) {
      const int c = accept4(listener_.Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connection_ = c;
      ++connections_;
      Talk(c);
      connection_ = -1;
      close(c);
    }
  }
  void Talk(int c) {
    std::string in;
    TRequest r;
    r.origin = origin_;
    while (ReadRequest(c, in, r.text)) {
      const size_t sp = r.text.find(' ');
      r.method = r.text.substr(0, sp);
      r.url = r.text.substr(sp + 1, r.text.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard guard(lock_);
        requests_.push_back(r);
      }
      const TReply reply = script_(r);
      if (send(c, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(reply.bytes.size()) ||
          reply.close)
        return;
    }
  }

  const TScript script_;
  TLoopbackListener listener_;
  const std::string origin_;
  mutable std::mutex lock_;
  std::vector<TRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

// What became of a session: the call that failed first ("Read: 0: " when none did), its
// error and the client's text.
std::string Outcome(const std::string& call, int64_t code, const std::string& failure) {
  return call + ": " + std::to_string(code) + ": " + failure;
}
std::string Outcome(const std::string& call, TStreamError error, const std::string& failure) {
  return Outcome(call, static_cast<int64_t>(error), failure);
}

// Opens and plays the stream, then reads up to `reads` pictures or the first failure.
std::string RunSession(TRtspClient& client, const std::string& url, int reads,
                       int deadlineMs = 10000) {
  TInterrupt intr;
  intr.Arm(deadlineMs);
  if (const TStreamError e = client.Open(url, intr); e != TStreamError::None)
    return Outcome("Open", e, client.Failure());
  if (const TStreamError e = client.Play(intr); e != TStreamError::None)
    return Outcome("Play", e, client.Failure());
  AVPacket* pkt = av_packet_alloc();
  int rc = 0;
  for (int i = 0; i < reads && rc == 0; ++i) {
    intr.Arm(deadlineMs);
    rc = client.Read(pkt, intr);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return Outcome("Read", rc, rc < 0 ? client.Failure() : "");
}

std::string Url(const std::string& origin, const std::string& path) {
  return "rtsp://admin:Circle%20Of%20Life@" + origin.substr(7) + path;
}

TEST(RtspClient, DigestSessionDeliversWholePicturesAcrossAKeepAlive) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<Bytes> pictures = EncodePictures(4);
  if (pictures.size() != 4) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  uint16_t seq = 65530;  // wraps too
  std::string stream;
  for (size_t i = 0; i + 1 < pictures.size(); ++i)
    stream += Packetize(pictures[i], 0xFFFFF000u + static_cast<uint32_t>(i) * 3600, seq);
  const std::string last = Packetize(pictures[3], 0xFFFFF000u + 3 * 3600, seq);
  const size_t first = 4 + ((static_cast<size_t>(static_cast<uint8_t>(last[2])) << 8) |
                            static_cast<uint8_t>(last[3]));
  TDigestCheck digest("Circle Of Life");
  TScriptedCamera camera([&](const TRequest& r) {
    if (auto refusal = digest.Refusal(r)) return *refusal;
    if (r.method != "GET_PARAMETER") return Normal(r, stream);
    // The last picture only after the keep-alive, whose answer goes between its packets.
    return TReply{last.substr(0, first) + Answer(r) + last.substr(first), true};
  });
  auto now = std::chrono::steady_clock::now();
  TRtspClient client([&] { return now; });
  TInterrupt intr;
  intr.Arm(10000);
  ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr), TStreamError::None);
  ASSERT_EQ(client.Play(intr), TStreamError::None);
  // The SDP had no parameter sets: they and the size come from the key frame.
  EXPECT_EQ(client.Par()->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(client.Par()->width, 176);
  EXPECT_EQ(client.Par()->height, 144);
  EXPECT_GT(client.Par()->extradata_size, 0);

  AVPacket* pkt = av_packet_alloc();
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (i == 2) now += std::chrono::seconds(6);  // past half the session's 10 s
    ASSERT_EQ(client.Read(pkt, intr), 0) << i;
    EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), WithFourByteStartCodes(pictures[i])) << i;
    EXPECT_EQ(pkt->pts, static_cast<int64_t>(i) * 3600) << i;  // across the wrap of 2^32
    EXPECT_EQ((pkt->flags & AV_PKT_FLAG_KEY) != 0, i == 0) << i;
    av_packet_unref(pkt);
  }
  EXPECT_EQ(client.Read(pkt, intr), AVERROR_EOF);
  EXPECT_EQ(client.Failure(), "камера закрыла соединение");
  av_packet_free(&pkt);

  std::vector<std::string> lines;
  for (const TRequest& r : camera.Requests()) lines.push_back(r.method + " " + r.url);
  const std::string base = camera.Origin();
  const std::vector<std::string> want = {
      "OPTIONS " + base + "/live",  "OPTIONS " + base + "/live",
      "DESCRIBE " + base + "/live", "SETUP " + base + "/live/trackID=1",
      "PLAY " + base + "/live/",    "GET_PARAMETER " + base + "/live/"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(digest.Bad(), 0);  // the first request carries none, the rest are right
  EXPECT_EQ(client.Stats().keepAlives, 1u);
}

TEST(RtspClient, WrongPasswordIsRefusedAfterOneAnsweredChallenge) {
  TDigestCheck digest("right");
  TScriptedCamera camera([&](const TRequest& r) {
    if (auto refusal = digest.Refusal(r)) return *refusal;
    return Normal(r, {});
  });
  TRtspClient client;
  EXPECT_EQ(RunSession(client, Url(camera.Origin(), "/live"), 0),
            Outcome("Open", TStreamError::Password,
                    "неверное имя пользователя или пароль (DESCRIBE: RTSP 401 Unauthorized)"));
  // OPTIONS and DESCRIBE each tried once with the answer; no loop of retries.
  EXPECT_EQ(camera.Requests().size(), 3u);
  EXPECT_EQ(digest.Bad(), 2);
}

// Changes one answer of a well-behaved camera.
TChange On(const std::string& method, const std::string& status, const std::string& headers = {},
           const std::string& body = {}) {
  return [=](const TRequest& r) -> std::optional<TReply> {
    if (r.method != method) return std::nullopt;
    return TReply{Answer(r, status, headers, body)};
  };
}

TChange OnPlay(std::string stream, bool close = false) {
  return [=](const TRequest& r) -> std::optional<TReply> {
    if (r.method == "SETUP")  // no keep-alive falls due however far a test moves the clock
      return TReply{Answer(r, "200 OK", "Session: s1;timeout=100000\r\n")};
    if (r.method != "PLAY") return std::nullopt;
    return TReply{Answer(r) + stream, close};
  };
}

TEST(RtspClient, EveryFailureSaysWhy) {
  const std::vector<std::string> pictures = PacketizedPictures(1);
  if (pictures.empty()) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  const std::string& key = pictures[0];
  uint16_t seq = 100;
  std::string withoutKey;
  for (uint32_t i = 1; i <= 40; ++i)
    withoutKey += Packetize({0, 0, 0, 1, 0x41, 0x9A}, i * 3600, seq);

  const struct {
    const char* name;
    TChange change;
    std::string outcome;
    int deadlineMs = 10000;
    std::chrono::seconds clockStep{0};  // each look at the client's clock moves it this far
  } cases[] = {
      {"wrong credentials",
       On("DESCRIBE", "401 Unauthorized", "WWW-Authenticate: Basic realm=\"c\"\r\n"),
       Outcome("Open", TStreamError::Password,
               "неверное имя пользователя или пароль (DESCRIBE: RTSP 401 Unauthorized)")},
      {"forbidden", On("DESCRIBE", "403 Forbidden"),
       Outcome("Open", TStreamError::Password, "доступ запрещён (DESCRIBE: RTSP 403 Forbidden)")},
      {"no such path", On("DESCRIBE", "404 Not Found"),
       Outcome("Open", TStreamError::StreamNotFound,
               "путь не найден (DESCRIBE: RTSP 404 Not Found)")},
      {"transport refused", On("SETUP", "461 Unsupported Transport"),
       Outcome("Open", TStreamError::Connect,
               "камера отклонила транспорт (SETUP: RTSP 461 Unsupported Transport)")},
      {"no session", On("SETUP", "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
       Outcome("Open", TStreamError::Connect,
               "неверные данные от камеры (SETUP: RTSP 200 без Session)")},
      {"play refused", On("PLAY", "500 Internal Server Error"),
       Outcome("Play", TStreamError::Connect,
               "камера отказала (PLAY: RTSP 500 Internal Server Error)")},
      {"reason phrase with a control byte and a URL's credentials",
       On("DESCRIBE", "503 Go\x01 to rtsp://admin:Circle@127.0.0.1/x"),
       Outcome("Open", TStreamError::Connect,
               "камера отказала (DESCRIBE: RTSP 503 Go? to rtsp://127.0.0.1/x)")},
      {"long reason phrase", On("DESCRIBE", "503 " + std::string(100, 'x')),
       Outcome("Open", TStreamError::Connect,
               "камера отказала (DESCRIBE: RTSP 503 " + std::string(64, 'x') + "...)")},
      {"unsupported codec",
       On("DESCRIBE", "200 OK", "Content-Type: application/sdp\r\n",
          "v=0\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"),
       Outcome("Open", TStreamError::NotSupported, "неподдерживаемый кодек (JPEG)")},
      {"answer announcing 2 GB", On("DESCRIBE", "200 OK", "Content-Length: 2000000000\r\n"),
       Outcome("Open", TStreamError::Connect, "неверные данные от камеры")},
      {"closed instead of answering",
       [](const TRequest& r) -> std::optional<TReply> {
         if (r.method != "DESCRIBE") return std::nullopt;
         return TReply{{}, true};
       },
       Outcome("Open", TStreamError::Connect, "камера закрыла соединение")},
      {"no answer",
       [](const TRequest& r) -> std::optional<TReply> {
         if (r.method != "DESCRIBE") return std::nullopt;
         return TReply{};
       },
       Outcome("Open", TStreamError::Connect, "камера не ответила на DESCRIBE"), 300},
      {"no key frame", OnPlay(withoutKey),
       Outcome("Play", TStreamError::Connect, "нет ключевого кадра за 30 с"), 10000, 1s},
      {"closed while streaming", OnPlay(key, true),
       Outcome("Read", AVERROR_EOF, "камера закрыла соединение")},
      {"silent while streaming", OnPlay(key),
       Outcome("Read", AVERROR_EXIT, "нет данных от камеры 1 с"), 300},
  };
  for (const auto& c : cases) {
    TScriptedCamera camera([&](const TRequest& r) {
      if (auto changed = c.change(r)) return *changed;
      return Normal(r, key);
    });
    auto now = std::chrono::steady_clock::now();
    TRtspClient client([&] { return now += c.clockStep; });
    const std::string outcome = RunSession(client, Url(camera.Origin(), "/live"), 3, c.deadlineMs);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(outcome.find("Circle"), std::string::npos) << c.name;
  }
}

// A live view plays at once: the camera here sends its key frame only after the keep-alive
// that the moved clock causes, so a Play that waited for it could not have returned. Read
// drops the pictures before it and completes the picture format with it.
TEST(RtspClient, PlayWithoutWaitingDropsPicturesBeforeTheFirstKeyFrame) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<Bytes> pictures = EncodePictures(2);
  if (pictures.size() != 2) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  uint16_t seq = 1;
  std::string before;  // slices of pictures whose key frame went by
  for (uint32_t i = 0; i < 3; ++i) before += Packetize({0, 0, 0, 1, 0x41, 0x9A}, i * 3600, seq);
  const std::string key = Packetize(pictures[0], 10800, seq);
  const std::string next = Packetize(pictures[1], 14400, seq);
  const struct {
    const char* name;
    bool keyFrameComes;
    std::vector<std::string> outcomes;  // of the reads after the keep-alive
  } cases[] = {
      {"key frame after the keep-alive",
       true,
       {Outcome("Read", 0, "key 10800"), Outcome("Read", 0, "14400")}},
      {"no key frame", false, {Outcome("Read", AVERROR(ETIMEDOUT), "нет ключевого кадра за 30 с")}},
  };
  for (const auto& c : cases) {
    TScriptedCamera camera([&](const TRequest& r) {
      if (r.method == "GET_PARAMETER")
        return TReply{Answer(r) + (c.keyFrameComes ? key + next : "")};
      return Normal(r, before);
    });
    auto now = std::chrono::steady_clock::now();
    std::chrono::seconds step{0};
    TRtspClient client([&] { return now += step; });
    TInterrupt intr;
    intr.Arm(10000);
    ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr), TStreamError::None) << c.name;
    ASSERT_EQ(client.Play(intr, 0), TStreamError::None) << c.name;
    EXPECT_EQ(client.Par()->width, 0) << c.name;
    now += 6s;  // a keep-alive is due
    step = c.keyFrameComes ? 0s : 1s;
    AVPacket* pkt = av_packet_alloc();
    std::vector<std::string> outcomes;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const int rc = client.Read(pkt, intr);
      outcomes.push_back(Outcome("Read", rc,
                                 rc < 0 ? client.Failure()
                                        : std::string(pkt->flags & AV_PKT_FLAG_KEY ? "key " : "") +
                                              std::to_string(pkt->pts)));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    EXPECT_EQ(client.Par()->width, c.keyFrameComes ? 176 : 0) << c.name;
  }
}

TEST(RtspClient, ConnectionFailuresNameTheEndpoint) {
  // A port bound but never listened on refuses; a listener whose queue is full never
  // answers.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TLoopbackListener full(0);
  const int queued = ConnectLoopback(full.Port);
  ASSERT_GE(queued, 0);
  const std::string silent = "127.0.0.1:" + std::to_string(full.Port);
  const struct {
    std::string endpoint;
    std::string outcome;
  } cases[] = {
      {refused, Outcome("Open", TStreamError::Connect, "в соединении отказано (" + refused + ")")},
      {silent, Outcome("Open", TStreamError::Connect, "нет ответа (" + silent + ")")},
  };
  for (const auto& c : cases) {
    TRtspClient client;
    EXPECT_EQ(RunSession(client, Url("rtsp://" + c.endpoint, "/live"), 0, 300), c.outcome);
  }
  close(queued);
  close(bound);
}

TEST(RtspClient, RedirectsAreFollowedAndCredentialsStayWithTheirHost) {
  const std::vector<std::string> pictures = PacketizedPictures(1);
  if (pictures.empty()) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  const std::string& stream = pictures[0];
  // Where the first camera sends a request for /old; the other camera's origin is given.
  using TMove = std::function<std::optional<TReply>(const TRequest&, const std::string& other)>;
  const auto move = [](const std::string& method, const std::string& status,
                       std::function<std::string(const TRequest&, const std::string&)> to) {
    return [=](const TRequest& r, const std::string& other) -> std::optional<TReply> {
      if (r.method != method || r.url != r.origin + "/old") return std::nullopt;
      return TReply{Answer(r, status, "Location: " + to(r, other) + "\r\n")};
    };
  };
  const struct {
    const char* name;
    TMove moved;
    std::string outcome;
    int connections;         // to the first camera
    bool toOther;            // the stream is the other camera's
    bool otherAsks = false;  // the other camera asks for credentials
  } cases[] = {
      {"path on the same camera",
       move("DESCRIBE", "302 Moved Temporarily", [](auto&, auto&) { return "/live"; }),
       Outcome("Read", 0, ""), 2, false},
      {"OPTIONS, to a path relative to the old one",
       move("OPTIONS", "303 See Other", [](auto&, auto&) { return "live"; }),
       Outcome("Read", 0, ""), 2, false},
      {"absolute URL of the same camera",
       move("DESCRIBE", "301 Moved Permanently",
            [](const TRequest& r, auto&) { return r.origin + "/live"; }),
       Outcome("Read", 0, ""), 2, false},
      {"another camera",
       move("DESCRIBE", "307 Temporary Redirect",
            [](auto&, const std::string& other) { return other + "/live"; }),
       Outcome("Read", 0, ""), 1, true},
      {"another camera that asks for credentials",
       move("DESCRIBE", "302 Found",
            [](auto&, const std::string& other) { return other + "/live"; }),
       Outcome("Open", TStreamError::Password,
               "неверное имя пользователя или пароль (DESCRIBE: RTSP 401 Unauthorized)"),
       1, true, true},
      {"a loop",
       [](const TRequest& r, auto&) -> std::optional<TReply> {
         if (r.method != "DESCRIBE") return std::nullopt;
         return TReply{Answer(r, "302 Moved Temporarily", "Location: " + r.url + "\r\n")};
       },
       Outcome("Open", TStreamError::Connect,
               "слишком много перенаправлений (DESCRIBE: RTSP 302 Moved Temporarily)"),
       TRtspClient::kMaxRedirects + 1, false},
  };
  for (const auto& c : cases) {
    // The other camera must be sent no credentials, even when it asks for them.
    TScriptedCamera other(
        [&](const TRequest& r) {
          if (c.otherAsks && r.Header("Authorization").empty())
            return TReply{Answer(r, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"c\"\r\n")};
          return Normal(r, stream);
        },
        "127.0.0.2");
    TDigestCheck digest("Circle Of Life");
    TScriptedCamera camera([&](const TRequest& r) {
      if (auto refusal = digest.Refusal(r)) return *refusal;
      if (auto moved = c.moved(r, other.Origin())) return *moved;
      return Normal(r, stream);
    });
    TRtspClient client;
    EXPECT_EQ(RunSession(client, Url(camera.Origin(), "/old"), 1), c.outcome) << c.name;
    EXPECT_EQ(camera.Connections(), c.connections) << c.name;
    EXPECT_EQ(digest.Bad(), 0) << c.name;
    // The session is the new location's.
    const TScriptedCamera& served = c.toOther ? other : camera;
    std::vector<std::string> plays;
    for (const TRequest& r : served.Requests()) {
      if (r.method == "PLAY") plays.push_back(r.url);
      EXPECT_TRUE(!c.toOther || r.Header("Authorization").empty()) << c.name << ": " << r.text;
    }
    const bool played = c.outcome == Outcome("Read", 0, "");
    EXPECT_EQ(plays, played ? std::vector<std::string>{served.Origin() + "/live/"}
                            : std::vector<std::string>{})
        << c.name;
  }
}

TEST(RtspClient, KeepAliveAnswersAreRead) {
  const std::vector<std::string> stream = PacketizedPictures(4);
  if (stream.size() != 4) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  enum class TCamera { Answers, StaleNonce, Silent };
  const struct {
    const char* name;
    TCamera camera;
    std::string outcome;  // of the read once the session's time-out has passed
    size_t keepAlives;    // sent in all
  } cases[] = {
      {"answered", TCamera::Answers, Outcome("Read", 0, ""), 2},
      {"stale nonce", TCamera::StaleNonce, Outcome("Read", 0, ""), 3},
      {"unanswered", TCamera::Silent,
       Outcome("Read", AVERROR(ETIMEDOUT), "камера не ответила на GET_PARAMETER"), 1},
  };
  for (const auto& c : cases) {
    TDigestCheck digest("Circle Of Life");
    int asked = 0;  // keep-alives the camera was sent
    TScriptedCamera camera([&](const TRequest& r) {
      if (auto refusal = digest.Refusal(r)) return *refusal;
      if (r.method != "GET_PARAMETER") return Normal(r, stream[0] + stream[1]);
      ++asked;
      // The next picture comes after the answer, or alone from a camera that never answers.
      if (c.camera == TCamera::Silent) return TReply{asked == 1 ? stream[2] : ""};
      if (c.camera == TCamera::StaleNonce && asked == 1) return digest.Stale(r);
      const size_t next = c.camera == TCamera::StaleNonce ? asked : asked + 1;
      return TReply{Answer(r) + (next < stream.size() ? stream[next] : "")};
    });
    auto now = std::chrono::steady_clock::now();
    TRtspClient client([&] { return now; });
    TInterrupt intr;
    intr.Arm(10000);
    ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr), TStreamError::None) << c.name;
    ASSERT_EQ(client.Play(intr), TStreamError::None) << c.name;
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < 3; ++i) {
      if (i == 2) now += 6s;  // past half the session's 10 s: a keep-alive is due
      intr.Arm(10000);
      EXPECT_EQ(client.Read(pkt, intr), 0) << c.name << " picture " << i;
      av_packet_unref(pkt);
    }
    now += 11s;  // past the whole time-out since that keep-alive
    intr.Arm(10000);
    const int rc = client.Read(pkt, intr);
    av_packet_free(&pkt);
    EXPECT_EQ(Outcome("Read", rc, rc < 0 ? client.Failure() : ""), c.outcome) << c.name;
    EXPECT_EQ(client.Stats().keepAlives, c.keepAlives) << c.name;
    EXPECT_EQ(digest.Bad(), 0) << c.name;
  }
}

// A camera that refuses a keep-alive for a session it no longer knows and then ends the stream:
// the refusal is why, and the failure says so; a keep-alive method it does not know is no
// reason.
TEST(RtspClient, AKeepAliveRefusalNamesWhyTheStreamEnded) {
  const std::vector<std::string> stream = PacketizedPictures(1);
  if (stream.empty()) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  const struct {
    std::string answer;
    std::string outcome;
  } cases[] = {
      {"454 Session Not Found",
       Outcome("Read", AVERROR_EOF,
               "камера закрыла соединение (GET_PARAMETER: RTSP 454 Session Not Found)")},
      {"501 Not Implemented", Outcome("Read", AVERROR_EOF, "камера закрыла соединение")},
  };
  for (const auto& c : cases) {
    TScriptedCamera camera([&](const TRequest& r) {
      if (r.method == "GET_PARAMETER") return TReply{Answer(r, c.answer), true};
      return Normal(r, stream[0]);
    });
    auto now = std::chrono::steady_clock::now();
    TRtspClient client([&] { return now; });
    TInterrupt intr;
    intr.Arm(10000);
    ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr), TStreamError::None) << c.answer;
    ASSERT_EQ(client.Play(intr), TStreamError::None) << c.answer;
    AVPacket* pkt = av_packet_alloc();
    EXPECT_EQ(client.Read(pkt, intr), 0) << c.answer;
    av_packet_unref(pkt);
    now += 6s;  // past half the session's 10 s: a keep-alive is due
    const int rc = client.Read(pkt, intr);
    av_packet_free(&pkt);
    EXPECT_EQ(Outcome("Read", rc, rc < 0 ? client.Failure() : ""), c.outcome) << c.answer;
  }
}

// One interleaved item on a channel.
std::string Interleaved(int channel, const Bytes& data) {
  std::string out = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                     static_cast<char>(data.size() & 0xff)};
  return out.append(data.begin(), data.end());
}

// A sender report: the stream's RTP time rtpTime was the camera's NTP time ntp.
Bytes SenderReport(uint64_t ntp, uint32_t rtpTime) {
  Bytes sr = {0x80, 200, 0x00, 0x06, 0, 0, 0, 1};
  for (int shift = 56; shift >= 0; shift -= 8) sr.push_back(static_cast<uint8_t>(ntp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) sr.push_back(static_cast<uint8_t>(rtpTime >> shift));
  sr.resize(28, 0);
  return sr;
}

// The audio is placed on the pictures' time line once: by the sender reports, or, when they do
// not come within the wait for them, by the first packets' arrival.
TEST(RtspClient, AudioBesideTheVideoOrVideoAloneWhenRefused) {
  const std::vector<std::string> pictures = PacketizedPictures(2);
  if (pictures.size() != 2) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  constexpr uint64_t kSecond = uint64_t{1} << 32;
  pvs::test::TRtpOptions pcma;
  pcma.payloadType = 8;
  const Bytes samples(160, 0xD5);
  // Video pts 0 (RTP 0) at NTP 1000 s; audio RTP 70000 + 800 at NTP 1000.5 s, so the audio's
  // first packet (RTP 70000) lies 0.4 s into the video: 3200 at 8 kHz.
  const std::string reports = Interleaved(1, SenderReport(1000 * kSecond, 0)) +
                              Interleaved(3, SenderReport(1000 * kSecond + kSecond / 2, 70800));
  const std::string media =
      pictures[0] + Interleaved(2, pvs::test::RtpPacket(1, 70000, false, samples, pcma)) +
      Interleaved(2, pvs::test::RtpPacket(2, 70160, false, samples, pcma)) + pictures[1];
  const std::string sdp =
      "v=0\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:trackID=2\r\n";
  using TGot = std::vector<std::pair<int, int64_t>>;  // stream index, pts
  const struct {
    const char* name;
    bool reported;
    bool refused;
    TGot got;  // the clock moves past the wait for the reports after the second
  } cases[] = {
      {"sender reports", true, false, {{0, 0}, {1, 3200}, {1, 3360}, {0, 3600}}},
      // Both first packets came at the same (frozen) time: the audio begins with the video.
      {"no sender reports", false, false, {{0, 0}, {0, 3600}, {1, 0}, {1, 160}}},
      {"refused", true, true, {{0, 0}, {0, 3600}}},
  };
  for (const auto& c : cases) {
    TScriptedCamera camera([&](const TRequest& r) {
      if (r.method == "DESCRIBE")
        return TReply{Answer(r, "200 OK", "Content-Base: " + r.url + "/\r\n", sdp)};
      if (r.method == "SETUP" && r.url.ends_with("trackID=2")) {
        if (c.refused) return TReply{Answer(r, "461 Unsupported Transport")};
        return TReply{
            Answer(r, "200 OK", "Session: s1\r\nTransport: " + r.Header("Transport") + "\r\n")};
      }
      TReply reply = Normal(r, (c.reported ? reports : "") + media);
      reply.close = r.method == "PLAY";
      return reply;
    });
    auto now = std::chrono::steady_clock::now();
    TRtspClient client([&] { return now; });
    TInterrupt intr;
    intr.Arm(10000);
    ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr), TStreamError::None) << c.name;
    ASSERT_EQ(client.Play(intr), TStreamError::None) << c.name;
    AVPacket* pkt = av_packet_alloc();
    TGot got;
    while (client.Read(pkt, intr) == 0) {
      got.emplace_back(pkt->stream_index, pkt->pts);
      av_packet_unref(pkt);
      if (got.size() == 2) now += std::chrono::milliseconds(TRtspClient::kAudioReportWaitMs);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(got, c.got) << c.name;
    if (c.refused) {
      EXPECT_EQ(client.AudioPar(), nullptr);
      EXPECT_EQ(client.AudioNote(),
                "звук не записывается: камера отказала (SETUP: RTSP 461 Unsupported Transport)");
      continue;
    }
    ASSERT_NE(client.AudioPar(), nullptr) << c.name;
    EXPECT_EQ(client.AudioPar()->codec_id, AV_CODEC_ID_PCM_ALAW);
    EXPECT_EQ(client.AudioTimeBase().den, 8000);
    EXPECT_EQ(client.AudioNote(), "");
    std::string transport;
    for (const TRequest& r : camera.Requests())
      if (r.method == "SETUP" && r.url.ends_with("trackID=2")) transport = r.Header("Transport");
    EXPECT_EQ(transport, "RTP/AVP/TCP;unicast;interleaved=2-3");
  }
}

TEST(RtspClient, TransportRefusalDecision) {
  const struct {
    int status;
    bool refuses;
  } cases[] = {{461, true},  {400, true},  {403, true},  {501, true}, {200, false},
               {401, false}, {404, false}, {454, false}, {500, false}};
  for (const auto& c : cases) EXPECT_EQ(RefusesTcpTransport(c.status), c.refuses) << c.status;
}

// A UDP socket of the scripted camera on a loopback address.
struct TUdpSocket {
  explicit TUdpSocket(const char* address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~TUdpSocket() { close(fd); }
  void SendTo(uint16_t to, const Bytes& p) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int fd = -1;
  uint16_t port = 0;
};

TEST(RtspClient, TransportFollowsTheSettingAndTheCamerasRefusal) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<Bytes> pictures = EncodePictures(3);
  if (pictures.size() != 3) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  // The pictures' RTP packets as they go over UDP: two swapped on the way, and before them
  // a forged copy of the first from another address, which must not take its place.
  std::vector<Bytes> packets;
  std::string interleaved;
  uint16_t seq = 65500;
  for (size_t i = 0; i < pictures.size(); ++i) {
    uint16_t s = seq;
    interleaved += Packetize(pictures[i], static_cast<uint32_t>(i) * 3600, s);
    for (Bytes& p : pvs::test::PacketizeH264(pvs::test::AnnexBUnits(pictures[i]),
                                             static_cast<uint32_t>(i) * 3600, seq, 602))
      packets.push_back(std::move(p));
  }
  ASSERT_GT(packets.size(), 4u);
  std::swap(packets[1], packets[2]);
  Bytes forged = packets[0];
  forged.back() ^= 0xFF;

  const TUdpSocket rtp, rtcp, elsewhere("127.0.0.2");
  const std::string refusedTcp = "461 Unsupported Transport";
  const std::string otherPorts = "RTP/AVP;unicast;client_port=5000-5001";
  const std::string unusable = "камера выбрала транспорт, который не принимается (SETUP: ";
  const struct {
    const char* name;
    std::string tcpAnswer;            // to a SETUP asking for TCP
    std::vector<std::string> setups;  // what each SETUP asked for
    std::string outcome;
    TRtspTransport setting;
    TRtspTransport used = TRtspTransport::Udp;
    // The Transport of a 200 to a SETUP asking for TCP or UDP; empty: as asked.
    std::string tcpChosen = {};
    std::string udpChosen = {};
  } cases[] = {
      {"auto, TCP taken",
       "200 OK",
       {"TCP"},
       Outcome("Read", 0, ""),
       TRtspTransport::Auto,
       TRtspTransport::Tcp},
      {"auto, TCP refused",
       refusedTcp,
       {"TCP", "UDP"},
       Outcome("Read", 0, ""),
       TRtspTransport::Auto},
      {"auto, TCP a bad request",
       "400 Bad Request",
       {"TCP", "UDP"},
       Outcome("Read", 0, ""),
       TRtspTransport::Auto},
      {"auto, no such stream",
       "404 Not Found",
       {"TCP"},
       Outcome("Open", TStreamError::StreamNotFound, "путь не найден (SETUP: RTSP 404 Not Found)"),
       TRtspTransport::Auto},
      {"TCP only, refused",
       refusedTcp,
       {"TCP"},
       Outcome("Open", TStreamError::Connect,
               "камера отклонила транспорт (SETUP: RTSP 461 Unsupported Transport)"),
       TRtspTransport::Tcp},
      {"UDP only", "200 OK", {"UDP"}, Outcome("Read", 0, ""), TRtspTransport::Udp},
      {"auto, TCP answered with UDP to ports never offered",
       "200 OK",
       {"TCP", "UDP"},
       Outcome("Read", 0, ""),
       TRtspTransport::Auto,
       TRtspTransport::Udp,
       otherPorts},
      {"TCP only, answered with UDP",
       "200 OK",
       {"TCP"},
       Outcome("Open", TStreamError::Connect, unusable + otherPorts + ")"),
       TRtspTransport::Tcp,
       TRtspTransport::Tcp,
       otherPorts},
      {"UDP only, answered with UDP to other ports",
       "200 OK",
       {"UDP"},
       Outcome("Open", TStreamError::Connect, unusable + otherPorts + ")"),
       TRtspTransport::Udp,
       TRtspTransport::Udp,
       {},
       otherPorts},
      {"UDP only, answered with the RTSP connection",
       "200 OK",
       {"UDP"},
       Outcome("Read", 0, ""),
       TRtspTransport::Udp,
       TRtspTransport::Tcp,
       {},
       "RTP/AVP/TCP;unicast;interleaved=0-1"},
  };
  for (const auto& c : cases) {
    uint16_t clientPort = 0;
    const bool udpOnTcp = c.udpChosen.find("TCP") != std::string::npos;
    TScriptedCamera camera([&](const TRequest& r) {
      if (r.method == "SETUP") {
        const std::string t = r.Header("Transport");
        const size_t at = t.find("client_port=");
        if (at == std::string::npos)
          return TReply{Answer(r, c.tcpAnswer,
                               "Session: s1;timeout=100000\r\nTransport: " +
                                   (c.tcpChosen.empty() ? t : c.tcpChosen) + "\r\n")};
        clientPort = static_cast<uint16_t>(std::atoi(t.c_str() + at + 12));
        return TReply{
            Answer(r, "200 OK",
                   "Session: s1;timeout=100000\r\nTransport: " +
                       (c.udpChosen.empty() ? t + ";server_port=" + std::to_string(rtp.port) + "-" +
                                                  std::to_string(rtcp.port)
                                            : c.udpChosen) +
                       "\r\n")};
      }
      if (r.method == "PLAY" && clientPort != 0 && !udpOnTcp) {
        elsewhere.SendTo(clientPort, forged);
        for (const Bytes& p : packets) rtp.SendTo(clientPort, p);
        return TReply{Answer(r)};
      }
      return Normal(r, interleaved);
    });
    TRtspClient client;
    TInterrupt intr;
    intr.Arm(10000);
    std::string outcome;
    std::vector<Bytes> got;
    const TRtspTransportSettings setting{c.setting, 41000, 41999};
    if (const TStreamError e = client.Open(Url(camera.Origin(), "/live"), intr, setting);
        e != TStreamError::None) {
      outcome = Outcome("Open", e, client.Failure());
    } else if (const TStreamError p = client.Play(intr); p != TStreamError::None) {
      outcome = Outcome("Play", p, client.Failure());
    } else {
      AVPacket* pkt = av_packet_alloc();
      int rc = 0;
      for (size_t i = 0; i < pictures.size() && rc == 0; ++i) {
        rc = client.Read(pkt, intr);
        if (rc == 0) got.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      outcome = Outcome("Read", rc, rc < 0 ? client.Failure() : "");
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    std::vector<std::string> setups;
    for (const TRequest& r : camera.Requests()) {
      if (r.method != "SETUP") continue;
      // A SETUP after a 200 changes the transport of the session that one opened.
      EXPECT_EQ(r.Header("Session"), setups.empty() || c.tcpAnswer != "200 OK" ? "" : "s1")
          << c.name;
      const std::string t = r.Header("Transport");
      setups.push_back(t.find("RTP/AVP/TCP") == 0 ? "TCP" : "UDP");
      if (setups.back() == "UDP") {
        EXPECT_EQ(clientPort % 2, 0) << c.name << ": " << t;
        EXPECT_TRUE(clientPort >= 41000 && clientPort < 41999) << c.name << ": " << t;
        EXPECT_NE(t.find("client_port=" + std::to_string(clientPort) + "-" +
                         std::to_string(clientPort + 1)),
                  std::string::npos)
            << c.name << ": " << t;
      }
    }
    EXPECT_EQ(setups, c.setups) << c.name;
    if (outcome != Outcome("Read", 0, "")) continue;
    EXPECT_EQ(client.Transport(), c.used) << c.name;
    ASSERT_EQ(got.size(), pictures.size()) << c.name;
    for (size_t i = 0; i < pictures.size(); ++i)
      EXPECT_EQ(got[i], WithFourByteStartCodes(pictures[i])) << c.name << " picture " << i;
    if (c.used != TRtspTransport::Udp) continue;
    EXPECT_EQ(client.Stats().foreignPackets, 1u) << c.name;
    // A receiver report reached the camera's RTCP port.
    uint8_t report[256];
    const ssize_t n = recv(rtcp.fd, report, sizeof report, MSG_DONTWAIT);
    ASSERT_GE(n, 8) << c.name;
    EXPECT_EQ(report[0], 0x81) << c.name;
    EXPECT_EQ(report[1], 201) << c.name;
    while (recv(rtcp.fd, report, sizeof report, MSG_DONTWAIT) > 0) {
    }
  }
}

// Over UDP the RTSP connection carries no packets: silence on the ports ends a read at its
// deadline as a lost stream, and a stop ends the wait at once.
TEST(RtspClient, UdpSilenceIsALostStreamAndAStopEndsTheWait) {
  const std::vector<Bytes> pictures = EncodePictures(1);
  if (pictures.empty()) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  const TUdpSocket rtp;
  uint16_t seq = 1;
  const std::vector<Bytes> key =
      pvs::test::PacketizeH264(pvs::test::AnnexBUnits(pictures[0]), 0, seq, 602);
  std::atomic<uint16_t> clientPort{0};
  TScriptedCamera camera([&](const TRequest& r) {
    if (r.method == "SETUP") {
      const std::string t = r.Header("Transport");
      clientPort = static_cast<uint16_t>(std::atoi(t.c_str() + t.find("client_port=") + 12));
      return TReply{Answer(r, "200 OK", "Session: s1;timeout=100000\r\nTransport: " + t + "\r\n")};
    }
    if (r.method == "PLAY")
      for (const Bytes& p : key) rtp.SendTo(clientPort, p);
    return Normal(r, {});
  });
  for (const bool stop : {false, true}) {
    std::atomic<bool> stopped{false};
    TInterrupt intr;
    intr.stop = &stopped;
    intr.Arm(10000);
    TRtspClient client;
    ASSERT_EQ(client.Open(Url(camera.Origin(), "/live"), intr, {TRtspTransport::Udp, 42000, 42999}),
              TStreamError::None);
    ASSERT_EQ(client.Play(intr), TStreamError::None);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(client.Read(pkt, intr), 0);  // the key frame Play waited for
    av_packet_unref(pkt);
    std::thread stopper;
    if (stop) {
      intr.Arm(600000);  // only the stop can end this wait
      stopper = std::thread([&] { stopped = true; });
    } else {
      intr.Arm(300);
    }
    const int rc = client.Read(pkt, intr);
    if (stopper.joinable()) stopper.join();
    av_packet_free(&pkt);
    EXPECT_EQ(Outcome("Read", rc, client.Failure()),
              Outcome("Read", AVERROR_EXIT, stop ? "остановлено" : "нет данных от камеры 1 с"));
  }
}

}  // namespace
