#pragma once
// Settings of one camera on four pages: access data, link monitoring, snapshots and the
// archive with its alarm condition. Works on the controls only; the caller's record is
// written by SaveToSettings, which ExecuteCamSettingsDialog calls only after "Ok".

#include <QDialog>
#include <memory>

#include "settings/pellmar_settings.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TClampSpinBox;
class TEventInfoClass;

class TCamSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TCamSettingsDialog(QWidget* owner);
  ~TCamSettingsDialog() override;

  void LoadFromSettings(const THikVisionCAMSettings& camera);
  // Resets the record to its defaults, then writes every field from the controls.
  void SaveToSettings(THikVisionCAMSettings& camera);

 private:
  void OnTestConnection();
  void OnTagControlSelection(QLineEdit* target);
  void OnEditSavingConditionsBitBtn();
  void ClearConditionsBitBtnClick();

  std::unique_ptr<TEventInfoClass> Event_;
  QTabWidget* Pages_ = nullptr;
  QLineEdit* CAMNameEdit = nullptr;
  QPlainTextEdit* CAMDescriptionMemo = nullptr;
  QLineEdit* IPAddressEdit = nullptr;
  QLineEdit* UserNameEdit = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QCheckBox* EnabledCheckBox = nullptr;
  QCheckBox* ICMPCheckBox = nullptr;
  TClampSpinBox* ICMPTimeOutSpinEdit = nullptr;
  TClampSpinBox* ICMPTryCounterSpinEdit = nullptr;
  QLineEdit* ControlConnectionTagNameEdit = nullptr;
  QCheckBox* HTTPEnabledCheckBox = nullptr;
  TClampSpinBox* WidthSpinEdit = nullptr;
  TClampSpinBox* HeightSpinEdit = nullptr;
  QPlainTextEdit* ConditionsMemo = nullptr;
  TClampSpinBox* SavingIntervalSpinEdit = nullptr;
  TClampSpinBox* MaxContiniousRecordTimeSpinEdit = nullptr;
  QLineEdit* RecordStateTagNameEdit = nullptr;
  QCheckBox* SaveArchiveCheckBox = nullptr;
};

// Edits camera in a modal dialog over owner; true (and camera written) only on "Ok".
bool ExecuteCamSettingsDialog(QWidget* owner, THikVisionCAMSettings& camera);
