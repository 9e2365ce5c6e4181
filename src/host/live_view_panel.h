#pragma once
// One of the nine live-view panels. Its caption shows while no picture is drawn into the
// frame sink laid over it: "CAM disabled" for a position without an enabled camera, the
// camera's name for an enabled one (whose live view is starting, or stopped).

#include <QLabel>
#include <cstdint>

class TLiveViewPanel : public QLabel {
  Q_OBJECT
 public:
  explicit TLiveViewPanel(QWidget* parent = nullptr);
  // The play window handle for the camera layer.
  uint32_t Handle() const { return handle_; }
  // The caption for an enabled camera, or "CAM disabled" for an empty name.
  void SetCamera(const QString& name);

 private:
  uint32_t handle_ = 0;
};
