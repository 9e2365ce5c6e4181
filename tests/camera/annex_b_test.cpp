// Start-code scanning on synthetic packets: what the recorder decides about a packet from
// its bytes alone.
#include "camera/annex_b.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;

std::string Hex(const TBytes& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", b);
    out += buf;
  }
  return out;
}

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
  for (const auto& c : cases)
    EXPECT_EQ(AnnexBHasUnit(c.bytes.data(), c.bytes.size()), c.unit) << Hex(c.bytes);
}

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
    par.extradata = const_cast<uint8_t*>(c.extradata);
    par.extradata_size = c.size;
    EXPECT_EQ(IsAnnexB(&par), c.annexB) << c.codec << " extradata " << c.size;
  }
}

}  // namespace
