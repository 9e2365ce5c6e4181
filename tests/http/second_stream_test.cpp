// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <string>
#include <vector>

#include "jpeg_test_util.h"
#include "snapshot_fixture.h"

namespace {

constexpr const char* kSecondPath = "/Streaming/Channels/102";

// Time that stands while a request waits for its picture file, so the idle time is exact.
class TStillClock : public TSnapshotClock {
 public:
  explicit TStillClock(TFakeCameraBackend& backend) : Backend(backend) {}
  int64_t NowMs() override { return Now; }
  void SleepMs(int32_t) override { Backend.WaitForCaptures(); }
  std::atomic<int64_t> Now{1000};
  TFakeCameraBackend& Backend;
};

// "Full" is captured at the picture's own size, so its reply shows the stream it came from:
// the main stream's pictures are 96 x 72, the second stream's 48 x 36.
class TSecondStreamTest : public TSnapshotFixture {
 protected:
  void SetUp() override {
    TSnapshotFixture::SetUp();
    SetCameraSnapshotPath(kSecondPath);
    Backend->SetSecondStream(48, 36);
    Still = std::make_shared<TStillClock>(*Backend);
    Service->SetClock(Still);
    Service->SetStatusLine([this](const std::string& line) { Lines.push_back(line); });
    int32_t index = -1;
    Full = Settings.FindByName("Full", index);
    Full->shapshot_height = 0;
  }
  void TearDown() override {
    TSnapshotFixture::TearDown();
    SetCameraSnapshotPath("");
  }

  // Width of the picture a snapshot of "Full" answers; 0 = no picture.
  int SnapshotWidth() {
    const TSnapshotReply reply = Get("/Full/snapshot.jpg");
    const TJpegInfo info = ReadJpegInfo(reply.Body());
    return info.Valid ? info.Width : 0;
  }
  int32_t LastCaptureHandle() const {
    int32_t handle = -1;
    for (const TFakeCallRecord& c : Backend->Calls())
      if (c.Call == TFakeCall::CapturePicture) handle = c.Handle;
    return handle;
  }
  size_t SecondOpenings() const {
    const auto calls = Backend->Calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) {
      return c.Call == TFakeCall::RealPlay && c.Text == "second";
    }));
  }

  std::shared_ptr<TStillClock> Still;
  THikVisionCAMSettings* Full = nullptr;
  std::vector<std::string> Lines;
};

// Opened by the first capture, kept while captures come, closed once they stopped for the
// idle time, opened again by the next capture.
TEST_F(TSecondStreamTest, OpensOnDemandAndClosesWhenIdle) {
  EXPECT_EQ(SnapshotWidth(), 48);
  EXPECT_EQ(SecondOpenings(), 1u);
  EXPECT_EQ(Backend->OpenLiveViews(), 2);
  for (int i = 0; i < 3; ++i) {
    Still->Now += TSnapshotService::kSecondStreamIdleMs - 1;
    Service->CloseIdleSecondStreams();
    EXPECT_EQ(SnapshotWidth(), 48) << i;
  }
  EXPECT_EQ(SecondOpenings(), 1u);

  Still->Now += TSnapshotService::kSecondStreamIdleMs - 1;
  Service->CloseIdleSecondStreams();
  EXPECT_EQ(Backend->OpenLiveViews(), 2);
  Still->Now += 1;
  Service->CloseIdleSecondStreams();
  EXPECT_EQ(Backend->OpenLiveViews(), 1);  // the main stream's, untouched

  EXPECT_EQ(SnapshotWidth(), 48);
  EXPECT_EQ(SecondOpenings(), 2u);
  EXPECT_TRUE(Lines.empty());
  // Shutting the service down closes it without waiting for the idle time.
  Service->Stop();
  EXPECT_EQ(Backend->OpenLiveViews(), 1);
}

// A camera logged in anew: the view of the old login is stopped, one of the new login serves.
TEST_F(TSecondStreamTest, NewLoginGetsItsOwnView) {
  EXPECT_EQ(SnapshotWidth(), 48);
  const int32_t login = NET_DVR_Login("127.0.0.1", 8000, "admin", "camera-pw", nullptr);
  ASSERT_GE(login, 0);
  Full->UserID = login;
  EXPECT_EQ(SnapshotWidth(), 48);
  EXPECT_EQ(SecondOpenings(), 2u);
  EXPECT_EQ(Backend->OpenLiveViews(), 2);
}

// Whatever goes wrong with the second stream, the request gets its picture from the main
// stream, and the status log hears of it once, until the second stream delivered again.
TEST_F(TSecondStreamTest, StreamLostFallsBackToTheMainStreamWithOneLine) {
  ASSERT_EQ(SnapshotWidth(), 48);
  const int32_t second = LastCaptureHandle();
  TNetDvrStreamState lost{};
  CopyCameraText("камера закрыла соединение", lost.Reason, sizeof lost.Reason);
  for (int episode = 1; episode <= 2; ++episode) {
    Backend->SetStreamState(second, lost);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SnapshotWidth(), 96) << episode << " " << i;
    ASSERT_EQ(Lines.size(), static_cast<size_t>(episode));
    EXPECT_EQ(Lines.back(),
              "Full: второй поток (/Streaming/Channels/102) не отвечает, снимки идут из "
              "основного потока (камера закрыла соединение)");
    // The view reopens its stream by itself: the same view serves again.
    Backend->SetStreamState(second, TNetDvrStreamState{1});
    EXPECT_EQ(SnapshotWidth(), 48) << episode;
    EXPECT_EQ(LastCaptureHandle(), second);
  }
  EXPECT_EQ(SecondOpenings(), 1u);
}

TEST_F(TSecondStreamTest, FailedOpeningIsTriedAgainAfterAPause) {
  Backend->SetSecondStream(48, 36, DVR_ERR_STREAM_NOT_FOUND);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SnapshotWidth(), 96) << i;
    Still->Now += TSnapshotService::kSecondStreamRetryMs / 3 - 1;
  }
  EXPECT_EQ(SecondOpenings(), 1u);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find("(путь к видеопотоку не найден)"), std::string::npos) << Lines[0];
  Backend->SetSecondStream(48, 36);
  Still->Now += 3;
  EXPECT_EQ(SnapshotWidth(), 48);
  EXPECT_EQ(SecondOpenings(), 2u);
  EXPECT_EQ(Lines.size(), 1u);
}

// Without a second stream configured, or for a camera without its login, nothing changes.
TEST_F(TSecondStreamTest, MainStreamWhenNoneApplies) {
  SetCameraSnapshotPath("");
  EXPECT_EQ(SnapshotWidth(), 96);
  SetCameraSnapshotPath(kSecondPath);
  Full->UserID = -1;
  EXPECT_EQ(SnapshotWidth(), 96);
  EXPECT_EQ(SecondOpenings(), 0u);
  EXPECT_TRUE(Lines.empty());
}

}  // namespace
