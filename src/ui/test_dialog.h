#pragma once
// Tries typed-in camera access data: initialises the camera layer, logs in and plays the
// live view in the video panel, one log line per step. Closing the dialog stops the view,
// logs out and gives back only this dialog's hold on the camera layer, so a running
// server's cameras are left alone.

#include <QDialog>

#include "external/camera_sdk/connection_test.h"
#include "settings/pellmar_settings.h"

class QFrame;
class QListWidget;

class THikVisionTestDialog : public QDialog {
  Q_OBJECT
 public:
  THikVisionTestDialog(QWidget* owner, const THikVisionCAMSettings& camera);
  ~THikVisionTestDialog() override;

  // True once the test has run (it runs once, right after the dialog is first shown).
  bool TestFinished() const { return finished_; }
  const TConnectionTestSession& Session() const { return session_; }
  QListWidget* LogListBox() const { return LogListBox_; }
  QFrame* VideoPanel() const { return VideoPanel_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnShowDialog();
  void OnDestroyDialog();
  void AddLogLine(const std::string& line);

  THikVisionCAMSettings camera_;
  TConnectionTestSession session_;  // both handles -1 until the test runs
  uint32_t playWindow_ = 0;
  bool started_ = false;
  bool finished_ = false;
  QFrame* VideoPanel_ = nullptr;
  QListWidget* LogListBox_ = nullptr;
};

// Shows the test for a copy of camera; true when it was closed with "Ok".
bool ExecuteTestDialog(QWidget* owner, const THikVisionCAMSettings& camera);
