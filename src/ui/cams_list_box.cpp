#include "ui/cams_list_box.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyledItemDelegate>

#include "settings/pellmar_settings.h"
#include "ui/ui_common.h"

namespace {

const QColor kNavy(0, 0, 128);
const QColor kLime(0, 255, 0);
const QColor kGreen(0, 128, 0);

QFont Bold(QFont f) {
  f.setBold(true);
  return f;
}

const THikVisionCAMSettings* CameraOf(const QListWidget* list, const TPellmarSettings* cameras,
                                      int index) {
  const QListWidgetItem* it = list->item(index);
  if (!it || !cameras) return nullptr;
  bool ok = false;
  const int pos = it->text().toInt(&ok);
  return ok ? cameras->GetItem(pos) : nullptr;
}

class TCamsListDelegate : public QStyledItemDelegate {
 public:
  explicit TCamsListDelegate(TCamsListBox* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return QSize(list_->viewport()->width(), list_->CamsListBoxMeasureItem(index.row()));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool marked =
        (option.state & QStyle::State_Selected) || (option.state & QStyle::State_HasFocus);
    const QPixmap item = list_->CamsListBoxDrawItem(index.row(), option.rect.height(), marked);
    if (!item.isNull()) painter->drawPixmap(option.rect.topLeft(), item);
  }

 private:
  TCamsListBox* list_;
};

}  // namespace

TCamsListBox::TCamsListBox(QWidget* parent, const TPellmarSettings* cameras)
    : QListWidget(parent), cameras_(cameras) {
  setObjectName("CamsListBox");
  setItemDelegate(new TCamsListDelegate(this));
  setUniformItemSizes(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void TCamsListBox::RefreshCamList() {
  clear();
  const int count = cameras_ ? cameras_->Count() : 0;
  for (int i = 0; i < count; ++i) addItem(QString::number(i));
  doItemsLayout();
}

int TCamsListBox::CamsListBoxMeasureItem(int index) const {
  const THikVisionCAMSettings* cam = CameraOf(this, cameras_, index);
  if (!cam) return 0;
  const QFontMetrics regular(font());
  const QFontMetrics bold(Bold(font()));
  const int width = viewport()->width();
  const QString description = FromStoredLines(cam->description);
  int height = std::max(bold.height(), regular.height());
  if (!description.isEmpty())
    // Wrapped in the box the description is drawn in, so no line is cut at the bottom.
    height +=
        regular.boundingRect(QRect(0, 0, width - 10, 10), Qt::TextWordWrap, description).height();
  return height + 5;
}

QPixmap TCamsListBox::CamsListBoxDrawItem(int index, int height, bool selectedOrFocused) const {
  const THikVisionCAMSettings* cam = CameraOf(this, cameras_, index);
  const int width = viewport()->width();
  if (!cam || width <= 0 || height <= 0) return QPixmap();
  QPixmap picture(width, height);
  picture.fill(selectedOrFocused ? kNavy : Qt::white);
  QPainter p(&picture);
  const QFont regularFont = font();
  const QFont boldFont = Bold(font());
  const QFontMetrics bold(boldFont);
  const QString name = QString::fromStdString(cam->name);

  p.setFont(boldFont);
  p.setPen(selectedOrFocused ? kLime : kGreen);
  p.drawText(QRect(5, 2, width, bold.height()), Qt::AlignLeft | Qt::AlignTop, name);

  p.setFont(regularFont);
  p.setPen(selectedOrFocused ? Qt::white : Qt::black);
  const QString address =
      QStringLiteral("[") + QString::fromStdString(cam->ip_address) + QStringLiteral("]");
  p.drawText(QRect(bold.horizontalAdvance(name) + 10, 2, width, bold.height()),
             Qt::AlignLeft | Qt::AlignTop, address);
  p.drawText(QRect(5, bold.height(), width - 10, height - bold.height()),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, FromStoredLines(cam->description));
  return picture;
}

void TCamsListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  // Heights follow the width the descriptions wrap in.
  doItemsLayout();
}
