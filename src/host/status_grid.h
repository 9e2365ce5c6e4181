#pragma once
// The status log grid: "Время" | "Статус", one row per line, oldest first.

#include <QTableWidget>

#include "host/status_log.h"

class TStatusListEditor : public QTableWidget {
  Q_OBJECT
 public:
  explicit TStatusListEditor(QWidget* parent = nullptr);

  // Appends at the bottom; neither the selection nor the scroll position moves.
  void AppendLine(const TStatusLine& line);
};
