#pragma once
// The drawing of one camera in a camera list, shared by the server window's list and the
// server settings dialog's list: the name in bold green (lime when selected or focused),
// the address in brackets beside it, the description wrapped below it, on white (navy when
// selected or focused). Window thread only.

#include <QListWidget>
#include <QPixmap>
#include <QString>
#include <QStyledItemDelegate>
#include <functional>
#include <optional>

// What one row shows.
struct TCamListText {
  QString Name;
  QString Address;      // drawn in brackets
  QString Description;  // lines end with "\n"
};

class TCamListDelegate : public QStyledItemDelegate {
 public:
  // The camera a row shows; nullopt when the row shows none.
  using TCameraOf = std::function<std::optional<TCamListText>(int row)>;

  // Installs itself as list's item delegate; list owns it.
  TCamListDelegate(QListWidget* list, TCameraOf cameraOf);

  // Height of the row at the list's current width; 0 when it shows no camera.
  int MeasureItem(int row) const;
  // The row as it is copied into the list (client width x height); null when it shows no
  // camera or there is nothing to draw on.
  QPixmap DrawItem(int row, int height, bool selectedOrFocused) const;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  QListWidget* list_;
  TCameraOf cameraOf_;
};
