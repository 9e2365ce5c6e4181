/*
 * Measures and paints the rows of a camera list. Qt asks sizeHint for a row's size, which takes
 * its height from MeasureItem, and paint has DrawItem render the row into a pixmap that is then
 * copied to the list. Both paths ask cameraOf_ for the row's texts anew, so no camera data is kept
 * here. Measuring and drawing must use the same fonts, margins and wrap width, or descriptions get
 * cut.
 */
#include "ui/cam_list_delegate.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <utility>

namespace {

const QColor kNavy(0, 0, 128);
const QColor kLime(0, 255, 0);
const QColor kGreen(0, 128, 0);
constexpr int kMargin = 5;  // left of the name and the description, and below each row

QFont Bold(QFont f) {
  f.setBold(true);
  return f;
}

}  // namespace

TCamListDelegate::TCamListDelegate(QListWidget* list, TCameraOf cameraOf)
    : QStyledItemDelegate(list), list_(list), cameraOf_(std::move(cameraOf)) {
  // setItemDelegate does not take ownership; passing list to the base class as parent does.
  list->setItemDelegate(this);
}

int TCamListDelegate::MeasureItem(int row) const {
  const std::optional<TCamListText> cam = cameraOf_(row);
  if (!cam) return 0;
  const QFontMetrics regular(list_->font());
  const QFontMetrics bold(Bold(list_->font()));
  // Name and "[address]" share the first line.
  int height = std::max(bold.height(), regular.height());
  if (!cam->Description.isEmpty()) {
    // Wrapped in the width it is drawn in, so its last line is never cut.
    const int width = std::max(1, list_->viewport()->width() - 2 * kMargin);
    // Only the width limits the wrapping; the returned rectangle grows past the height of 10 when
    // the text needs more lines.
    height += regular
                  .boundingRect(QRect(0, 0, width, 10), Qt::TextWordWrap | Qt::AlignLeft,
                                cam->Description)
                  .height();
  }
  return height + kMargin;
}

QPixmap TCamListDelegate::DrawItem(int row, int height, bool selectedOrFocused) const {
  const std::optional<TCamListText> cam = cameraOf_(row);
  const int width = list_->viewport()->width();
  // A null pixmap tells paint to draw nothing.
  if (!cam || width <= 0 || height <= 0) return {};
  QPixmap picture(width, height);
  picture.fill(selectedOrFocused ? kNavy : Qt::white);

  QPainter p(&picture);
  const QFont regularFont = list_->font();
  const QFont boldFont = Bold(regularFont);
  const QFontMetrics bold(boldFont);

  p.setFont(boldFont);
  p.setPen(selectedOrFocused ? kLime : kGreen);
  p.drawText(QRect(kMargin, 2, width, bold.height()), Qt::AlignLeft | Qt::AlignTop, cam->Name);

  p.setFont(regularFont);
  p.setPen(selectedOrFocused ? Qt::white : Qt::black);
  // Measured in bold, as the name is drawn: a name 80 pixels wide ends at 85 and the address
  // starts at 90.
  const int addressX = bold.horizontalAdvance(cam->Name) + 2 * kMargin;
  // A name wider than the row would make the remaining width negative, so it stops at 0.
  p.drawText(QRect(addressX, 2, std::max(0, width - addressX), height),
             Qt::AlignLeft | Qt::AlignTop,
             QStringLiteral("[") + cam->Address + QStringLiteral("]"));
  p.drawText(QRect(kMargin, bold.height(), width - 2 * kMargin, height - bold.height()),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, cam->Description);
  return picture;
}

QSize TCamListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  return QSize(list_->viewport()->width(), MeasureItem(index.row()));
}

void TCamListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const bool marked =
      (option.state & QStyle::State_Selected) || (option.state & QStyle::State_HasFocus);
  const QPixmap item = DrawItem(index.row(), option.rect.height(), marked);
  if (!item.isNull()) painter->drawPixmap(option.rect.topLeft(), item);
}
