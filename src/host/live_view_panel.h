#pragma once
// One of the nine live-view panels: "CAM disabled" until a camera's live view draws into
// the frame sink laid over it.

#include <QLabel>
#include <cstdint>

class TLiveViewPanel : public QLabel {
  Q_OBJECT
 public:
  explicit TLiveViewPanel(QWidget* parent = nullptr);
  // The play window handle for the camera layer.
  uint32_t Handle() const { return handle_; }

 private:
  uint32_t handle_ = 0;
};
