#include "external/camera_sdk/frame_sink_widget.h"

#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>

TFrameSinkWidget::TFrameSinkWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  handle_ = RegisterFrameSink(this);
}

TFrameSinkWidget::~TFrameSinkWidget() { UnregisterFrameSink(handle_); }

bool TFrameSinkWidget::HasPicture() const {
  std::lock_guard guard(lock_);
  return !latest_.isNull();
}

void TFrameSinkWidget::ClearPicture() {
  {
    std::lock_guard guard(lock_);
    latest_ = QImage();
  }
  update();
}

void TFrameSinkWidget::DeliverFrame(const TVideoFrame& frame) {
  QImage view(frame.Pixels, frame.Width, frame.Height, frame.Stride, QImage::Format_BGR888);
  QImage copy = view.copy();  // the frame's memory belongs to the reader
  {
    std::lock_guard guard(lock_);
    latest_ = std::move(copy);
    lost_ = false;
  }
  QueueRepaint();
}

void TFrameSinkWidget::StreamEnded() {
  {
    std::lock_guard guard(lock_);
    latest_ = QImage();
    lost_ = false;
  }
  QueueRepaint();
}

void TFrameSinkWidget::StreamLost() {
  {
    std::lock_guard guard(lock_);
    latest_ = QImage();
    lost_ = true;
  }
  // Rare (once per loss): a plain queued repaint, not the coalesced one of the frames.
  QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

bool TFrameSinkWidget::ShowsStreamLost() const {
  std::lock_guard guard(lock_);
  return lost_;
}

void TFrameSinkWidget::QueueRepaint() {
  // One queued repaint at a time: a slow window thread skips frames instead of piling up.
  // The sink's registry entry keeps this object alive during the call; a repaint still
  // queued when the widget goes is dropped by Qt with it.
  if (!updateQueued_.exchange(true)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          updateQueued_ = false;
          update();
        },
        Qt::QueuedConnection);
  }
}

void TFrameSinkWidget::paintEvent(QPaintEvent*) {
  QImage image;
  bool lost = false;
  {
    std::lock_guard guard(lock_);
    image = latest_;
    lost = lost_;
  }
  if (lost) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 40, 40));
    painter.setPen(QColor(255, 180, 0));
    QFont f = font();
    f.setBold(true);
    painter.setFont(f);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Нет видеопотока.\nКамера переподключается..."));
    return;
  }
  if (image.isNull()) return;  // transparent: the panel's caption shows through
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), image);
}

void TFrameSinkWidget::showEvent(QShowEvent* event) {
  shown_ = true;
  QWidget::showEvent(event);
}

void TFrameSinkWidget::hideEvent(QHideEvent* event) {
  shown_ = false;
  QWidget::hideEvent(event);
}

void TFrameSinkWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update();
}

namespace {

// Keeps the sink widget covering its panel when the panel is resized.
class TFillParent : public QObject {
 public:
  TFillParent(QWidget* panel, QWidget* child) : QObject(child), panel_(panel), child_(child) {
    panel->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == panel_ && event->type() == QEvent::Resize) child_->setGeometry(panel_->rect());
    return false;
  }

 private:
  QWidget* panel_;
  QWidget* child_;
};

}  // namespace

uint32_t AttachFrameSink(QWidget* panel) {
  if (TFrameSinkWidget* existing = FrameSinkOf(panel)) return existing->Handle();
  auto* sink = new TFrameSinkWidget(panel);  // owned by the panel
  sink->setObjectName(QStringLiteral("FrameSink"));
  sink->setGeometry(panel->rect());
  new TFillParent(panel, sink);
  sink->show();
  return sink->Handle();
}

TFrameSinkWidget* FrameSinkOf(QWidget* panel) {
  return panel->findChild<TFrameSinkWidget*>(QStringLiteral("FrameSink"),
                                             Qt::FindDirectChildrenOnly);
}
