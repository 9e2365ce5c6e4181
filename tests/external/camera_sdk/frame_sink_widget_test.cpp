// The panel widget: it asks for frames only while shown, draws the newest one over the
// panel, and stops being reachable when destroyed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <memory>
#include <thread>
#include <vector>

#include "external/camera_sdk/frame_sink.h"
#include "external/camera_sdk/frame_sink_widget.h"

namespace {

class SinkWidget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv, so they must outlive it; locals of this
    // function would not.
    static int argc = 1;
    static char name[] = "frame_sink_widget_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static QApplication* app_;
};

QApplication* SinkWidget::app_ = nullptr;

std::vector<uint8_t> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
  }
  return px;
}

// Follows one panel from attached to shown to hidden. Interest must change with visibility,
// because the thread that delivers frames asks by handle before it spends work on a picture.
TEST_F(SinkWidget, WantsFramesOnlyWhileShownAndDrawsTheNewest) {
  QLabel panel("CAM disabled");
  panel.resize(208, 136);
  const uint32_t handle = AttachFrameSink(&panel);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(AttachFrameSink(&panel), handle) << "one sink per panel";
  EXPECT_FALSE(FrameSinkWantsFrames(handle)) << "panel not shown yet";
  panel.show();
  QApplication::processEvents();
  EXPECT_TRUE(FrameSinkWantsFrames(handle));
  EXPECT_FALSE(FrameSinkOf(&panel)->HasPicture());

  auto px = Solid(64, 48, 0x20, 0x40, 0xC0);  // blue, green, red bytes
  // The frame comes from another thread, as a camera reader would deliver it. Joining and then
  // processing events lets work queued for the window's thread finish before the picture is
  // checked.
  std::thread reader([&] { EXPECT_TRUE(DeliverToFrameSink(handle, {64, 48, 64 * 3, px.data()})); });
  reader.join();
  QApplication::processEvents();
  ASSERT_TRUE(FrameSinkOf(&panel)->HasPicture());
  QImage shot = FrameSinkOf(&panel)->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(FrameSinkOf(&panel)->size(), panel.size()) << "the sink covers the panel";
  // The frame has one colour, so scaling cannot change the centre pixel. Distinct values for the
  // three channels would expose a swap of red and blue.
  const QColor c = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  EXPECT_EQ(c.red(), 0xC0);
  EXPECT_EQ(c.green(), 0x40);
  EXPECT_EQ(c.blue(), 0x20);

  panel.hide();
  QApplication::processEvents();
  EXPECT_FALSE(FrameSinkWantsFrames(handle)) << "a hidden panel costs no decoding";
}

// The handle outlives the panel here. Once the inner block has destroyed the panel, the old number
// must be refused and not lead to the dead widget.
TEST_F(SinkWidget, DestroyedPanelIsNoLongerReachable) {
  uint32_t handle = 0;
  {
    QLabel panel;
    handle = AttachFrameSink(&panel);
    panel.show();
    QApplication::processEvents();
    ASSERT_TRUE(FrameSinkWantsFrames(handle));
  }
  auto px = Solid(4, 4, 1, 2, 3);
  EXPECT_FALSE(FrameSinkWantsFrames(handle));
  EXPECT_FALSE(DeliverToFrameSink(handle, {4, 4, 12, px.data()}));
  QApplication::processEvents();  // a repaint queued before would touch freed memory
}

}  // namespace
