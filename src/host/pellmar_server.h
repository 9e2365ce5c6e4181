#pragma once
// The server itself, without a window: start-up and shutdown in their fixed order, the
// camera connections, the camera layer's event messages and the status log. The window
// (or the headless runner) owns one and lends it what only it has: its message handle,
// the live-view panels, the camera list and the busy cursor.
//
// Threads: the host thread (the one that created the object) runs ConnectRuntime,
// StartUp, ShutDown and WMDVRMessage. Each camera is connected on its own check thread,
// all at once; StartUp does not wait for them. OnCAMConnectionChanged runs on check
// threads. AddStatusLine runs anywhere.
//
// The server owns the check threads. ShutDown asks all of them to stop (which also cuts
// short their probes, logins and live-view reads) before it waits for any.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/service_notifier.h"
#include "host/status_log.h"
#include "host/stop_reason.h"
#include "journal/event_journal.h"
#include "monitor/cam_check_thread.h"
#include "settings/app_paths.h"
#include "settings/pellmar_settings.h"

class TIniFile;
class TSnapshotService;
class TWebService;

// What the host of the server lends it. Every member may be left empty.
struct THostServices {
  // Handle from RegisterHostWindow; messages of the runtime and the camera layer go there.
  uint32_t WindowHandle = 0;
  // Live-view panel for a camera position 0..8: its frame sink handle, 0 = none.
  std::function<uint32_t(int position)> PanelHandle;
  // Shows the configured cameras (host thread, once, during start-up).
  std::function<void(const TPellmarSettings& settings)> FillCAMList;
  // Busy cursor around a connection attempt; called on the host thread only.
  std::function<void()> BeginBusy;
  std::function<void()> EndBusy;
};

// Outside calls the server makes besides the two layers; empty members take the real
// ones. Tests replace them.
struct TServerHooks {
  // Pre-check of a camera address before its login (default ICMPPing).
  std::function<int32_t(const std::string& address, uint32_t timeoutMs)> Ping;
  // Handed to every check thread.
  TCamCheckHooks CheckHooks;
  // Start-up's wait for a busy runtime: the clock it measures with, and the pause between
  // two attempts (false: a stop was asked for, give up). Defaults: the steady clock and a
  // plain sleep.
  std::function<std::chrono::steady_clock::time_point()> SteadyNow;
  std::function<bool(std::chrono::milliseconds)> RuntimeRetryPause;
};

// Files and folders of one run.
struct TServerPaths {
  std::string ExecutablePath;  // handed to the runtime
  TAppPaths App;               // settings, INI, Temp/ and VideoData/
};

class TPellmarServer {
 public:
  TPellmarServer(THostServices services, TServerPaths paths, TServerHooks hooks = {},
                 TStatusLog::TClock clock = {});
  // Runs ShutDown when it has not run yet.
  ~TPellmarServer();
  TPellmarServer(const TPellmarServer&) = delete;
  TPellmarServer& operator=(const TPellmarServer&) = delete;

  // Connects to the SCADA runtime; the result is kept in RuntimeConnection. Negative: the
  // caller ends the process with exit code 1 without showing or printing anything.
  // A runtime that is there but too busy to answer in time (or answers what cannot be read)
  // is asked again until [runtime] start_timeout seconds (default 30) have passed since the
  // first attempt; when nothing listens at all, the first refusal is the answer.
  int32_t ConnectRuntime();
  // Everything after the runtime connection: INI, settings, folders, camera list, camera
  // layer set-up, check threads (configured), the HTTP service, then the threads start and
  // each connects its camera. Throws
  // std::runtime_error when a step fails in a way that ends start-up; what was started
  // before keeps running.
  void StartUp();
  // Disconnect, HTTP stop, cameras and check threads, settings. Safe to call twice.
  // reason: why the server stops; the journal keeps its Russian text.
  void ShutDown(const TStopReason& reason = {});

  // Opens one camera's login and live view into `panel` (frame sink handle, 0 = none).
  // Results are left in the record's UserID and RealPlayHandle.
  void ConnectCAM(THikVisionCAMSettings& cam, uint32_t panel);
  // The check threads' connection callback.
  void OnCAMConnectionChanged(const std::string& name, bool connected, int32_t& userID,
                              int32_t& realPlayHandle);
  // WM_DVR_MESSAGE: one status line with the event code's text. Returns the message
  // result, 1.
  intptr_t WMDVRMessage(uintptr_t wParam, intptr_t lParam);

  void AddStatusLine(std::string_view text) { log_.AddStatusLine(text); }
  TStatusLog& StatusLog() { return log_; }

  int32_t RuntimeConnection() const { return RuntimeConnection_; }
  // The running settings; null before StartUp and after ShutDown.
  TPellmarSettings* Settings() { return settings_.get(); }
  // The snapshot service; null before StartUp and after ShutDown.
  TSnapshotService* HttpService() { return http_.get(); }
  // The browser interface; null when the INI's [web] port is 0 or missing, or it could not
  // listen.
  TWebService* WebService() { return web_.get(); }
  const TServerPaths& Paths() const { return paths_; }
  // The event journal (pellmar_video_server.events.sqlite in the data folder); null before
  // StartUp.
  pvs::journal::TEventJournal* Journal() { return journal_.get(); }
  // For the service watchdog, from any thread between StartUp and ShutDown: the camera
  // counts, each check thread's passes and the snapshot service's answers. Never waits on a
  // camera: one being connected right now counts as not connected.
  TServiceProgress Progress();

 private:
  void SetUpCameraLayer();
  // One configured, not yet started check thread per enabled camera.
  void CreateCheckThreads();
  // "" when listening (or switched off), else why not.
  std::string StartHttpService();
  // INI [web]: port (0 or missing = off) and bind. A failure to listen is a status line;
  // the rest of the server runs on.
  void StartWebService(const TIniFile& ini);
  bool OnHostThread() const { return std::this_thread::get_id() == hostThread_; }
  std::mutex& CameraLock(int32_t index);
  int32_t IndexOf(const THikVisionCAMSettings& cam) const;
  // A failed step of a connection: its lines go to the status log when the failure differs
  // from the last one of this camera, then only as a reminder every ten minutes.
  void ConnectFailed(int32_t index, const std::string& name, const std::string& sdkLine,
                     uint32_t error, const std::string& reason);
  TDateTime Now() const;

  THostServices services_;
  TServerPaths paths_;
  TServerHooks hooks_;
  TStatusLog log_;
  std::thread::id hostThread_;

  int32_t RuntimeConnection_ = -1;
  // Outlives the check threads: a recording ended as they go is still journaled.
  std::unique_ptr<pvs::journal::TEventJournal> journal_;
  std::unique_ptr<TPellmarSettings> settings_;
  std::unique_ptr<TSnapshotService> http_;
  std::unique_ptr<TWebService> web_;
  // Per camera position: links made again after a loss (the browser interface shows it).
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> reconnects_;
  // One per camera position: serialises a camera's connect and disconnect between its
  // check thread and the shutdown.
  std::vector<std::unique_ptr<std::mutex>> cameraLocks_;
  // Per camera position, under its camera lock: how its last connection attempt failed.
  struct TConnectReport {
    TRepeatGate Gate;
    uint32_t Error = 0;  // DVR_ERR_ of the last attempt; 0 when it connected
  };
  std::vector<std::unique_ptr<TConnectReport>> connectReports_;
  TConnectReport* ConnectReport(int32_t index);  // null for a record not in the settings
  // One per enabled camera, in file order; records hold non-owning pointers to them.
  std::vector<std::unique_ptr<TCamCheckThread>> checkThreads_;
  // Beside each check thread: its camera and its passes so far (it reads the clock once a
  // pass).
  struct TCheckPasses {
    std::string Name;
    std::shared_ptr<std::atomic<uint64_t>> Count;
  };
  std::vector<TCheckPasses> checkPasses_;
  std::atomic<bool> shuttingDown_{false};
  bool shutDown_ = false;
};

// Archive base folder of the run: the setting trimmed (or the default folder when empty),
// created with any missing parents, with a trailing '/'. Creation failures are not
// reported here.
std::string PrepareArchiveBaseFolder(const std::string& baseFolderSetting,
                                     const TServerPaths& paths);
// The record-file size handed to the camera layer: values outside 50..1000 become 50.
uint32_t ClampMaxVideoFileSize(uint32_t megabytes);
// How long start-up waits for a runtime that is there but busy: [runtime] start_timeout
// seconds, 30 when missing or outside 0..3600.
constexpr int32_t kDefaultRuntimeStartTimeout = 30;
constexpr std::chrono::milliseconds kRuntimeStartRetryPause{250};
int32_t RuntimeStartTimeoutSeconds(const TIniFile& ini);
// The event journal's file in the data folder.
constexpr const char* kEventJournalFile = "pellmar_video_server.events.sqlite";
// A camera's journal rows are kept this many days before its oldest recording.
constexpr int64_t kJournalDaysBeyondArchive = 30;
