/*
 * Fills a list whose items hold only a camera's position as text; the delegate calls back through
 * EntryOf to turn that text into name, address and description, so drawing reads cameras_ and not
 * the items.
 */
#include "host/cam_list_box.h"

#include "ui/ui_common.h"

TCamListBox::TCamListBox(QWidget* parent) : QListWidget(parent) {
  setObjectName("CAMListBox");
  delegate_ = new TCamListDelegate(this, [this](int row) -> std::optional<TCamListText> {
    const TCamListEntry* cam = EntryOf(row);
    if (!cam) return std::nullopt;
    return TCamListText{ToQ(cam->name), ToQ(cam->ip_address), FromStoredLines(cam->description)};
  });
  setUniformItemSizes(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void TCamListBox::FillCAMList(std::vector<TCamListEntry> cameras) {
  setUpdatesEnabled(false);
  // Stored before the items change, so a position looked up while they are added finds its new
  // camera.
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
  // With three cameras "2" is the last valid text; "3" or a non-number gives null.
  if (!ok || pos < 0 || static_cast<size_t>(pos) >= cameras_.size()) return nullptr;
  return &cameras_[static_cast<size_t>(pos)];
}

int TCamListBox::CAMListBoxMeasureItem(int index) const { return delegate_->MeasureItem(index); }

QPixmap TCamListBox::CAMListBoxDrawItem(int index, const QRect& rect, bool marked) const {
  return delegate_->DrawItem(index, rect.height(), marked);
}
