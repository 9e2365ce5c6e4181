#pragma once
// The server window: camera list, status log, nine live views, three buttons and the tray
// icon. It owns the server object and lends it what only a window has.

#include <QDialog>
#include <QIcon>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host/pellmar_server.h"

class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class TCamListBox;
class TLiveViewPanel;
class TStatusListEditor;

// What "Настроить..." runs: the settings dialog flow on a fresh copy of the settings file.
using TSettingsButtonHandler =
    std::function<void(QWidget* parent, const std::string& settingsFile)>;
// Installed once by the program before the window is created.
void SetSettingsButtonHandler(TSettingsButtonHandler handler);

// The window caption, also the tray icon's tip.
extern const char* const kPellmarWindowCaption;

class TPellmarWindow : public QDialog {
  Q_OBJECT
 public:
  explicit TPellmarWindow(TServerPaths paths, QWidget* parent = nullptr);
  ~TPellmarWindow() override;

  // Start-up. False: the runtime refused the connection; the caller ends the process with
  // exit code 1 and nothing has been shown. True: the window is running, shown when there
  // is no tray or when a start-up step failed (its text then stands in an error box).
  // connected runs once the runtime has accepted the connection, before the rest.
  bool OnCreateDialog(const std::function<void()>& connected = {});
  // Shutdown; runs once, also from the destructor.
  void OnDestroyDialog();

  void WMHostCommand(uintptr_t wParam, intptr_t lParam);
  void WMTrayIcon(uintptr_t wParam, intptr_t lParam);

  void HideBitBtnClick();
  void CloseBitBtnClick();
  void SettingsBitBtnClick();

  bool AddTrayIcon(uint32_t window, const QString& tip, uint32_t message);
  void RemoveTrayIcon(uint32_t window);

  uint32_t Handle() const { return handle_; }
  // Why the window closed, in words for standard error; empty while it is open.
  const TStopReason& CloseReason() const { return closeReason_; }
  // A stop signal arrived (any thread): the close request it posts is told by its name.
  void NoteStopSignal(int sig) { stopSignal_ = sig; }
  TPellmarServer& Server() { return *server_; }
  TLiveViewPanel* Panel(int index) const { return panels_.at(static_cast<size_t>(index)); }
  TCamListBox* CamList() const { return camList_; }
  TStatusListEditor* StatusList() const { return statusList_; }
  QSystemTrayIcon* TrayIcon() const { return tray_; }

  // Moves the queued status lines into the grid (window thread).
  void DrainStatusLines();

 signals:
  // The window has closed and shut the server down: the program ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape does not close the server window.
  void reject() override;

 private:
  void BuildControls();
  void Dispatch(uint32_t msg, uintptr_t wParam, intptr_t lParam);

  uint32_t handle_ = 0;
  std::unique_ptr<TPellmarServer> server_;
  QTabWidget* pages_ = nullptr;
  QTabWidget* camerasPages_ = nullptr;
  TCamListBox* camList_ = nullptr;
  TStatusListEditor* statusList_ = nullptr;
  std::array<TLiveViewPanel*, 9> panels_{};
  QPushButton* hideButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QPushButton* settingsButton_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QIcon TrayIconHandle;  // null until AddTrayIcon was called
  bool destroyed_ = false;
  TStopReason closeReason_;
  std::atomic<int> stopSignal_{0};
};
