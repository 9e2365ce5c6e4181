/*
 * Resolves each item to its camera through a callback at the moment the delegate needs the texts,
 * so the list itself holds no copy of name, address or description.
 */
#include "ui/cams_list_box.h"

#include "settings/pellmar_settings.h"
#include "ui/ui_common.h"

TCamsListBox::TCamsListBox(QWidget* parent, const TPellmarSettings* cameras)
    : QListWidget(parent), cameras_(cameras) {
  setObjectName("CamsListBox");
  delegate_ = new TCamListDelegate(this, [this](int row) -> std::optional<TCamListText> {
    const QListWidgetItem* it = item(row);
    if (!it || !cameras_) return std::nullopt;
    bool ok = false;
    // Text that is no number and an index GetItem returns null for both end in nullopt.
    const int pos = it->text().toInt(&ok);
    const THikVisionCAMSettings* cam = ok ? cameras_->GetItem(pos) : nullptr;
    if (!cam) return std::nullopt;
    return TCamListText{ToQ(cam->name), ToQ(cam->ip_address), FromStoredLines(cam->description)};
  });
  // Heights differ with the wrapped description, so Qt must not apply the first item's height to
  // all.
  setUniformItemSizes(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void TCamsListBox::RefreshCamList() {
  clear();
  // Without settings the list is just emptied.
  const int count = cameras_ ? cameras_->Count() : 0;
  for (int i = 0; i < count; ++i) addItem(QString::number(i));
  doItemsLayout();
}

int TCamsListBox::CamsListBoxMeasureItem(int index) const { return delegate_->MeasureItem(index); }

QPixmap TCamsListBox::CamsListBoxDrawItem(int index, int height, bool selectedOrFocused) const {
  return delegate_->DrawItem(index, height, selectedOrFocused);
}

void TCamsListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  // Heights follow the width the descriptions wrap in.
  doItemsLayout();
}
