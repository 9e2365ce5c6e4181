// Start-code scanning and the joining of a picture's packets, on synthetic packets: what the
// reader thread and the recorder decide about a packet from its bytes alone.
#include "external/camera_sdk/annex_b.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "external/camera_sdk/access_unit.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Renders bytes for failure messages. Two digits, a blank and the terminating zero exactly fill
// the four bytes of buf.
std::string Hex(const TBytes& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", b);
    out += buf;
  }
  return out;
}

// A start code counts only if data follows it. Zeros that run to the end, or straight into the
// next start code, are padding. In {0, 0, 1, 0, 0, 1, 0x41} the first start code is therefore
// empty and the second supplies the unit. A start code needs two zeros, so a single zero and a 1
// are already data.
TEST(AnnexB, AUnitNeedsABytePastItsStartCode) {
  const struct {
    TBytes bytes;
    bool unit;
  } cases[] = {
      {{}, false},
      {{0x65, 0x88, 0x84}, false},  // no start code
      {{0, 0, 1}, false},           // start code at the very end
      {{0, 0, 1, 0x65}, true},
      {{0, 0, 0, 1, 0x67, 0x42}, true},     // four-byte start code
      {{0x12, 0x34, 0, 0, 1, 0x41}, true},  // behind leading bytes
      {{0, 0, 1, 0, 0}, false},             // zeros to the end: padding
      {{0, 0, 1, 0, 0, 1}, false},          // zeros straight into a start code
      {{0, 0, 1, 0, 0, 0, 0, 1}, false},
      {{0, 0, 1, 0, 0, 1, 0x41}, true},  // ... which begins a unit
      {{0, 0, 1, 0, 1}, true},           // one zero and a 1 are a unit's bytes
      {{0, 0, 1, 0, 5}, true},
      {{0, 0, 2, 0x65}, false},
  };
  // For the empty row data() may be null, so the function has to cope with a null pointer and
  // length 0.
  for (const auto& c : cases)
    EXPECT_EQ(AnnexBHasUnit(c.bytes.data(), c.bytes.size()), c.unit) << Hex(c.bytes);
}

// The answer is true only if there is at least one unit and none of them carries a picture. The
// unit type sits in the first byte after the start code: H.264 uses the low five bits, 0x67 & 0x1f
// = 7, and HEVC the six bits above the lowest, (0x42 >> 1) & 0x3f = 33. Read as H.264, 0x42 would
// be type 2, which is no parameter set, so the codec must be passed correctly.
TEST(AnnexB, ParameterSetsSeiAndDelimitersAreNoPicture) {
  const TBytes h264Sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e};
  const TBytes h264Pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const TBytes h264Idr = {0, 0, 1, 0x65, 0x88, 0x84};
  const TBytes h264Sei = {0, 0, 1, 0x06, 0x05, 0x01};
  const TBytes h264Aud = {0, 0, 1, 0x09, 0xf0};
  const TBytes hevcVps = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
  const TBytes hevcSps = {0, 0, 1, 0x42, 0x01, 0x01};
  const TBytes hevcPps = {0, 0, 1, 0x44, 0x01, 0xc1};
  const TBytes hevcAud = {0, 0, 1, 0x46, 0x01, 0x50};
  const TBytes hevcSeiPrefix = {0, 0, 1, 0x4e, 0x01, 0x05};
  const TBytes hevcSeiSuffix = {0, 0, 1, 0x50, 0x01, 0x05};
  const TBytes hevcIdr = {0, 0, 1, 0x26, 0x01, 0xaf};
  // Each part brings its own start code, so plain concatenation gives a well-formed packet of
  // several units.
  auto cat = [](std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    TBytes bytes;
    AVCodecID codec;
    bool only;
  } cases[] = {
      {cat({h264Sps, h264Pps}), AV_CODEC_ID_H264, true},
      {cat({h264Aud, h264Sei}), AV_CODEC_ID_H264, true},
      {cat({h264Sps, h264Pps, h264Idr}), AV_CODEC_ID_H264, false},
      {h264Idr, AV_CODEC_ID_H264, false},
      {{0x67, 0x42, 0x00}, AV_CODEC_ID_H264, false},  // no start code: no unit at all
      {{}, AV_CODEC_ID_H264, false},
      {cat({hevcVps, hevcSps, hevcPps}), AV_CODEC_ID_HEVC, true},
      {cat({hevcAud, hevcSeiPrefix, hevcSeiSuffix}), AV_CODEC_ID_HEVC, true},
      {cat({hevcVps, hevcSps, hevcPps, hevcIdr}), AV_CODEC_ID_HEVC, false},
      // The same bytes mean other units in the other codec.
      {h264Sps, AV_CODEC_ID_HEVC, false},
      {hevcSps, AV_CODEC_ID_H264, false},
      {cat({h264Sps, h264Pps}), AV_CODEC_ID_MPEG4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AnnexBParameterSetsOnly(c.bytes.data(), c.bytes.size(), c.codec), c.only)
        << Hex(c.bytes) << " codec " << c.codec;
}

// Extradata beginning with 1 is the configuration record of the length-prefixed form; a start
// code, or no extradata, means Annex B. That default holds only for H.264 and HEVC: MJPEG without
// extradata gives false.
TEST(AnnexB, StreamFormFromTheParameterSets) {
  const uint8_t avcc[] = {1, 0x42, 0x00, 0x1e};
  const uint8_t startCode[] = {0, 0, 0, 1, 0x67};
  const struct {
    AVCodecID codec;
    const uint8_t* extradata;
    int size;
    bool annexB;
  } cases[] = {
      {AV_CODEC_ID_H264, nullptr, 0, true}, {AV_CODEC_ID_H264, startCode, 5, true},
      {AV_CODEC_ID_H264, avcc, 4, false},   {AV_CODEC_ID_HEVC, nullptr, 0, true},
      {AV_CODEC_ID_HEVC, avcc, 4, false},   {AV_CODEC_ID_MJPEG, nullptr, 0, false},
  };
  EXPECT_FALSE(IsAnnexB(nullptr));
  for (const auto& c : cases) {
    AVCodecParameters par{};
    par.codec_id = c.codec;
    // FFmpeg declares the field as non-const. The cast relies on IsAnnexB only reading, since the
    // arrays behind it are const.
    par.extradata = const_cast<uint8_t*>(c.extradata);
    par.extradata_size = c.size;
    EXPECT_EQ(IsAnnexB(&par), c.annexB) << c.codec << " extradata " << c.size;
  }
}

// The time stamps and the key flag are set after av_new_packet, because that call resets the
// packet's fields to their defaults.
TAvPacket Packet(const TBytes& bytes, int64_t pts, bool key = false) {
  TAvPacket p(av_packet_alloc());
  if (!bytes.empty() && av_new_packet(p.get(), static_cast<int>(bytes.size())) == 0)
    std::copy(bytes.begin(), bytes.end(), p->data);
  p->pts = p->dts = pts;
  if (key) p->flags |= AV_PKT_FLAG_KEY;
  return p;
}

// Packets are joined when both carry the same known time, or when the held one has only parameter
// sets, whose own time then does not matter. Two missing times are no match: AV_NOPTS_VALUE on
// both sides gives false for a slice. The last row holds the same parameter-set bytes, but under
// MJPEG they do not count as such.
TEST(AccessUnit, PacketsOfOnePictureAreJoined) {
  const TBytes sps = {0, 0, 0, 1, 0x67, 0x42};
  const TBytes slice = {0, 0, 1, 0x41, 0x9a};
  const struct {
    TBytes held;
    int64_t heldPts;
    int64_t nextPts;
    AVCodecID codec;
    bool same;
  } cases[] = {
      {slice, 3600, 3600, AV_CODEC_ID_H264, true},   // a picture split in two
      {slice, 3600, 7200, AV_CODEC_ID_H264, false},  // the next picture
      {sps, 0, 3600, AV_CODEC_ID_H264, true},        // parameter sets sent apart
      {sps, AV_NOPTS_VALUE, 3600, AV_CODEC_ID_H264, true},
      {slice, AV_NOPTS_VALUE, AV_NOPTS_VALUE, AV_CODEC_ID_H264, false},
      {sps, 0, 3600, AV_CODEC_ID_MJPEG, false},
  };
  for (const auto& c : cases) {
    const TAvPacket held = Packet(c.held, c.heldPts);
    const TAvPacket next = Packet(slice, c.nextPts);
    EXPECT_EQ(SameAccessUnit(held.get(), next.get(), c.codec), c.same)
        << Hex(c.held) << c.heldPts << " -> " << c.nextPts;
  }

  // The two packets differ in time and key flag, and only the body gets a duration and stream
  // index, so the merged packet shows which side supplied each value.
  const TAvPacket head = Packet(sps, 0, true);
  TAvPacket body = Packet(slice, 3600);
  body->stream_index = 2;
  body->duration = 3600;
  const TAvPacket merged = MergePackets(head.get(), body.get());
  ASSERT_TRUE(merged);
  // The head's bytes come first and nothing is put between the two; a decoder needs the parameter
  // sets before the slice.
  EXPECT_EQ(TBytes(merged->data, merged->data + merged->size),
            (TBytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x41, 0x9a}));
  // The time comes from the picture, not from the parameter sets, whose 0 would place the merged
  // packet at the wrong moment.
  EXPECT_EQ(merged->pts, 3600);
  EXPECT_EQ(merged->dts, 3600);
  EXPECT_EQ(merged->duration, 3600);
  EXPECT_EQ(merged->stream_index, 2);
  EXPECT_TRUE(merged->flags & AV_PKT_FLAG_KEY);  // the parameter sets' key flag stays
}

}  // namespace
