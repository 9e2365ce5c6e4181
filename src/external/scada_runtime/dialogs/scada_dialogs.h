#pragma once
// The two tag selection dialogs of the runtime layer (Qt). Linking pvs_scada_dialogs
// registers them with the layer at start-up (RegisterScadaDialogs puts them back after a
// test replaced them); QEB_SelectTagDialog and JxSelectVariablesDialog then show
// TScadaTagSelectDialog with the runtime's tags, owned by the QWidget* passed as owner.

#include <QDialog>
#include <string>
#include <vector>

class QLineEdit;
class QListWidget;
class QPushButton;

void RegisterScadaDialogs();

// A list of tag names with a filter box. One name, or several when several is true.
class TScadaTagSelectDialog : public QDialog {
  Q_OBJECT
 public:
  TScadaTagSelectDialog(QWidget* parent, const QString& caption,
                        const std::vector<std::string>& tags, bool several);

  QLineEdit* FilterEdit() const { return filter_; }
  QListWidget* TagList() const { return list_; }
  QPushButton* OkButton() const { return ok_; }
  // The selected names that the filter shows, in list order.
  std::vector<std::string> Chosen() const;

 private:
  void ApplyFilter(const QString& text);
  void UpdateOk();

  QLineEdit* filter_;
  QListWidget* list_;
  QPushButton* ok_;
};
