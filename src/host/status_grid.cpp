/*
 * Shows status lines in a read-only table of two fixed columns. The constructor settles the layout
 * and selection rules, and AppendLine then adds one row per line.
 */
#include "host/status_grid.h"

#include <QHeaderView>

TStatusListEditor::TStatusListEditor(QWidget* parent) : QTableWidget(0, 2, parent) {
  setObjectName("StatusListEditor");
  setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Статус")});
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  setColumnWidth(0, 150);
  // With the first column this makes 623 pixels, and fixed sections keep the user from dragging
  // the widths.
  setColumnWidth(1, 473);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(18);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setAutoScroll(false);
  // The two columns fill the grid; the vertical scroll bar may cover the end of a long text.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TStatusListEditor::AppendLine(const TStatusLine& line) {
  // Taken before the insert, the count is the new row's index.
  const int row = rowCount();
  insertRow(row);
  // The table takes ownership of the items.
  setItem(row, 0, new QTableWidgetItem(QString::fromStdString(line.key)));
  setItem(row, 1, new QTableWidgetItem(QString::fromStdString(line.text)));
}
