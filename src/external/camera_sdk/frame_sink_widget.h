#pragma once
// A widget that registers itself as a frame sink and draws the latest picture scaled to its
// size. Frames arrive on reader threads; drawing happens on the window thread.

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "external/camera_sdk/frame_sink.h"

class TFrameSinkWidget : public QWidget, public TFrameSink {
  Q_OBJECT
 public:
  explicit TFrameSinkWidget(QWidget* parent = nullptr);
  ~TFrameSinkWidget() override;

  // The play window handle for NET_DVR_RealPlay.
  uint32_t Handle() const { return handle_; }
  bool HasPicture() const;
  // Forgets the picture, so the panel behind shows through again (live view stopped).
  void ClearPicture();

  bool WantsFrames() const override { return shown_.load(std::memory_order_relaxed); }
  void DeliverFrame(const TVideoFrame& frame) override;
  void StreamEnded() override;
  void StreamLost() override;
  // The stream is lost: the widget shows that instead of a picture.
  bool ShowsStreamLost() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // A repaint from any thread; at most one waits at a time.
  void QueueRepaint();

  uint32_t handle_ = 0;
  std::atomic<bool> shown_{false};
  std::atomic<bool> updateQueued_{false};
  mutable std::mutex lock_;
  QImage latest_;
  bool lost_ = false;  // guarded by lock_
};

// Puts a sink widget over the whole of `panel` (the panel's caption stays visible until the
// first picture arrives) and returns its handle. The panel owns the widget.
uint32_t AttachFrameSink(QWidget* panel);
// The sink widget AttachFrameSink put on `panel`, or null.
TFrameSinkWidget* FrameSinkOf(QWidget* panel);
