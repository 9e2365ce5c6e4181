// A camera's audio as our RTSP client reads it: the SDP's audio stream, AAC access units out
// of RFC 3640 AU headers, G.711 sample runs, sender reports, and where the audio's time lands
// on the video's.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/rtp_audio.h"
#include "camera/sdp.h"
#include "support/h264_rtp.h"

namespace {

using pvs::test::RtpPacket;
using pvs::test::TBytes;

// An AAC-hbr payload: the AU-headers-length, then per unit 13 bits of size and 3 of index
// (delta), then the units' bytes.
TBytes AacPayload(const std::vector<size_t>& announced, const TBytes& data,
                  const std::vector<int>& indexes = {}) {
  TBytes out = {static_cast<uint8_t>(announced.size() * 16 >> 8),
                static_cast<uint8_t>(announced.size() * 16)};
  for (size_t i = 0; i < announced.size(); ++i) {
    const int index = i < indexes.size() ? indexes[i] : 0;
    const uint16_t header = static_cast<uint16_t>(announced[i] << 3 | index);
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TBytes Bytes(size_t n, uint8_t first) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TBytes Cat(const TBytes& a, const TBytes& b) {
  TBytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TSdpAudio AacHbr() {
  TSdpAudio f;
  f.codec = AV_CODEC_ID_AAC;
  f.payloadType = 97;
  f.clockRate = 16000;
  f.config = {0x14, 0x08};  // AAC-LC, 16 kHz, mono, 1024 samples a frame
  f.sizeLength = 13;
  f.indexLength = 3;
  f.indexDeltaLength = 3;
  return f;
}

struct TPacket {
  uint16_t seq;
  uint32_t time;
  bool marker;
  TBytes payload;
};

struct TFrame {
  TBytes data;
  int64_t pts;
};

TEST(RtpAudio, AacAccessUnitsFromAuHeaders) {
  const TBytes a = Bytes(5, 0x10), b = Bytes(7, 0x40), c = Bytes(3, 0x70);
  const TBytes whole = Bytes(300, 0);
  const TBytes head(whole.begin(), whole.begin() + 120);
  const TBytes middle(whole.begin() + 120, whole.begin() + 250);
  const TBytes tail(whole.begin() + 250, whole.end());
  const uint32_t t = 0xFFFFFC00;  // wraps on the next unit
  struct TCase {
    const char* name;
    std::vector<TPacket> packets;
    std::vector<TFrame> frames;
  } cases[] = {
      {"one unit", {{1, t, true, AacPayload({5}, a)}}, {{a, 0}}},
      {"three units, each a frame later",
       {{1, t, true, AacPayload({5, 7, 3}, Cat(Cat(a, b), c))}},
       {{a, 0}, {b, 1024}, {c, 2048}}},
      {"an index delta skips frames",
       {{1, t, true, AacPayload({5, 7}, Cat(a, b), {0, 2})}},
       {{a, 0}, {b, 3072}}},
      {"packets across the wrap",
       {{1, t, true, AacPayload({5}, a)}, {2, t + 1024, true, AacPayload({7}, b)}},
       {{a, 0}, {b, 1024}}},
      {"a unit in three packets",
       {{1, t, false, AacPayload({300}, head)},
        {2, t, false, AacPayload({300}, middle)},
        {3, t, true, AacPayload({300}, tail)},
        {4, t + 1024, true, AacPayload({5}, a)}},
       {{whole, 0}, {a, 1024}}},
      {"a fragment lost in the middle drops the unit",
       {{1, t, false, AacPayload({300}, head)},
        {3, t, true, AacPayload({300}, tail)},
        {4, t + 1024, true, AacPayload({5}, a)}},
       {{a, 1024}}},
      {"a unit whose start was lost ends short",
       {{2, t, false, AacPayload({300}, middle)},
        {3, t, true, AacPayload({300}, tail)},
        {4, t + 1024, true, AacPayload({5}, a)}},
       {{a, 1024}}},
      {"a fragment followed by another time drops the unit",
       {{1, t, false, AacPayload({300}, head)}, {2, t + 1024, true, AacPayload({5}, a)}},
       {{a, 1024}}},
      {"pieces longer than the announced size",
       {{1, t, false, AacPayload({200}, head)},
        {2, t, true, AacPayload({200}, middle)},
        {3, t + 1024, true, AacPayload({5}, a)}},
       {{a, 1024}}},
      {"sizes beyond the packet drop it whole",
       {{1, t, true, AacPayload({5, 7}, Cat(a, c))}, {2, t + 1024, true, AacPayload({3}, c)}},
       {{c, 1024}}},
      {"a unit of size 0 drops the packet",
       {{1, t, true, AacPayload({5, 0}, a)}, {2, t + 1024, true, AacPayload({3}, c)}},
       {{c, 1024}}},
      {"headers longer than the packet",
       {{1, t, true, TBytes{0x00, 0x40, 0x00, 0x28}}, {2, t + 1024, true, AacPayload({3}, c)}},
       {{c, 1024}}},
      {"no AU header at all", {{1, t, true, TBytes{0x00, 0x00, 1, 2}}}, {}},
      {"a payload shorter than its length field", {{1, t, true, TBytes{0x00}}}, {}},
  };
  for (const TCase& k : cases) {
    TRtpAudioDepacketizer d(AacHbr());
    for (const TPacket& p : k.packets) {
      pvs::test::TRtpOptions o;
      o.payloadType = 97;
      const TBytes rtp = RtpPacket(p.seq, p.time, p.marker, p.payload, o);
      d.Push(rtp.data(), rtp.size());
    }
    std::vector<TFrame> got;
    TAudioFrame f;
    while (d.Pop(f)) got.push_back({f.data, f.pts});
    ASSERT_EQ(got.size(), k.frames.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, k.frames[i].data) << k.name << " frame " << i;
      EXPECT_EQ(got[i].pts, k.frames[i].pts) << k.name << " frame " << i;
    }
    EXPECT_EQ(d.RtpTimeOrigin(), std::optional<uint32_t>(k.packets.front().time)) << k.name;
  }
}

TEST(RtpAudio, G711RunsAndOtherPayloadTypes) {
  TSdpAudio pcma;
  pcma.codec = AV_CODEC_ID_PCM_ALAW;
  pcma.payloadType = 8;
  TRtpAudioDepacketizer d(pcma);
  pvs::test::TRtpOptions ours, video;
  ours.payloadType = 8;
  video.payloadType = 96;
  const TBytes samples = Bytes(160, 0xD5);
  for (const TBytes& rtp :
       {RtpPacket(7, 1000, false, samples, ours), RtpPacket(8, 1160, false, samples, video),
        RtpPacket(9, 1160, false, TBytes{}, ours), RtpPacket(10, 1320, false, samples, ours)})
    d.Push(rtp.data(), rtp.size());
  TAudioFrame f;
  ASSERT_TRUE(d.Pop(f));
  EXPECT_EQ(f.data, samples);
  EXPECT_EQ(f.pts, 0);
  ASSERT_TRUE(d.Pop(f));
  EXPECT_EQ(f.pts, 320);  // the empty packet gives no frame
  EXPECT_FALSE(d.Pop(f));

  // A reader that stops taking frames keeps only the newest.
  for (uint16_t i = 0; i < TRtpAudioDepacketizer::kMaxReadyFrames + 10; ++i) {
    const TBytes rtp =
        RtpPacket(static_cast<uint16_t>(11 + i), 1480 + 160u * i, false, samples, ours);
    d.Push(rtp.data(), rtp.size());
  }
  size_t n = 0;
  while (d.Pop(f)) ++n;
  EXPECT_EQ(n, TRtpAudioDepacketizer::kMaxReadyFrames);
  EXPECT_EQ(f.pts, 480 + 160 * int64_t{TRtpAudioDepacketizer::kMaxReadyFrames + 9});
}

TEST(RtpAudio, SdpAudioStream) {
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
  const std::string aacFmtp =
      "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; "
      "SizeLength=13; IndexLength=3; IndexDeltaLength=3\r\n";
  struct TCase {
    const char* name;
    std::string sdp;
    std::optional<TSdpAudio> want;  // codec, encoding, pt, rate, channels, control, config
  };
  const auto Audio = [](AVCodecID codec, std::string encoding, int pt, int rate, int channels,
                        std::string control, TBytes config = {}) {
    TSdpAudio a;
    a.codec = codec;
    a.encoding = std::move(encoding);
    a.payloadType = pt;
    a.clockRate = rate;
    a.channels = channels;
    a.control = std::move(control);
    a.config = std::move(config);
    if (!a.config.empty()) {
      a.sizeLength = 13;
      a.indexLength = a.indexDeltaLength = 3;
    }
    return a;
  };
  const TCase cases[] = {
      {"no audio", head, std::nullopt},
      {"static PCMA without rtpmap", head + "m=audio 0 RTP/AVP 8\r\na=control:stream=1\r\n",
       Audio(AV_CODEC_ID_PCM_ALAW, "PCMA", 8, 8000, 1, "stream=1")},
      {"static PCMU with rtpmap",
       head + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n",
       Audio(AV_CODEC_ID_PCM_MULAW, "PCMU", 0, 8000, 1, "track2")},
      {"dynamic A-law at 16 kHz, by its name",
       head + "m=audio 0 RTP/AVP 104\r\na=rtpmap:104 pcma/16000/1\r\n",
       Audio(AV_CODEC_ID_PCM_ALAW, "pcma", 104, 16000, 1, "")},
      {"AAC-hbr",
       head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n" + aacFmtp +
           "a=control:stream=1\r\n",
       Audio(AV_CODEC_ID_AAC, "MPEG4-GENERIC", 97, 16000, 1, "stream=1", {0x14, 0x08})},
      {"audio first, before the video",
       "v=0\r\nm=audio 0 RTP/AVP 8\r\na=control:a\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n",
       Audio(AV_CODEC_ID_PCM_ALAW, "PCMA", 8, 8000, 1, "a")},
      {"the first format we read wins",
       head + "m=audio 0 RTP/AVP 101 0\r\na=rtpmap:101 G726-32/8000\r\n",
       Audio(AV_CODEC_ID_PCM_MULAW, "PCMU", 0, 8000, 1, "")},
      {"AAC without its configuration is unknown",
       head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000\r\n"
              "a=fmtp:97 mode=AAC-hbr; SizeLength=13; IndexLength=3; IndexDeltaLength=3\r\n",
       Audio(AV_CODEC_ID_NONE, "mpeg4-generic", 97, 8000, 1, "")},
      {"AAC with sizes out of range is unknown",
       head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000\r\n"
              "a=fmtp:97 config=1408; SizeLength=40; IndexLength=3\r\n",
       Audio(AV_CODEC_ID_NONE, "mpeg4-generic", 97, 8000, 1, "")},
      {"AAC with a broken configuration is unknown",
       head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000\r\n"
              "a=fmtp:97 config=14x8; SizeLength=13\r\n",
       Audio(AV_CODEC_ID_NONE, "mpeg4-generic", 97, 8000, 1, "")},
      {"an unknown codec is named", head + "m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n",
       Audio(AV_CODEC_ID_NONE, "MPA", 14, 8000, 1, "")},
  };
  for (const TCase& c : cases) {
    const std::optional<TSdpAudio> got = ParseSdpAudio(c.sdp);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->codec, c.want->codec) << c.name;
    EXPECT_EQ(got->encoding, c.want->encoding) << c.name;
    EXPECT_EQ(got->payloadType, c.want->payloadType) << c.name;
    if (got->codec != AV_CODEC_ID_NONE) {
      EXPECT_EQ(got->clockRate, c.want->clockRate) << c.name;
      EXPECT_EQ(got->channels, c.want->channels) << c.name;
      EXPECT_EQ(got->config, c.want->config) << c.name;
      EXPECT_EQ(got->sizeLength, c.want->sizeLength) << c.name;
      EXPECT_EQ(got->indexDeltaLength, c.want->indexDeltaLength) << c.name;
    }
    EXPECT_EQ(got->control, c.want->control) << c.name;
  }
  // The video is read as before beside an audio stream.
  const std::optional<TSdpVideo> video = ParseSdpVideo(
      "v=0\r\nm=audio 0 RTP/AVP 8\r\na=control:a\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n");
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->control, "v");
}

TEST(RtpAudio, SenderReportOfACompoundPacket) {
  // A receiver report first, then the sender report: NTP 0x0102030405060708, RTP 0xA0B0C0D0.
  const TBytes rr = {0x80, 201, 0x00, 0x01, 1, 2, 3, 4};
  const TBytes sr = {0x80, 200, 0x00, 0x06, 1,    2,    3, 4, 1, 2, 3, 4, 5, 6,
                     7,    8,   0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 9, 0, 0, 1, 0};
  uint64_t ntp = 0;
  uint32_t rtp = 0;
  const TBytes both = Cat(rr, sr);
  ASSERT_TRUE(ParseSenderReport(both.data(), both.size(), ntp, rtp));
  EXPECT_EQ(ntp, 0x0102030405060708u);
  EXPECT_EQ(rtp, 0xA0B0C0D0u);
  EXPECT_FALSE(ParseSenderReport(rr.data(), rr.size(), ntp, rtp));
  const TBytes cut(sr.begin(), sr.end() - 4);  // its length says more than there is
  EXPECT_FALSE(ParseSenderReport(cut.data(), cut.size(), ntp, rtp));
}

TEST(RtpAudio, AudioClockPlacesAudioOnTheVideoTimeLine) {
  constexpr uint64_t kSecond = uint64_t{1} << 32;  // in NTP time
  TAudioClock clock(90000, 8000);
  EXPECT_FALSE(clock.Offset().has_value());
  // First packets: the video's at 1.000 s, the audio's at 1.250 s.
  clock.VideoOrigin(0xFFFF0000, 1'000'000);
  EXPECT_FALSE(clock.Offset().has_value());
  clock.AudioOrigin(500, 1'250'000);
  EXPECT_EQ(clock.Offset(), 2000);                       // 0.25 s of 8 kHz
  clock.VideoReport(100 * kSecond, 0xFFFF0000 + 90000);  // video pts 1 s at NTP 100 s
  EXPECT_EQ(clock.Offset(), 2000);                       // one report is not enough
  // Audio pts 0.5 s at NTP 100.9 s: the audio's pts 0 is video time 1.4 s. The video's
  // RTP time wrapped in between.
  clock.AudioReport(100 * kSecond + kSecond / 10 * 9, 500 + 4000);
  EXPECT_EQ(clock.Offset(), 11200);
  // Later reports do not move it.
  clock.AudioReport(200 * kSecond, 0);
  EXPECT_EQ(clock.Offset(), 11200);
}

}  // namespace
