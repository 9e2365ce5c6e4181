#pragma once
// The editor of a camera's alarm condition: one of six event kinds with its tags and
// bounds, or a condition text of its own. "Да" accepts only a description whose tags the
// project knows and whose condition text decodes.

#include <QDialog>
#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QWidget;
class TEventInfoClass;

class TConditionsEditorDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TConditionsEditorDialog(QWidget* parent);
  ~TConditionsEditorDialog() override;

  void LoadEvent(const TEventInfoClass& description);
  void StoreEvent(TEventInfoClass& description) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnChangeEventType();
  void OnLockRangeEditor();
  void OnAddTagToList();
  void OnRemoveTagToList();
  void OnSetControlTagName(QLineEdit* target);
  void OkBitBtnClick();
  // Fills the description from the controls; false when a number cannot be read.
  bool ReadControls();
  void ShowError(const QString& text);
  void SelectLastTag();
  void LockSpaceSimbol();  // installs the key filter on the ten edits

  std::unique_ptr<TEventInfoClass> Event_;
  QComboBox* EventTypesComboBox = nullptr;
  QLineEdit* EventIDEdit = nullptr;
  std::array<QWidget*, 6> Panels_{};
  QListWidget* ChangedTagListBox = nullptr;
  QLineEdit* BecomeLowerEdit = nullptr;
  QLineEdit* BecomeLowerRangeEdit = nullptr;
  QCheckBox* BecomeLowerMinWorkRangeCheckBox = nullptr;
  QLineEdit* BecomeHiEdit = nullptr;
  QLineEdit* BecomeHiRangeEdit = nullptr;
  QCheckBox* BecomeHiMinWorkRangeCheckBox = nullptr;
  QLineEdit* InRangeTagEdit = nullptr;
  QLineEdit* InRangeLoValueEdit = nullptr;
  QCheckBox* InRangeUseLoWorkCheckBox = nullptr;
  QLineEdit* InRangeHiValueEdit = nullptr;
  QCheckBox* InRangeUseHiWorkCheckBox = nullptr;
  QLineEdit* OutOfRangeTagEdit = nullptr;
  QLineEdit* OutOfRangeLoValueEdit = nullptr;
  QCheckBox* OutOfRangeUseLoWorkCheckBox = nullptr;
  QLineEdit* OutOfRangeHiValueEdit = nullptr;
  QCheckBox* OutOfRangeUseHiWorkCheckBox = nullptr;
  QPlainTextEdit* UserDefineConditions = nullptr;
  std::array<QLineEdit*, 4> TagEdits_{};
  std::array<std::pair<QLineEdit*, QCheckBox*>, 6> RangePairs_{};
};

// Edits description in a modal dialog over parent; true (and description written) only
// when the dialog closed with "Да".
bool ExecuteConditionsEditor(QWidget* parent, TEventInfoClass& description);
