/*
 * Builds a framed panel with a bold, centred caption, starts it without a camera, then attaches a
 * frame sink and keeps its handle.
 */
#include "host/live_view_panel.h"

#include "external/camera_sdk/frame_sink_widget.h"

TLiveViewPanel::TLiveViewPanel(QWidget* parent) : QLabel(parent) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(1);
  setAlignment(Qt::AlignCenter);
  QFont f = font();
  f.setBold(true);
  setFont(f);
  SetCamera(QString());
  handle_ = AttachFrameSink(this);
}

void TLiveViewPanel::SetCamera(const QString& name) {
  setText(name.isEmpty() ? QStringLiteral("CAM disabled") : name);
}
