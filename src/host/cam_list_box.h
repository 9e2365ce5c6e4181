#pragma once
// The camera list of the server window: one owner-drawn item per configured camera, drawn
// by the camera list delegate the server settings dialog's list uses too.

#include <QListWidget>
#include <QPixmap>
#include <string>
#include <vector>

#include "ui/cam_list_delegate.h"

struct TCamListEntry {
  std::string name;
  std::string ip_address;
  std::string description;
};

class TCamListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit TCamListBox(QWidget* parent = nullptr);

  // Replaces the items with "0", "1", ... one per camera, in collection order.
  void FillCAMList(std::vector<TCamListEntry> cameras);
  const std::vector<TCamListEntry>& Cameras() const { return cameras_; }

  // Height of the item with that index; 0 when its text is not a camera position.
  int CAMListBoxMeasureItem(int index) const;
  // The item as it is copied to the list: client width x rect height.
  QPixmap CAMListBoxDrawItem(int index, const QRect& rect, bool selectedOrFocused) const;

 private:
  const TCamListEntry* EntryOf(int index) const;

  std::vector<TCamListEntry> cameras_;
  TCamListDelegate* delegate_;  // owned by this list
};
