#pragma once
// The camera list of the server settings dialog: one owner-drawn item per camera, drawn by
// the camera list delegate the server window's list uses too. An item's text is the
// camera's index in the settings.

#include <QListWidget>
#include <QPixmap>

#include "ui/cam_list_delegate.h"

class TPellmarSettings;

class TCamsListBox : public QListWidget {
  Q_OBJECT
 public:
  // cameras is read while drawing and measuring; it must outlive the list.
  TCamsListBox(QWidget* parent, const TPellmarSettings* cameras);

  // Refills the list with "0" .. count - 1; every item is measured anew.
  void RefreshCamList();

  // Height of the item; 0 when its text is not the index of a camera.
  int CamsListBoxMeasureItem(int index) const;
  // The item as it is copied to the list (client width x item height); null when the
  // item's text is not the index of a camera.
  QPixmap CamsListBoxDrawItem(int index, int height, bool selectedOrFocused) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  const TPellmarSettings* cameras_;
  TCamListDelegate* delegate_;  // owned by this list
};
