// Our RTSP client against a scripted loopback camera: Digest with qop as cameras ask for it,
// the SDP's relative control, pictures in fragmented units across the RTP time's wrap, a
// keep-alive due by the (injected) clock while packets flow, and the camera closing.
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "external/camera_sdk/rtsp_client.h"
#include "external/camera_sdk/rtsp_session.h"
#include "support/h264_rtp.h"
#include "support/loopback_listener.h"

namespace {

using Bytes = pvs_test::TBytes;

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
  return pvs_test::EncodeH264Pictures(count, 176, 144, fill, {.gopSize = 25, .maxBFrames = 0});
}

// Interleaved RTP packets of one picture: single units, FU-A of 600 bytes of a unit beyond.
std::string Packetize(const Bytes& au, uint32_t rtpTime, uint16_t& seq) {
  std::string out;
  for (const Bytes& rtp : pvs_test::PacketizeH264(pvs_test::AnnexBUnits(au), rtpTime, seq, 602)) {
    out += '$';
    out += '\0';
    out += static_cast<char>(rtp.size() >> 8);
    out += static_cast<char>(rtp.size() & 0xff);
    out.append(rtp.begin(), rtp.end());
  }
  return out;
}

Bytes WithFourByteStartCodes(const Bytes& au) {
  Bytes out;
  for (const Bytes& u : pvs_test::AnnexBUnits(au)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// One connection of a camera that asks for Digest with qop=auth (and offers Basic too),
// serves the pictures after PLAY, waits for a keep-alive before the last one, then closes.
class TScriptedCamera {
 public:
  TScriptedCamera(std::string password, std::vector<Bytes> pictures)
      : password_(std::move(password)), pictures_(std::move(pictures)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TScriptedCamera() {
    shutdown(listener_.Fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port; }
  std::vector<std::string> Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  int BadDigests() const { return badDigests_; }

 private:
  bool ReadRequest(int c, std::string& in, std::string& request) {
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
  static std::string HeaderOf(const std::string& request, const std::string& name) {
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t v = at + name.size() + 4;
    return request.substr(v, request.find("\r\n", v) - v);
  }
  bool Authorized(const std::string& request, const std::string& method) {
    const std::string a = HeaderOf(request, "Authorization");
    if (a.rfind("Digest ", 0) != 0) return false;
    const std::string ha1 = Md5Hex(Param(a, "username") + ":cam:" + password_);
    const std::string ha2 = Md5Hex(method + ":" + Param(a, "uri"));
    const std::string want =
        Md5Hex(ha1 + ":n0nce:" + Param(a, "nc") + ":" + Param(a, "cnonce") + ":auth:" + ha2);
    const bool ok = Param(a, "username") == "admin" && Param(a, "response") == want &&
                    Param(a, "opaque") == "0paque" && Param(a, "qop") == "auth";
    if (!ok) ++badDigests_;
    return ok;
  }
  static bool Send(int c, const std::string& text) {
    return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void Serve() {
    const int c = accept4(listener_.Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in, request;
    uint16_t seq = 65530;  // wraps too
    while (ReadRequest(c, in, request)) {
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string method = request.substr(0, request.find(' '));
      const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + HeaderOf(request, "CSeq") + "\r\n";
      if (!Authorized(request, method)) {
        Send(c, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + HeaderOf(request, "CSeq") +
                    "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest "
                    "realm=\"cam\", nonce=\"n0nce\", qop=\"auth\", opaque=\"0paque\"\r\n\r\n");
        continue;
      }
      if (method == "OPTIONS") {
        Send(c, head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n\r\n");
      } else if (method == "DESCRIBE") {
        const std::string sdp =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
        Send(c, head + "Content-Base: rtsp://127.0.0.1:" + std::to_string(Port()) +
                    "/live/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
      } else if (method == "SETUP") {
        Send(
            c,
            head +
                "Session: s1;timeout=10\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
      } else if (method == "PLAY") {
        Send(c, head + "Session: s1\r\n\r\n");
        std::string stream;
        for (size_t i = 0; i + 1 < pictures_.size(); ++i)
          stream += Packetize(pictures_[i], 0xFFFFF000u + static_cast<uint32_t>(i) * 3600, seq);
        Send(c, stream);
        // The last picture only after the keep-alive, whose answer goes between packets.
        if (!ReadRequest(c, in, request)) break;
        {
          std::lock_guard guard(lock_);
          requests_.push_back(request.substr(0, request.find("\r\n")));
        }
        const size_t last = pictures_.size() - 1;
        const std::string rtp =
            Packetize(pictures_[last], 0xFFFFF000u + static_cast<uint32_t>(last) * 3600, seq);
        const size_t first = 4 + ((static_cast<size_t>(static_cast<uint8_t>(rtp[2])) << 8) |
                                  static_cast<uint8_t>(rtp[3]));
        Send(c, rtp.substr(0, first) + "RTSP/1.0 200 OK\r\nCSeq: " + HeaderOf(request, "CSeq") +
                    "\r\n\r\n" + rtp.substr(first));
        break;  // and close
      }
    }
    close(c);
  }

  const std::string password_;
  const std::vector<Bytes> pictures_;
  TLoopbackListener listener_{1, "127.0.0.1"};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::atomic<int> badDigests_{0};
  std::thread thread_;
};

TEST(RtspClient, DigestSessionDeliversWholePicturesAcrossAKeepAlive) {
  av_log_set_level(AV_LOG_ERROR);
  const std::vector<Bytes> pictures = EncodePictures(4);
  if (pictures.size() != 4) GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
  TScriptedCamera camera("Circle Of Life", pictures);
  auto now = std::chrono::steady_clock::now();
  TRtspClient client([&] { return now; });
  TInterrupt intr;
  intr.Arm(10000);
  const std::string url =
      "rtsp://admin:Circle%20Of%20Life@127.0.0.1:" + std::to_string(camera.Port()) + "/live";
  ASSERT_EQ(client.Open(url, intr), DVR_ERR_NONE);
  ASSERT_EQ(client.Play(intr), DVR_ERR_NONE);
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
  av_packet_free(&pkt);

  const std::vector<std::string> requests = camera.Requests();
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(camera.Port());
  const std::vector<std::string> want = {
      "OPTIONS " + base + "/live RTSP/1.0",  "OPTIONS " + base + "/live RTSP/1.0",
      "DESCRIBE " + base + "/live RTSP/1.0", "SETUP " + base + "/live/trackID=1 RTSP/1.0",
      "PLAY " + base + "/live/ RTSP/1.0",    "GET_PARAMETER " + base + "/live/ RTSP/1.0"};
  EXPECT_EQ(requests, want);
  EXPECT_EQ(camera.BadDigests(), 0);  // the first request carries none, the rest are right
  EXPECT_EQ(client.Stats().keepAlives, 1u);
}

TEST(RtspClient, WrongPasswordIsRefusedAfterOneAnsweredChallenge) {
  TScriptedCamera camera("right", {});
  TRtspClient client;
  TInterrupt intr;
  intr.Arm(10000);
  EXPECT_EQ(
      client.Open("rtsp://admin:wrong@127.0.0.1:" + std::to_string(camera.Port()) + "/live", intr),
      DVR_ERR_PASSWORD);
  // OPTIONS and DESCRIBE each tried once with the answer; no loop of retries.
  EXPECT_EQ(camera.Requests().size(), 3u);
  EXPECT_EQ(camera.BadDigests(), 2);
}

}  // namespace
