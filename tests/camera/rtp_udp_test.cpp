// What RTP over UDP needs beside the depacketizer: packets put back in order within a small
// window, and the receiver reports sent to the camera.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera/rtcp_report.h"
#include "camera/rtp_reorder.h"
#include "support/h264_rtp.h"

namespace {

using namespace std::chrono_literals;
using TTime = std::chrono::steady_clock::time_point;

// One packet whose single payload byte repeats its sequence number.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t time = 0) {
  return pvs::test::RtpPacket(seq, time, false, {static_cast<uint8_t>(seq)});
}

TEST(RtpReorder, PacketsLeaveInSequenceWithinTheWindow) {
  // An arrival: a sequence number, or a pause (kPause) of the given time.
  constexpr int kPause = -1;
  struct TArrival {
    int seq;
    std::chrono::milliseconds pause{0};
  };
  const struct {
    const char* name;
    std::vector<TArrival> arrivals;
    std::vector<int> out;  // in the order the sink got them
    TRtpReorder::TStats stats;
  } cases[] = {
      {"in order", {{1}, {2}, {3}}, {1, 2, 3}, {}},
      {"swapped", {{1}, {3}, {2}, {4}}, {1, 2, 3, 4}, {.reordered = 1}},
      {"duplicate, waiting and gone on", {{1}, {3}, {3}, {2}, {2}}, {1, 2, 3}, {1, 0, 2}},
      {"wrap at 65535", {{65534}, {0}, {65535}, {1}}, {65534, 65535, 0, 1}, {.reordered = 1}},
      {"a gap is given up after the window's time",
       {{1}, {3}, {kPause, 99ms}, {4}, {kPause, 1ms}, {5}},
       {1, 3, 4, 5},
       {2, 1, 0}},
      {"late beyond the window's time", {{1}, {3}, {kPause, 100ms}, {2}}, {1, 3}, {1, 1, 1}},
      {"a gap is given up when the window is full of later packets",
       {{1},  {3},  {4},  {5},  {6},  {7},  {8},  {9},  {10}, {11}, {12},
        {13}, {14}, {15}, {16}, {17}, {18}, {19}, {20}, {21}, {22}, {23},
        {24}, {25}, {26}, {27}, {28}, {29}, {30}, {31}, {32}, {33}, {34}},
       {1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34},
       {31, 1, 0}},
      {"a sender that restarts its numbers",
       {{40000}, {40002}, {7}, {8}},
       {40000, 40002, 7, 8},
       {1, 1, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int> out;
    TRtpReorder reorder([&](const uint8_t* rtp, size_t size) {
      ASSERT_EQ(size, 13u);
      out.push_back(rtp[2] << 8 | rtp[3]);
    });
    TTime now{};
    for (const TArrival& a : c.arrivals) {
      if (a.seq == kPause) {
        now += a.pause;
        reorder.Expire(now);
        continue;
      }
      const std::vector<uint8_t> p = Rtp(static_cast<uint16_t>(a.seq));
      reorder.Push(p.data(), p.size(), now);
    }
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(reorder.Stats().reordered, c.stats.reordered) << c.name;
    EXPECT_EQ(reorder.Stats().lost, c.stats.lost) << c.name;
    EXPECT_EQ(reorder.Stats().dropped, c.stats.dropped) << c.name;
  }
}

TEST(RtpReorder, SaysWhenAGapIsDue) {
  TRtpReorder reorder([](const uint8_t*, size_t) {});
  const TTime t0{};
  EXPECT_FALSE(reorder.Due());
  for (uint16_t seq : {1, 3}) {
    const std::vector<uint8_t> p = Rtp(seq);
    reorder.Push(p.data(), p.size(), t0 + std::chrono::milliseconds(seq));
  }
  EXPECT_EQ(reorder.Due(), t0 + 3ms + TRtpReorder::kWindowTime);
  reorder.Expire(*reorder.Due());
  EXPECT_FALSE(reorder.Due());
}

uint32_t Word(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

TEST(RtcpReceiver, ReportsLossHighestNumberAndTheLastSenderReport) {
  TRtcpReceiver rtcp(0xABCDEF01, "pvs@host", 90000);
  const TTime t0{};
  EXPECT_TRUE(rtcp.Report(t0).empty()) << "nothing to report before the first packet";
  // 65534, 65535, then 1 and 2: number 0 is lost across the wrap. Sent and received
  // 40 ms apart, so no jitter.
  int i = 0;
  for (uint16_t seq : {65534, 65535, 1, 2}) {
    const std::vector<uint8_t> p = Rtp(seq, 1000 + 3600 * static_cast<uint32_t>(i));
    rtcp.OnRtp(p.data(), p.size(), t0 + 40ms * i);
    i += seq == 65535 ? 2 : 1;
  }
  // A compound packet: a sender report with NTP time 0x11223344.55667788, then SDES.
  const std::vector<uint8_t> sr = {0x80, 200,  0,    6,    0x12, 0x34, 0x56, 0x78, 0x11,
                                   0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0,    0,
                                   0,    0,    0,    0,    0,    4,    0,    0,    0,
                                   9,    0x81, 202,  0,    1,    0x12, 0x34, 0x56, 0x78};
  rtcp.OnRtcp(sr.data(), sr.size(), t0 + 200ms);
  const std::vector<uint8_t> r = rtcp.Report(t0 + 1700ms);
  ASSERT_EQ(r.size(), 32u + 20u);
  EXPECT_EQ(Word(r, 0), 0x81C90007u);  // RR, one block, 8 words
  EXPECT_EQ(Word(r, 4), 0xABCDEF01u);
  EXPECT_EQ(Word(r, 8), 0x01020304u);        // the camera's SSRC
  EXPECT_EQ(Word(r, 12), (51u << 24) | 1u);  // 1 of 5 lost: 256/5, cumulative 1
  EXPECT_EQ(Word(r, 16), 65536u + 2u);       // highest number, one wrap
  EXPECT_EQ(Word(r, 20), 0u);                // jitter
  EXPECT_EQ(Word(r, 24), 0x33445566u);       // middle of the NTP time
  EXPECT_EQ(Word(r, 28), 98304u);            // 1.5 s in 1/65536 s
  EXPECT_EQ(Word(r, 32), 0x81CA0004u);       // SDES, 5 words
  EXPECT_EQ(std::string(r.begin() + 40, r.begin() + 48), "\x01\x08pvs@ho");
  EXPECT_EQ(r.back(), 0);
  // The next report covers only what came since this one.
  EXPECT_EQ(Word(rtcp.Report(t0 + 2s), 12), 1u);
}

}  // namespace
