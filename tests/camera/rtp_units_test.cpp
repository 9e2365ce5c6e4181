// What our RTSP client makes of a camera's RTP packets and SDP: synthetic packets in,
// pictures out (in the Annex B form the recorder and decoder take), and the SDP fields the
// client needs to SETUP and to start decoding before the first key frame's parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "camera/annex_b.h"
#include "camera/rtp_depacketizer.h"
#include "camera/sdp.h"
#include "support/h264_rtp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using pvs::test::AnnexBUnits;
using pvs::test::EncodeH264Pictures;
using pvs::test::PacketizeH264;
using pvs::test::RtpPacket;
using pvs::test::TBytes;

// Turns bytes into text such as "67 42 00 " for failure messages. Past the limit it gives the
// total size in place of the remaining bytes, so two long buffers of equal size that differ only
// after the first 48 bytes give the same text.
std::string Hex(const TBytes& bytes, size_t limit = 48) {
  std::string out;
  // Two hex digits, a space and the terminating zero fill these four bytes exactly.
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
    out += buf;
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Copies the parts one behind the other. An empty part adds nothing, so a malformed packet can be
// put together from pieces of a good one.
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A unit behind the start code the depacketizer puts before each one.
TBytes Unit(const TBytes& unit) { return Cat({{0, 0, 0, 1}, unit}); }

// Aggregation payload: header bytes, then each unit behind its 16-bit size.
TBytes Aggregate(const TBytes& header, std::initializer_list<TBytes> units) {
  // The size goes high byte first and leaves out its own two bytes: the six-byte kSps is written
  // as 00 06 67 42 and so on. A unit must stay below 65536 bytes, since higher bits of the size
  // are cut off by the casts.
  TBytes out = header;
  for (const TBytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// What a test expects of one access unit, or got from the depacketizer.
struct TPicture {
  // Every unit in here stands behind a four-byte start code, whatever kind of packet brought it.
  TBytes data;
  // RTP clock ticks since the first packet of the stream, not since the first picture: parameter
  // sets sent at time 1000 and their IDR at 4600 give a picture at 3600.
  int64_t pts;
  bool key;
  // Something that belonged to this picture, or to one before it that never came out, is missing.
  bool damaged;
};

// Feeds the packets in the given order to a new depacketizer and collects what comes out. Nothing
// is flushed at the end: a picture is finished by its marker or by a packet of another time, so a
// last picture with neither stays inside and is not in the result.
std::vector<TPicture> Depacketize(AVCodecID codec, const std::vector<TBytes>& packets,
                                  int payloadType = 96) {
  TRtpDepacketizer depacketizer(codec, payloadType);
  std::vector<TPicture> out;
  TAccessUnit unit;
  for (const TBytes& p : packets) {
    // Pop runs after each Push until it has nothing more, so the bound on unread pictures is not
    // reached here. One packet may finish more than one picture, hence the inner loop.
    depacketizer.Push(p.data(), p.size());
    while (depacketizer.Pop(unit)) out.push_back({unit.data, unit.pts, unit.key, unit.damaged});
  }
  return out;
}

// Compares picture by picture and names the case and index in each failure.
void ExpectPictures(const std::vector<TPicture>& got, const std::vector<TPicture>& want,
                    const std::string& name) {
  // A fatal failure leaves only this function. That keeps the loop below from reading past the end
  // of the shorter list, while the caller still goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    // The hex text makes a difference readable but is cut at 48 bytes; the comparison of the bytes
    // themselves on the next line covers the rest.
    EXPECT_EQ(Hex(got[i].data), Hex(want[i].data)) << name << " picture " << i;
    EXPECT_EQ(got[i].data, want[i].data) << name << " picture " << i;
    EXPECT_EQ(got[i].pts, want[i].pts) << name << " picture " << i;
    EXPECT_EQ(got[i].key, want[i].key) << name << " picture " << i;
    EXPECT_EQ(got[i].damaged, want[i].damaged) << name << " picture " << i;
  }
}

// H.264 units: SPS, PPS, SEI, IDR slice, non-IDR slice.
const TBytes kSps = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8};
// The low five bits of the first byte are the H.264 unit type: 0x68 & 0x1F is 8, a PPS. Parameter
// sets and SEI make no picture by themselves; the tests expect them in front of the next slice.
const TBytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const TBytes kSei = {0x06, 0x05, 0x01, 0xAA};
// 0x65 & 0x1F is 5, an IDR slice, which is what makes a picture a key picture in these tests.
const TBytes kIdr = {0x65, 0x88, 0x84, 0x21, 0xA0};
// 0x41 & 0x1F is 1, a slice of a non-IDR picture, so a picture with only this slice is not key.
const TBytes kSlice = {0x41, 0x9A, 0x02, 0x1C};
// FU-A of an IDR unit 65 11 22 33 44 55 66: indicator F/NRI from 0x65, type 28.
const TBytes kFuStart = {0x7C, 0x85, 0x11, 0x22};
// The second byte is the FU header: 0x80 marks the start, 0x40 the end, and the low five bits hold
// the unit type. 0x05 has neither flag, so this is a middle piece of type 5.
const TBytes kFuMiddle = {0x7C, 0x05, 0x33, 0x44};
// 0x45 is the end flag 0x40 with type 5.
const TBytes kFuEnd = {0x7C, 0x45, 0x55, 0x66};
// The unit's own first byte is not sent in an FU and has to be rebuilt: the top three bits of the
// indicator, 0x7C & 0xE0 = 0x60, with the type from the FU header, 0x85 & 0x1F = 5, give 0x65. The
// three payloads follow without their two leading bytes.
const TBytes kFuWhole = {0x65, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Covers how units are put together, where a picture ends, and how time and sequence numbers are
// followed over their wraps. Damage is expected only where a piece of a unit is really gone.
TEST(RtpDepacketizer, H264PacketsMakePictures) {
  const struct {
    const char* name;
    // Arguments of RtpPacket are the sequence number, the RTP time, the marker and the payload;
    // the braces that may follow begin with the payload type. Packets of a type other than 96 are
    // skipped before their number counts, so 777 between 1 and 2 is no gap.
    std::vector<TBytes> packets;
    // When a broken FU leaves only SEI, that SEI waits for the next slice and the damage goes with
    // it: SEI at 1000, a cut FU, then a slice at 4600 give one damaged picture with pts 3600.
    // Times are signed differences: 0xFFFFF000 + 7200 wraps to 0xC20 and still gives 7200, and
    // 13600 after 17200 gives 3600 with the first packet at 10000.
    std::vector<TPicture> pictures;
  } cases[] = {
      {"single unit", {RtpPacket(1, 1000, true, kIdr)}, {{Unit(kIdr), 0, true, false}}},
      {"STAP-A then a unit",
       {RtpPacket(1, 1000, false, Aggregate({0x78}, {kSps, kPps, kSei})),
        RtpPacket(2, 1000, true, kIdr)},
       {{Cat({Unit(kSps), Unit(kPps), Unit(kSei), Unit(kIdr)}), 0, true, false}}},
      {"FU-A start, middle, end",
       {RtpPacket(1, 1000, false, kFuStart), RtpPacket(2, 1000, false, kFuMiddle),
        RtpPacket(3, 1000, true, kFuEnd)},
       {{Unit(kFuWhole), 0, true, false}}},
      {"marker ends each picture",
       {RtpPacket(1, 1000, true, kIdr), RtpPacket(2, 4600, true, kSlice),
        RtpPacket(3, 8200, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, false},
        {Unit(kSlice), 7200, false, false}}},
      {"another time ends a picture without marker",
       {RtpPacket(1, 1000, false, kSei), RtpPacket(2, 1000, false, kIdr),
        RtpPacket(3, 4600, false, kSlice), RtpPacket(4, 8200, true, kSlice)},
       {{Cat({Unit(kSei), Unit(kIdr)}), 0, true, false},
        {Unit(kSlice), 3600, false, false},
        {Unit(kSlice), 7200, false, false}}},
      {"RTP time wraps at 2^32",
       {RtpPacket(1, 0xFFFFF000u, true, kIdr), RtpPacket(2, 0xFFFFF000u + 3600u, true, kSlice),
        RtpPacket(3, 0xFFFFF000u + 7200u, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, false},
        {Unit(kSlice), 7200, false, false}}},
      {"time going back (reordered pictures)",
       {RtpPacket(1, 10000, true, kIdr), RtpPacket(2, 17200, true, kSlice),
        RtpPacket(3, 13600, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 7200, false, false},
        {Unit(kSlice), 3600, false, false}}},
      {"padding, CSRCs and header extension are skipped",
       {RtpPacket(1, 1000, false, kSps, {96, 2, 1, 3}),
        RtpPacket(2, 1000, true, kIdr, {96, 15, 0, 1})},
       {{Cat({Unit(kSps), Unit(kIdr)}), 0, true, false}}},
      {"other payload types are ignored and do not break the sequence",
       {RtpPacket(1, 1000, false, kSei), RtpPacket(777, 1000, true, kSlice, {97}),
        RtpPacket(2, 1000, true, kIdr), RtpPacket(900, 5000, true, kSlice, {0})},
       {{Cat({Unit(kSei), Unit(kIdr)}), 0, true, false}}},
      {"gap in the middle of an FU drops that unit",
       {RtpPacket(1, 1000, false, kSei), RtpPacket(2, 1000, false, kFuStart),
        RtpPacket(4, 1000, true, kFuEnd), RtpPacket(5, 4600, true, kSlice)},
       {{Cat({Unit(kSei), Unit(kSlice)}), 3600, false, true}}},
      {"FU continuing after a lost start is dropped",
       {RtpPacket(1, 1000, true, kSlice), RtpPacket(3, 4600, false, kFuMiddle),
        RtpPacket(4, 4600, false, kFuEnd), RtpPacket(5, 4600, true, kSlice)},
       {{Unit(kSlice), 0, false, false}, {Unit(kSlice), 3600, false, true}}},
      {"sequence numbers wrap at 2^16",
       {RtpPacket(65535, 1000, false, kSps), RtpPacket(0, 1000, true, kIdr),
        RtpPacket(1, 4600, true, kSlice)},
       {{Cat({Unit(kSps), Unit(kIdr)}), 0, true, false}, {Unit(kSlice), 3600, false, false}}},
      {"FU that never ends is cut by the next unit",
       {RtpPacket(1, 1000, false, kFuStart), RtpPacket(2, 1000, false, kFuMiddle),
        RtpPacket(3, 1000, true, kSlice)},
       {{Unit(kSlice), 0, false, true}}},
      {"FU that never ends is cut by the next FU",
       {RtpPacket(1, 1000, false, kFuStart), RtpPacket(2, 1000, false, kFuMiddle),
        RtpPacket(3, 1000, false, kFuStart), RtpPacket(4, 1000, true, kFuEnd)},
       {{Unit({0x65, 0x11, 0x22, 0x55, 0x66}), 0, true, true}}},
      {"FU open at the marker only lacks its end flag and stays",
       {RtpPacket(1, 1000, false, kFuStart), RtpPacket(2, 1000, true, kFuMiddle),
        RtpPacket(3, 4600, true, kSlice)},
       {{Unit({0x65, 0x11, 0x22, 0x33, 0x44}), 0, true, false},
        {Unit(kSlice), 3600, false, false}}},
      {"parameter sets with their own time and marker lead the next picture",
       {RtpPacket(1, 1000, true, kSps), RtpPacket(2, 1000, true, kPps),
        RtpPacket(3, 4600, true, kIdr), RtpPacket(4, 8200, true, kSlice)},
       {{Cat({Unit(kSps), Unit(kPps), Unit(kIdr)}), 3600, true, false},
        {Unit(kSlice), 7200, false, false}}},
      {"a picture that lost everything passes its damage on",
       {RtpPacket(1, 1000, true, kSlice), RtpPacket(3, 4600, true, kFuEnd),
        RtpPacket(4, 8200, true, kSlice)},
       {{Unit(kSlice), 0, false, false}, {Unit(kSlice), 7200, false, true}}},
  };
  // Each case gets its own depacketizer, so sequence numbers, first time and pending damage do not
  // carry over from one case to the next.
  for (const auto& c : cases)
    ExpectPictures(Depacketize(AV_CODEC_ID_H264, c.packets), c.pictures, c.name);
}

// Cameras skip sequence numbers with nothing lost; only a unit that is really incomplete is
// cut, and only its picture is damaged.
TEST(RtpDepacketizer, SkippedSequenceNumbersCutOnlyIncompleteUnits) {
  // A jump in the numbers counts as loss only where something can be seen to be incomplete. From 1
  // to 3 between marked pictures or between whole units nothing is cut; from FU start 3 to FU end
  // 5 piece 4 is missing, so the unit is dropped and its picture damaged.
  const struct {
    const char* name;
    std::vector<TBytes> packets;
    // An unmarked picture followed by a jump depends on the sender. If it has marked a picture
    // before, the missing packet may have been the end of this one, so it is damaged. If it never
    // marks, a missing marker says nothing and the picture stays whole; the last picture of that
    // case is not listed, as no later packet ends it.
    std::vector<TPicture> pictures;
  } cases[] = {
      {"between whole pictures",
       {RtpPacket(1, 1000, true, kIdr), RtpPacket(3, 4600, true, kSlice),
        RtpPacket(7, 8200, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, false},
        {Unit(kSlice), 7200, false, false}}},
      {"between whole units of one picture",
       {RtpPacket(1, 1000, false, kSei), RtpPacket(3, 1000, false, kFuStart),
        RtpPacket(4, 1000, false, kFuMiddle), RtpPacket(5, 1000, true, kFuEnd)},
       {{Cat({Unit(kSei), Unit(kFuWhole)}), 0, true, false}}},
      {"across the 16-bit wrap",
       {RtpPacket(65533, 1000, true, kIdr), RtpPacket(0, 4600, false, kFuStart),
        RtpPacket(1, 4600, false, kFuMiddle), RtpPacket(2, 4600, true, kFuEnd)},
       {{Unit(kIdr), 0, true, false}, {Unit(kFuWhole), 3600, true, false}}},
      {"from a sender that never marks its pictures",
       {RtpPacket(1, 1000, false, kIdr), RtpPacket(3, 4600, false, kSlice),
        RtpPacket(5, 8200, false, kSlice), RtpPacket(6, 11800, false, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, false},
        {Unit(kSlice), 7200, false, false}}},
      {"inside an FU with its start and end: a middle piece is missing",
       {RtpPacket(1, 1000, true, kIdr), RtpPacket(2, 4600, false, kSlice),
        RtpPacket(3, 4600, false, kFuStart), RtpPacket(5, 4600, true, kFuEnd),
        RtpPacket(6, 8200, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, true},
        {Unit(kSlice), 7200, false, false}}},
      {"inside an FU across the 16-bit wrap",
       {RtpPacket(65534, 1000, false, kSei), RtpPacket(65535, 1000, false, kFuStart),
        RtpPacket(1, 1000, true, kFuEnd), RtpPacket(2, 4600, true, kSlice)},
       {{Cat({Unit(kSei), Unit(kSlice)}), 3600, false, true}}},
      {"after an unmarked picture of a sender that marks its pictures",
       {RtpPacket(1, 1000, true, kIdr), RtpPacket(2, 4600, false, kSlice),
        RtpPacket(4, 8200, true, kSlice)},
       {{Unit(kIdr), 0, true, false},
        {Unit(kSlice), 3600, false, true},
        {Unit(kSlice), 7200, false, false}}},
  };
  // The same path as in the test above, with H.264 rules and payload type 96.
  for (const auto& c : cases)
    ExpectPictures(Depacketize(AV_CODEC_ID_H264, c.packets), c.pictures, c.name);
}

// The same joining of units with the two-byte H.265 header, where the type is six bits above the
// lowest bit of the first byte: 0x40 >> 1 is 32, the VPS. A mask of 0x1F as in H.264 would give
// wrong types.
TEST(RtpDepacketizer, H265PacketsMakePictures) {
  const TBytes vps = {0x40, 0x01, 0x0C, 0x01};
  // Type 33, from 0x42 >> 1.
  const TBytes sps = {0x42, 0x01, 0x01, 0x01};
  // Type 34, from 0x44 >> 1.
  const TBytes pps = {0x44, 0x01, 0xC1, 0x72};
  const TBytes trail = {0x02, 0x01, 0xD0, 0x2F};  // TRAIL_R, no key
  const TBytes cra = {0x2A, 0x01, 0xAF, 0x09};    // CRA (21), key
  // FU (type 49) of IDR_W_RADL (19): payload header 62 01, FU headers S/-/E | 19.
  const TBytes fuStart = {0x62, 0x01, 0x93, 0xA1, 0xA2};
  // FU header 0x13 is type 19 with neither flag. The start piece has 0x80 added, giving 0x93, and
  // the end piece 0x40, giving 0x53.
  const TBytes fuMiddle = {0x62, 0x01, 0x13, 0xA3};
  const TBytes fuEnd = {0x62, 0x01, 0x53, 0xA4};
  // The rebuilt header: type 19 from the FU header goes back above the lowest bit, 19 << 1 = 0x26,
  // and the second byte 0x01 comes from the payload header. The FU header itself is dropped, so
  // three bytes of each packet are not payload.
  const TBytes idr = {0x26, 0x01, 0xA1, 0xA2, 0xA3, 0xA4};
  const struct {
    const char* name;
    std::vector<TBytes> packets;
    std::vector<TPicture> pictures;
  } cases[] = {
      {"single units",
       {RtpPacket(1, 0, true, cra), RtpPacket(2, 3600, true, trail)},
       {{Unit(cra), 0, true, false}, {Unit(trail), 3600, false, false}}},
      {"aggregation packet then FU",
       {RtpPacket(1, 0, false, Aggregate({0x60, 0x01}, {vps, sps, pps})),
        RtpPacket(2, 0, false, fuStart), RtpPacket(3, 0, false, fuMiddle),
        RtpPacket(4, 0, true, fuEnd)},
       {{Cat({Unit(vps), Unit(sps), Unit(pps), Unit(idr)}), 0, true, false}}},
      {"gap in the FU",
       {RtpPacket(1, 0, false, Aggregate({0x60, 0x01}, {vps, sps, pps})),
        RtpPacket(2, 0, false, fuStart), RtpPacket(4, 0, true, fuEnd),
        RtpPacket(5, 3600, true, trail)},
       {{Cat({Unit(vps), Unit(sps), Unit(pps), Unit(trail)}), 3600, false, true}}},
      {"parameter sets as a picture of their own lead the next",
       {RtpPacket(1, 0, true, Aggregate({0x60, 0x01}, {vps, sps, pps})),
        RtpPacket(2, 3600, true, cra)},
       {{Cat({Unit(vps), Unit(sps), Unit(pps), Unit(cra)}), 3600, true, false}}},
      {"PACI is not read",
       {RtpPacket(1, 0, false, {0x64, 0x01, 0x00}), RtpPacket(2, 0, true, trail)},
       {{Unit(trail), 0, false, true}}},
  };
  // Payload type 50, first byte 0x64, is dropped as a unit that can't be read, so the picture it
  // shares its time with comes out damaged rather than silently short.
  for (const auto& c : cases)
    ExpectPictures(Depacketize(AV_CODEC_ID_HEVC, c.packets), c.pictures, c.name);
}

// Packets that lie about their own size. Each stands between two good pictures: it must not
// be read past its end, nor lose the good pictures. The picture it belonged to is damaged,
// unless its fixed header could not be read: then it is no packet of the stream, and the
// number it leaves out cuts nothing.
TEST(RtpDepacketizer, TruncatedAndMalformedPacketsAreDropped) {
  // The pattern for the broken packets: 12 header bytes and the 4 bytes of kSei, 16 in all. Most
  // cases replace its first byte: 0x40 gives version 1, 0x8F claims 15 CSRCs, which are 60 bytes,
  // 0x90 sets the extension bit and 0xA0 the padding bit.
  const TBytes good = RtpPacket(2, 1000, false, kSei);
  const struct {
    const char* name;
    // Two cases by their numbers: the long extension claims 9 words, 36 bytes, but one byte
    // follows; the long padding ends in the count 16, the size of the whole packet, while its
    // payload has 4 bytes.
    TBytes packet;
    bool damages;
  } cases[] = {
      {"empty", {}, false},
      {"shorter than a header", TBytes(good.begin(), good.begin() + 11), false},
      {"version 1", Cat({{0x40}, TBytes(good.begin() + 1, good.end())}), false},
      {"CSRCs past the end", Cat({{0x8F}, TBytes(good.begin() + 1, good.end())}), true},
      {"extension header cut", Cat({{0x90}, TBytes(good.begin() + 1, good.begin() + 14)}), true},
      {"extension longer than the packet",
       Cat({{0x90}, TBytes(good.begin() + 1, good.begin() + 12), {0xBE, 0xDE, 0x00, 0x09, 1}}),
       true},
      {"padding longer than the payload",
       Cat({{0xA0}, TBytes(good.begin() + 1, good.end() - 1), {static_cast<uint8_t>(good.size())}}),
       true},
      {"padding count zero", Cat({{0xA0}, TBytes(good.begin() + 1, good.end() - 1), {0}}), true},
      {"payload empty", TBytes(good.begin(), good.begin() + 12), true},
      {"FU-A without its header", RtpPacket(2, 1000, false, {0x7C}), true},
      {"STAP-A unit past the end", RtpPacket(2, 1000, false, {0x78, 0x00, 0x09, 0x67, 0x42}), true},
      {"STAP-A size cut", RtpPacket(2, 1000, false, {0x78, 0x00, 0x02, 0x67, 0x42, 0x00}), true},
      {"STAP-B", RtpPacket(2, 1000, false, {0x79, 0x00, 0x01, 0x00, 0x02, 0x67, 0x42}), true},
      {"reserved type 30", RtpPacket(2, 1000, false, {0x1E, 0x00}), true},
  };
  for (const auto& c : cases) {
    // The broken packet has number 2 and time 1000 like the slice after it, so any damage must
    // show on that slice and not on the IDR picture, which its marker has already ended.
    const std::vector<TBytes> packets = {RtpPacket(1, 0, true, kIdr), c.packet,
                                         RtpPacket(3, 1000, true, kSlice)};
    ExpectPictures(Depacketize(AV_CODEC_ID_H264, packets),
                   {{Unit(kIdr), 0, true, false}, {Unit(kSlice), 1000, false, c.damages}}, c.name);
  }
  // H.265 needs two bytes of header where H.264 needs one, so a payload of one byte is already too
  // short here.
  const TBytes hevcTrail = {0x02, 0x01, 0xD0};
  const struct {
    const char* name;
    // The aggregation case announces a unit of 5 bytes and has one. The second picture is damaged
    // in all three cases, as their RTP headers are good and only the payload is not.
    TBytes payload;
  } hevcCases[] = {
      {"one byte", {0x02}},
      {"FU without its header", {0x62, 0x01}},
      {"AP unit past the end", {0x60, 0x01, 0x00, 0x05, 0x40}},
  };
  for (const auto& c : hevcCases) {
    const std::vector<TBytes> packets = {RtpPacket(1, 0, true, hevcTrail),
                                         RtpPacket(2, 1000, false, c.payload),
                                         RtpPacket(3, 1000, true, hevcTrail)};
    ExpectPictures(Depacketize(AV_CODEC_ID_HEVC, packets),
                   {{Unit(hevcTrail), 0, false, false}, {Unit(hevcTrail), 1000, false, true}},
                   c.name);
  }
}

TEST(RtpDepacketizer, APictureStopsGrowingAtItsLimit) {
  // Filled with 0xAB so that no start code can appear inside, and made a non-IDR slice by its
  // first byte. It is far larger than a real network packet, which lets a few pushes reach the
  // limit.
  TBytes big(60000, 0xAB);
  big[0] = 0x41;
  std::vector<TBytes> packets;
  // Each unit takes 60004 bytes in the picture, its start code included. The division rounds down,
  // so this many units fit and one more would pass the limit.
  const size_t fit = TRtpDepacketizer::kMaxAccessUnitBytes / (big.size() + 4);
  uint16_t seq = 1;
  // Three units more than fit, all with time 0 and no marker, so they belong to one picture that
  // has to refuse the last three.
  for (size_t i = 0; i < fit + 3; ++i) packets.push_back(RtpPacket(seq++, 0, false, big));
  packets.push_back(RtpPacket(seq++, 0, true, {}));  // an empty payload at the end: damage only
  // A new time and a whole slice: neither the refusal nor the damage may reach this picture.
  packets.push_back(RtpPacket(seq++, 3600, true, kSlice));
  const std::vector<TPicture> pictures = Depacketize(AV_CODEC_ID_H264, packets);
  ASSERT_EQ(pictures.size(), 2u);
  // The exact size shows that units are refused whole: nothing of the first one over the limit was
  // added.
  EXPECT_EQ(pictures[0].data.size(), fit * (big.size() + 4));
  EXPECT_LE(pictures[0].data.size(), TRtpDepacketizer::kMaxAccessUnitBytes);
  EXPECT_TRUE(pictures[0].damaged);
  EXPECT_EQ(pictures[1].data, Unit(kSlice));
  EXPECT_FALSE(pictures[1].damaged);
}

// A sender of SEI alone, picture after picture, must not make the lead grow without end.
TEST(RtpDepacketizer, ALeadWithoutPicturesStaysSmall) {
  // With its start code each SEI takes 1004 bytes, so keeping all 200 would make a lead of 200800
  // bytes.
  TBytes sei(1000, 0x11);
  sei[0] = 0x06;
  std::vector<TBytes> packets;
  uint16_t seq = 1;
  // Each SEI has its own time and a marker, so it ends a picture in which there is no slice. The
  // 16-bit number and the time both go on evenly, so no gap adds to what is tested.
  for (uint32_t i = 0; i < 200; ++i) packets.push_back(RtpPacket(seq++, i * 3600u, true, sei));
  packets.push_back(RtpPacket(seq++, 200 * 3600u, true, kIdr));
  const std::vector<TPicture> pictures = Depacketize(AV_CODEC_ID_H264, packets);
  // The 200 SEI packets make no picture; only the IDR slice does.
  ASSERT_EQ(pictures.size(), 1u);
  // Well below the 200800 bytes of an unbounded lead, without fixing the exact bound or which of
  // the SEI units are kept.
  EXPECT_LT(pictures[0].data.size(), 70'000u);
  EXPECT_TRUE(pictures[0].key);
  // Time runs from the first SEI even though no picture came out for it.
  EXPECT_EQ(pictures[0].pts, 200 * 3600);
  // The slice has to stand whole at the end, behind whatever was kept of the lead. The size check
  // comes first because the iterator would otherwise point before the beginning of the data.
  const TBytes tail = Unit(kIdr);
  ASSERT_GE(pictures[0].data.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pictures[0].data.end() - tail.size()));
}

// Unlike Depacketize, this pushes everything before the first Pop, as when the reader falls
// behind.
TEST(RtpDepacketizer, UnreadPicturesAreBoundedAndTheGapIsMarked) {
  TRtpDepacketizer depacketizer(AV_CODEC_ID_H264, 96);
  for (uint16_t i = 0; i < 100; ++i) {
    // The multiplication by 3600u is done in 32 bits: the last time, 99 * 3600 = 356400, would not
    // fit the 16 bits of i.
    const TBytes p = RtpPacket(i, i * 3600u, true, i == 0 ? kIdr : kSlice);
    depacketizer.Push(p.data(), p.size());
  }
  std::vector<TAccessUnit> got;
  TAccessUnit unit;
  while (depacketizer.Pop(unit)) got.push_back(unit);
  // At least two pictures are needed, so that the loop at the end has something to check; fewer
  // than 100 proves that some were dropped.
  ASSERT_GT(got.size(), 1u);
  ASSERT_LT(got.size(), 100u);
  // The oldest pictures are the ones dropped. The first one left carries the mark, since the
  // pictures before it, the key picture among them, are gone.
  EXPECT_TRUE(got.front().damaged);
  EXPECT_EQ(got.back().pts, 99 * 3600);
  // The rest follow each other directly, so one gap gives one mark.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].damaged) << i;
}

// One key picture from libx264 as a camera would send it: Annex B with SEI, SPS, PPS and a
// slice of several kilobytes. Empty when the encoder is not there.
TBytes EncodeKeyPicture() {
  // A fixed start value makes the same picture in every run.
  uint32_t noise = 12345;  // detail, so that the slice needs several packets
  // Held by reference, so the sequence runs on from one plane to the next instead of starting
  // over.
  const auto fill = [&noise](AVFrame& frame, int) {
    for (int plane = 0; plane < 3; ++plane) {
      // Planes 1 and 2 have half the width and height, as in 4:2:0. These sizes must agree with
      // the 320 by 240 given to the encoder below, or the fill writes past a plane or leaves part
      // of it unset.
      const int h = plane == 0 ? 240 : 120, w = plane == 0 ? 320 : 160;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Unsigned arithmetic wraps at 2^32, as this kind of generator needs. The pixel takes
          // the top byte, because the low bits repeat after short periods.
          noise = noise * 1664525u + 1013904223u;
          // Rows are linesize bytes apart, which may be more than the width because libavcodec
          // aligns them.
          frame.data[plane][y * frame.linesize[plane] + x] = static_cast<uint8_t>(noise >> 24);
        }
    }
  };
  const std::vector<TBytes> pictures = EncodeH264Pictures(1, 320, 240, fill);
  return pictures.size() == 1 ? pictures[0] : TBytes{};
}

// The round trip with a real encoder: split the picture into units, packetize them, depacketize,
// and compare with the units joined again.
TEST(RtpDepacketizer, RealPictureComesBackByteForByte) {
  const TBytes picture = EncodeKeyPicture();
  if (picture.empty()) GTEST_SKIP() << "libx264 encoder not available in libavcodec";
  const std::vector<TBytes> units = AnnexBUnits(picture);
  ASSERT_GE(units.size(), 3u);
  size_t largest = 0;
  TBytes expected;
  for (const TBytes& u : units) {
    largest = std::max(largest, u.size());
    // Built anew instead of compared with the encoder's output, because that may have three-byte
    // start codes while the depacketizer writes four bytes before every unit.
    expected = Cat({expected, Unit(u)});
  }
  // More than 4200 bytes can't go into three packets of 1400, so the slice must be sent as an FU
  // with middle pieces and not only a start and an end.
  ASSERT_GT(largest, 1400u * 3);

  // STAP-A for the units below a quarter of the MTU with their 3 bytes of overhead.
  uint16_t seq = 100;
  // Here 1400 / 4 - 3 = 347 is the limit below which units are aggregated. The stream starts at a
  // time far from zero, and the picture is still its first.
  const std::vector<TBytes> packets = PacketizeH264(units, 0x12345678u, seq, 1400, 1400 / 4 - 3);
  const std::vector<TPicture> got = Depacketize(AV_CODEC_ID_H264, packets);
  ASSERT_EQ(got.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure prints the short hex text and not several
  // kilobytes.
  EXPECT_TRUE(got[0].data == expected) << Hex(got[0].data) << "\n" << Hex(expected);
  EXPECT_TRUE(got[0].key);
  EXPECT_FALSE(got[0].damaged);
  // The parameter sets the recorder needs up front are those of the picture.
  const TBytes sets = AnnexBParameterSets(got[0].data.data(), got[0].data.size(), AV_CODEC_ID_H264);
  // Exactly the SPS and the PPS: SEI and slice must be left out. The check also guards the index
  // on the next line.
  ASSERT_EQ(AnnexBUnits(sets).size(), 2u);
  // Byte 4 is the first after the four-byte start code, and type 7 is the SPS, which has to come
  // before the PPS.
  EXPECT_EQ(sets[4] & 0x1F, 7);
}

// Sets are copied in the order of the input, each behind a four-byte start code even where the
// input had three. Zeros between a unit and the next start code, or at the end of the input,
// belong to no unit.
TEST(AnnexBParameterSets, PicksTheSetsInTheirOrder) {
  const TBytes hevcVps = {0x40, 0x01, 0x0C};
  const TBytes hevcSps = {0x42, 0x01, 0x01};
  const TBytes hevcPps = {0x44, 0x01, 0xC1};
  const TBytes hevcIdr = {0x26, 0x01, 0xAF};
  const TBytes hevcSei = {0x4E, 0x01, 0x05};
  const struct {
    const char* name;
    AVCodecID codec;
    // The type rules depend on the codec: 0x42 is an SPS in H.265 (0x42 >> 1 = 33), but type 2 in
    // H.264 (0x42 & 0x1F), so it is not picked there. Bytes without a start code hold no unit at
    // all, even if they begin like an SPS.
    TBytes input;
    TBytes sets;
  } cases[] = {
      {"H.264 three- and four-byte start codes", AV_CODEC_ID_H264,
       Cat({{0, 0, 1}, kSei, {0, 0, 0, 1}, kSps, {0, 0, 1}, kPps, {0, 0, 0, 1}, kIdr}),
       Cat({Unit(kSps), Unit(kPps)})},
      {"H.264 set last, trailing zeros dropped", AV_CODEC_ID_H264,
       Cat({{0, 0, 1}, kIdr, {0, 0, 1}, kPps, {0, 0}}), Unit(kPps)},
      {"H.264 without sets", AV_CODEC_ID_H264, Cat({{0, 0, 1}, kSlice}), {}},
      {"no start code", AV_CODEC_ID_H264, kSps, {}},
      {"H.265", AV_CODEC_ID_HEVC,
       Cat({{0, 0, 0, 1},
            hevcVps,
            {0, 0, 0, 1},
            hevcSps,
            {0, 0, 0, 1},
            hevcPps,
            {0, 0, 1},
            hevcSei,
            {0, 0, 1},
            hevcIdr}),
       Cat({Unit(hevcVps), Unit(hevcSps), Unit(hevcPps)})},
      {"H.265 rules do not apply to H.264", AV_CODEC_ID_H264, Cat({{0, 0, 1}, hevcSps}), {}},
      {"other codec", AV_CODEC_ID_MPEG4, Cat({{0, 0, 1}, kSps}), {}},
  };
  // The expected sets are all shorter than the 48 bytes Hex prints, so the text shows them whole.
  for (const auto& c : cases)
    EXPECT_EQ(Hex(AnnexBParameterSets(c.input.data(), c.input.size(), c.codec)), Hex(c.sets))
        << c.name;
}

TEST(Sdp, FirstVideoMediaIsRead) {
  // Lines end in CR LF here and in a bare LF in the next text; both have to be read. The control
  // before the first m= line belongs to the session, the one after it to the video.
  const std::string gstreamer =
      "v=0\r\n"
      "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
      "s=Session streamed with GStreamer\r\n"
      "t=0 0\r\n"
      "a=tool:GStreamer\r\n"
      "a=type:broadcast\r\n"
      "a=control:*\r\n"
      "a=range:npt=now-\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=framerate:25\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoLQSZ,aM48gA==;"
      "profile-level-id=42001e\r\n"
      "a=control:stream=0\r\n"
      "a=ts-refclk:local\r\n";
  // The audio comes first, and its control must not be taken for the video's. Of the two payload
  // types the first on the m= line, 97, counts although the rtpmap of 96 stands before it. The
  // codec name is in lower case, the fmtp fields have spaces after the semicolons, and the second
  // video is ignored.
  const std::string camera =
      "v=0\n"
      "o=- 1 1 IN IP4 127.0.0.1\n"
      "s=Media Presentation\n"
      "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/\n"
      "m=audio 0 RTP/AVP 0\n"
      "a=rtpmap:0 PCMU/8000\n"
      "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=2\n"
      "m=video 0 RTP/AVP 97 96\n"
      "a=rtpmap:96 MP4V-ES/90000\n"
      "a=rtpmap:97 h264/90000\n"
      "a=fmtp:97 profile-level-id=420029; packetization-mode=1; sprop-parameter-sets=Z0IAHpWoLQSZ\n"
      "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=1\n"
      "m=video 0 RTP/AVP 98\n"
      "a=rtpmap:98 H265/90000\n"
      "a=control:trackID=3\n";
  // The sets are given as PPS, SPS, VPS and must come out as VPS, SPS, PPS, because a decoder
  // needs each before the one that refers to it.
  const std::string hevc =
      "v=0\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H265/90000\r\n"
      "a=fmtp:96 sprop-pps=RAHBcrRiQA==; sprop-sps=QgEBAWAAAAMAAAMAAAMAAAMAlqA=; "
      "sprop-vps=QAEMAf//AWAAAAMAAAMAAAMAAAMAlqwJ\r\n"
      "a=control:track1\r\n";
  // A video whose codec is not supported is still returned, with AV_CODEC_ID_NONE, its payload
  // type and its control, so a caller has to check the codec too.
  const std::string other =
      "v=0\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:track1\r\n";
  // The first set is good and the second has a '*', which is not base64. The expected result is no
  // sets at all rather than half of them; the codec and payload type are still read.
  const std::string badBase64 =
      "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
      "a=fmtp:96 sprop-parameter-sets=Z0IAHpWoLQSZ,aM4*gA==\n";

  // Z0IAHpWoLQSZ decoded: 12 characters give 9 bytes, the first four, Z0IA, being 67 42 00.
  const TBytes h264Sps = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x2D, 0x04, 0x99};
  const TBytes h264Pps = {0x68, 0xCE, 0x3C, 0x80};
  // The 00 00 03 runs are part of the unit as it is sent and stay in; only the base64 is undone.
  const TBytes hevcVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                          0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x96, 0xAC, 0x09};
  const TBytes hevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x00,
                          0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x96, 0xA0};
  const TBytes hevcPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
  const struct {
    const char* name;
    std::string sdp;
    AVCodecID codec;
    int payloadType;
    int clockRate;
    // Empty when the session part has no control line, as in the last three cases.
    std::string sessionControl;
    std::string control;
    TBytes parameterSets;
  } cases[] = {
      {"GStreamer", gstreamer, AV_CODEC_ID_H264, 96, 90000, "*", "stream=0",
       Cat({Unit(h264Sps), Unit(h264Pps)})},
      {"camera with absolute controls", camera, AV_CODEC_ID_H264, 97, 90000,
       "rtsp://127.0.0.1:554/Streaming/Channels/101/",
       "rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=1", Unit(h264Sps)},
      {"H.265 sprops in decoding order", hevc, AV_CODEC_ID_HEVC, 96, 90000, "", "track1",
       Cat({Unit(hevcVps), Unit(hevcSps), Unit(hevcPps)})},
      {"unknown codec", other, AV_CODEC_ID_NONE, 26, 90000, "", "track1", {}},
      {"undecodable sets", badBase64, AV_CODEC_ID_H264, 96, 90000, "", "", {}},
  };
  for (const auto& c : cases) {
    const std::optional<TSdpVideo> video = ParseSdpVideo(c.sdp);
    // This stops the whole test, as the lines below would otherwise read an optional that holds
    // nothing.
    ASSERT_TRUE(video.has_value()) << c.name;
    EXPECT_EQ(video->codec, c.codec) << c.name;
    EXPECT_EQ(video->payloadType, c.payloadType) << c.name;
    EXPECT_EQ(video->clockRate, c.clockRate) << c.name;
    EXPECT_EQ(video->sessionControl, c.sessionControl) << c.name;
    EXPECT_EQ(video->control, c.control) << c.name;
    EXPECT_EQ(Hex(video->parameterSets), Hex(c.parameterSets)) << c.name;
  }

  // Without an m=video line there is no result, in contrast to a video with an unknown codec. The
  // empty text must give the same.
  for (const char* none : {"", "v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                           "v=0\na=control:*\nm=application 0 RTP/AVP 107\n"})
    EXPECT_FALSE(ParseSdpVideo(none).has_value()) << none;
}

// An empty control and "*" both mean the base itself. A control with its own rtsp scheme, in
// either case, replaces the base; others are appended with exactly one slash between. This is not
// ordinary URL resolution, where "stream=0" would replace "cam" and "/trackID=1" the whole path.
TEST(Sdp, ControlUrlsResolve) {
  const std::string base = "rtsp://127.0.0.1:8554/cam";
  const struct {
    std::string base, control, url;
  } cases[] = {
      {base, "", base},
      {base, "*", base},
      {base, "stream=0", base + "/stream=0"},
      {base + "/", "stream=0", base + "/stream=0"},
      {base + "/", "/trackID=1", base + "/trackID=1"},
      {base, "rtsp://127.0.0.1:554/other/trackID=1", "rtsp://127.0.0.1:554/other/trackID=1"},
      {base, "RTSP://127.0.0.1/x", "RTSP://127.0.0.1/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveControlUrl(c.base, c.control), c.url) << c.base << " + " << c.control;
}

}  // namespace
