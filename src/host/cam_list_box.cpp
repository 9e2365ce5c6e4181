#include "host/cam_list_box.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

const QColor kNavy(0, 0, 128);
const QColor kLime(0, 255, 0);
const QColor kGreen(0, 128, 0);

QFont Bold(QFont f) {
  f.setBold(true);
  return f;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Descriptions come from the settings file with CR LF line ends.
QString Text(const std::string& s) {
  QString t = QString::fromStdString(s);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

class TCamListDelegate : public QStyledItemDelegate {
 public:
  explicit TCamListDelegate(TCamListBox* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return QSize(list_->viewport()->width(), list_->CAMListBoxMeasureItem(index.row()));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool marked = (option.state & QStyle::State_Selected) ||
                        (option.state & QStyle::State_HasFocus);
    QPixmap item = list_->CAMListBoxDrawItem(index.row(), option.rect, marked);
    if (!item.isNull()) painter->drawPixmap(option.rect.topLeft(), item);
  }

 private:
  TCamListBox* list_;
};

}  // namespace

TCamListBox::TCamListBox(QWidget* parent) : QListWidget(parent) {
  setObjectName("CAMListBox");
  setItemDelegate(new TCamListDelegate(this));
  setUniformItemSizes(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void TCamListBox::FillCAMList(std::vector<TCamListEntry> cameras) {
  setUpdatesEnabled(false);
  cameras_ = std::move(cameras);
  clear();
  for (size_t i = 0; i < cameras_.size(); ++i) addItem(QString::number(i));
  setUpdatesEnabled(true);
}

const TCamListEntry* TCamListBox::EntryOf(int index) const {
  const QListWidgetItem* it = item(index);
  if (!it) return nullptr;
  bool ok = false;
  const int pos = it->text().toInt(&ok);
  if (!ok || pos < 0 || static_cast<size_t>(pos) >= cameras_.size()) return nullptr;
  return &cameras_[static_cast<size_t>(pos)];
}

int TCamListBox::ClientWidth() const { return viewport()->width(); }

int TCamListBox::CAMListBoxMeasureItem(int index) const {
  const TCamListEntry* cam = EntryOf(index);
  if (!cam) return 0;
  const QFontMetrics regular(font());
  const QFontMetrics bold(Bold(font()));
  int height = bold.height();
  height = std::max(height, regular.height());  // "[" + address + "]" is one regular line
  if (!cam->description.empty()) {
    // Wrapped to the width the description is drawn in, so its last line is never cut.
    const int width = std::max(1, ClientWidth() - 10);
    height += regular
                  .boundingRect(QRect(0, 0, width, 10), Qt::TextWordWrap | Qt::AlignLeft,
                                Text(cam->description))
                  .height();
  }
  return height + 5;
}

QPixmap TCamListBox::CAMListBoxDrawItem(int index, const QRect& rect, bool marked) const {
  const TCamListEntry* cam = EntryOf(index);
  if (!cam || rect.height() <= 0) return {};
  const int width = std::max(1, ClientWidth());
  QPixmap pm(width, rect.height());
  pm.fill(marked ? kNavy : Qt::white);

  QPainter p(&pm);
  const QFont regular = font();
  const QFont bold = Bold(font());
  const QFontMetrics boldMetrics(bold);
  const QString name = Q(cam->name);

  p.setFont(bold);
  p.setPen(marked ? kLime : kGreen);
  p.drawText(QRect(5, 2, width, boldMetrics.height()), Qt::AlignLeft | Qt::AlignTop, name);

  p.setFont(regular);
  p.setPen(marked ? Qt::white : Qt::black);
  const int addressX = boldMetrics.horizontalAdvance(name) + 10;
  p.drawText(QRect(addressX, 2, std::max(0, width - addressX), rect.height()),
             Qt::AlignLeft | Qt::AlignTop, "[" + Q(cam->ip_address) + "]");

  const QRect descr(QPoint(5, boldMetrics.height()), QPoint(width - 5 - 1, rect.height() - 1));
  p.drawText(descr, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, Text(cam->description));
  return pm;
}
