#pragma once
// The whole configuration: the camera list (add, change, delete), the HTTP snapshot
// service and the archive limits. Camera edits go to the dialog's working copy; the
// caller's settings are written by SaveToSettings, which the entry function calls only
// after "Ok".

#include <QDialog>
#include <memory>
#include <vector>

#include "settings/pellmar_settings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class TCamsListBox;
class TClampSpinBox;

class THikVisionSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit THikVisionSettingsDialog(QWidget* parent);
  ~THikVisionSettingsDialog() override;

  void LoadFromSettings(const TPellmarSettings& settings);
  void SaveToSettings(TPellmarSettings& settings);
  void RefreshCamList();

  const TPellmarSettings& Working() const { return *Working_; }

 private:
  void OnAddCAMToList();
  void OnDeleteCAM();
  void OnChangeCAMSettings();
  void OnSelectDVRBaseFolder();
  // Selects item index (clamped to the last one) and enables the list when it has items.
  void SelectAndEnable(int index);
  // Index of the selected camera in Working, or -1.
  int SelectedCamera() const;
  void NameError();

  std::unique_ptr<TPellmarSettings> Working_;
  TCamsListBox* CamsListBox = nullptr;
  TClampSpinBox* HTTPPortSpinEdit = nullptr;
  QLineEdit* HTTPUserNameEdit = nullptr;
  QLineEdit* HTTPPasswordEdit = nullptr;
  QCheckBox* ServiceDisabledCheckBox = nullptr;
  QLineEdit* DVRBaseFolderEdit = nullptr;
  TClampSpinBox* MaxDVRSizeSpinEdit = nullptr;
  TClampSpinBox* MaxFileSizeSpinEdit = nullptr;
};

// Edits settings in a modal dialog over parent; true (and settings written) only on "Ok".
// unsavable, when given, receives the edited values a save would change, taken before
// the copy back into settings (which goes through the file form) changes them.
bool ExecuteServerSettingsDialog(QWidget* parent, TPellmarSettings& settings,
                                 std::vector<TUnsavableValue>* unsavable = nullptr);

// The operating system's folder chooser with prompt as its title; a chosen folder
// replaces path, cancel leaves it. Starts at the root; the current path is not preselected.
bool BrowseForFolder(QWidget* parent, const QString& prompt, QString& path);
