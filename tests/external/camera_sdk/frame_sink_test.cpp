/*
 * Checks the registry that links a numeric handle to a frame sink: frames arrive only while the
 * sink is registered and wants them, and unregistering waits for a delivery in progress. The
 * counting sink records what reaches it in atomics, because a reader thread delivers while the
 * test thread looks on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "external/camera_sdk/frame_sink.h"

namespace {

class TCountingSink : public TFrameSink {
 public:
  std::atomic<bool> wants{true};
  std::atomic<int> frames{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> gone{false};
  bool WantsFrames() const override { return wants; }
  void DeliverFrame(const TVideoFrame& f) override {
    inside = true;
    EXPECT_FALSE(gone.load()) << "delivery after unregistering";
    // The test frames are 1 pixel wide, so this counts deliveries. The yield after it widens the
    // window in which unregistering can meet a running delivery.
    frames += f.Width;
    std::this_thread::yield();
    inside = false;
  }
};

TEST(FrameSinks, DeliveryFollowsRegistrationAndInterest) {
  TCountingSink sink;
  uint32_t h = RegisterFrameSink(&sink);
  ASSERT_NE(h, 0u);
  uint8_t px[3] = {};
  TVideoFrame f{1, 1, 3, px};
  EXPECT_TRUE(FrameSinkWantsFrames(h));
  EXPECT_TRUE(DeliverToFrameSink(h, f));
  sink.wants = false;
  EXPECT_FALSE(FrameSinkWantsFrames(h));
  EXPECT_FALSE(DeliverToFrameSink(h, f));
  EXPECT_FALSE(FrameSinkWantsFrames(0));
  EXPECT_FALSE(DeliverToFrameSink(0, f));
  UnregisterFrameSink(h);
  sink.wants = true;
  EXPECT_FALSE(DeliverToFrameSink(h, f));
  EXPECT_EQ(sink.frames, 1);
}

TEST(FrameSinks, UnregisterWaitsForARunningDelivery) {
  for (int round = 0; round < 20; ++round) {
    TCountingSink sink;
    uint32_t h = RegisterFrameSink(&sink);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      uint8_t px[3] = {};
      while (!stop) DeliverToFrameSink(h, {1, 1, 3, px});
    });
    while (sink.frames == 0) std::this_thread::yield();
    // Called while the reader is still delivering in a loop. Once it returns, the sink must be
    // idle and stay so.
    UnregisterFrameSink(h);
    sink.gone = true;  // from here on a delivery would be a use after free in real code
    EXPECT_FALSE(sink.inside.load());
    stop = true;
    reader.join();
  }
}

}  // namespace
