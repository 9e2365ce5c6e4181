#include "host/pellmar_server.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/failure.h"
#include "base/host_messages.h"
#include "base/text.h"
#include "camera/stream_address.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "host/dvr_messages.h"
#include "http/snapshot_service.h"
#include "monitor/cam_check_thread.h"
#include "monitor/icmp_ping.h"
#include "monitor/video_archive.h"
#include "settings/camera_name.h"
#include "settings/ini_file.h"
#include "settings/program_values.h"
#include "web/web_service.h"

namespace {

constexpr uint16_t kCameraServicePort = 8000;
constexpr int kPanelCount = 9;
constexpr uint32_t kPreCheckTimeoutMs = 100;
constexpr int kRecordingJoinMs = 100;

std::string Dec(uint32_t v) { return std::to_string(v); }

// The status line of an enabled camera the server does not start, "" when it starts it.
std::string RefusedCameraLine(const THikVisionCAMSettings& cam) {
  const std::string problem = CameraNameProblem(cam.name);
  if (problem.empty()) return {};
  return PrintableCameraName(cam.name) + ": камера не запущена: " + problem + ".";
}

// From inside a catch block: a line on standard error naming the camera and what failed,
// without the camera's credentials. The status log keeps the lines it always had for a
// failed connection.
void LogCameraFailure(const THikVisionCAMSettings& cam, std::string_view what) {
  // The login is given the trimmed password; masking it masks the stored one too.
  const std::string password = pvs::base::Trim(cam.password);
  pvs::base::LogCaught({}, cam.name + ": " + std::string(what), [&password](std::string text) {
    return RedactUrlCredentials(pvs::base::ReplaceAll(text, password, "***"));
  });
}

// Restores the cursor on every way out of a connection attempt.
class TBusyCursor {
 public:
  TBusyCursor(bool active, const THostServices& s) : s_(active ? &s : nullptr) {
    if (s_ && s_->BeginBusy) s_->BeginBusy();
  }
  ~TBusyCursor() {
    if (s_ && s_->EndBusy) s_->EndBusy();
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;

 private:
  const THostServices* s_;
};

}  // namespace

std::string PrepareArchiveBaseFolder(const std::string& baseFolderSetting,
                                     const TServerPaths& paths) {
  std::string folder = ArchiveBaseFolderFor(baseFolderSetting, paths.App);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) CreateFolderPath(folder);
  return folder;
}

int32_t RuntimeStartTimeoutSeconds(const TIniFile& ini) {
  const int32_t seconds = ini.ReadInteger("runtime", "start_timeout", kDefaultRuntimeStartTimeout);
  return seconds < 0 || seconds > 3600 ? kDefaultRuntimeStartTimeout : seconds;
}

uint32_t ClampMaxVideoFileSize(uint32_t megabytes) {
  return (megabytes < 50 || megabytes > 1000) ? 50 : megabytes;
}

TPellmarServer::TPellmarServer(THostServices services, TServerPaths paths, TServerHooks hooks,
                               TStatusLog::TClock clock)
    : services_(std::move(services)),
      paths_(std::move(paths)),
      hooks_(std::move(hooks)),
      log_(std::move(clock)),
      hostThread_(std::this_thread::get_id()) {
  // On a check thread the probe ends early when that camera is stopped.
  if (!hooks_.Ping) {
    hooks_.Ping = [](const std::string& a, uint32_t t) { return ICMPPing(a, t, CameraCallStopToken()); };
  }
}

TPellmarServer::~TPellmarServer() { ShutDown(); }

int32_t TPellmarServer::ConnectRuntime() {
  const TRuntimeConnectInfo info =
      MakeRuntimeConnectInfo(services_.WindowHandle, static_cast<uint32_t>(getpid()),
                             WM_HOST_COMMAND, paths_.ExecutablePath.c_str());
  auto now = hooks_.SteadyNow ? hooks_.SteadyNow : [] { return std::chrono::steady_clock::now(); };
  auto pause =
      hooks_.RuntimeRetryPause ? hooks_.RuntimeRetryPause : [](std::chrono::milliseconds ms) {
        std::this_thread::sleep_for(ms);
        return true;
      };
  const int32_t limitSeconds = RuntimeStartTimeoutSeconds(TIniFile(paths_.App.IniFile()));
  const auto first = now();
  int attempts = 0;
  for (;;) {
    RuntimeConnection_ = QEB_KelvaroConnect(info);
    ++attempts;
    // A refused connection (nothing listens, or the runtime said no) is final; only a
    // runtime that is there but did not give a usable answer is waited for.
    const bool busy =
        RuntimeConnection_ == QEB_ERR_TIMEOUT || RuntimeConnection_ == QEB_ERR_PROTOCOL;
    if (!busy) break;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - first);
    if (attempts == 1) {
      AddStatusLine(RuntimeConnection_ == QEB_ERR_TIMEOUT
                        ? "Среда исполнения SCADA не ответила на подключение; ожидание до " +
                              Dec(limitSeconds) + " с ([runtime] start_timeout)."
                        : "Ответ среды исполнения SCADA на подключение не прочитан; ожидание до " +
                              Dec(limitSeconds) + " с ([runtime] start_timeout).");
    }
    if (waited.count() >= limitSeconds || !pause(kRuntimeStartRetryPause)) break;
  }
  if (attempts > 1 && RuntimeConnection_ >= 0) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - first);
    AddStatusLine("Среда исполнения SCADA ответила через " + Dec(waited.count()) + " с.");
  }
  return RuntimeConnection_;
}

void TPellmarServer::StartUp() {
  const TIniFile ini(paths_.App.IniFile());
  LoadSnapshotWaitingInterval(ini);
  if (!journal_) {
    journal_ = std::make_unique<pvs::journal::TEventJournal>(
        paths_.App.Folder() + kEventJournalFile,
        [this](const std::string& line) { AddStatusLine(line); });
  }

  settings_ = std::make_unique<TPellmarSettings>();
  settings_->LoadFromFile(paths_.App.SettingsFile());
  cameraLocks_.clear();
  reconnects_.clear();
  connectReports_.clear();
  for (int32_t i = 0; i < settings_->Count(); ++i) {
    cameraLocks_.push_back(std::make_unique<std::mutex>());
    reconnects_.push_back(std::make_unique<std::atomic<uint64_t>>(0));
    connectReports_.push_back(std::make_unique<TConnectReport>());
  }

  const std::string temp = paths_.App.TempFolder();
  std::error_code ec;
  if (!std::filesystem::is_directory(temp, ec)) CreateFolderPath(temp);

  SetArchiveBaseFolder(PrepareArchiveBaseFolder(settings_->General.base_folder, paths_));
  ArchiveSizeLimit = settings_->General.MaxDVRCamSize;

  if (services_.FillCAMList) services_.FillCAMList(*settings_);

  for (int32_t i = 0; i < settings_->Count(); ++i) {
    THikVisionCAMSettings* cam = settings_->GetItem(i);
    cam->UserID = CAM_NOT_CONNECTED;
    cam->RealPlayHandle = CAM_NOT_CONNECTED;
  }

  SetUpCameraLayer();
  CreateCheckThreads();
  // The service listens before the cameras begin to connect, so operator screens are not
  // kept waiting behind them; a failure to listen still ends start-up after the cameras
  // were started, as it would after them.
  const std::string httpError = StartHttpService();
  StartWebService(ini);
  // A step that ended start-up does not stop the server (what started runs on), so it is
  // kept with the start, where the operator looks for why the server runs without it.
  std::string started = "камер в настройках: " + std::to_string(settings_->Count());
  if (!httpError.empty()) started += "; запуск прерван: " + httpError;
  journal_->Add(pvs::journal::TEventKind::ServerStarted, "", started);
  // The runtime going away and coming back (a restart of it), until the disconnect.
  SetScadaRuntimeLinkListener([journal = journal_.get()](bool up) {
    journal->Add(
        up ? pvs::journal::TEventKind::RuntimeRestored : pvs::journal::TEventKind::RuntimeLost, "",
        "");
  });
  for (const auto& thread : checkThreads_) thread->StartChecking();
  if (!httpError.empty()) throw std::runtime_error(httpError);
}

void TPellmarServer::SetUpCameraLayer() {
  auto failed = [this](const char* call) {
    AddStatusLine(std::string(call) + " : ошибка вызова. Код " + Dec(NET_DVR_GetLastError()));
  };
  if (!NET_DVR_Init()) failed("NET_DVR_Init");

  TNetDvrLocalGeneralCfg cfg;
  std::memset(&cfg, 0, sizeof cfg);
  if (NET_DVR_GetSDKLocalCfg(DVR_LOCAL_CFG_GENERAL, &cfg)) {
    THikVisionGeneralSettings& g = settings_->General;
    g.MaxVideoFileSize = ClampMaxVideoFileSize(g.MaxVideoFileSize);
    cfg.RecordFileSize = static_cast<uint64_t>(g.MaxVideoFileSize) * 1048576u;
    if (!NET_DVR_SetSDKLocalCfg(DVR_LOCAL_CFG_GENERAL, &cfg)) failed("NET_DVR_SetSDKLocalCfg");
  } else {
    failed("NET_DVR_GetSDKLocalCfg");
  }

  // The camera layer's own exceptions are not acted on: its event messages are logged.
  auto ignore = [](uint32_t, int32_t, int32_t, void*) {};
  if (!NET_DVR_SetExceptionCallBack_V30(0, 0, ignore, nullptr))
    failed("NET_DVR_SetExceptionCallBack_V30");
  if (!NET_DVR_SetDVRMessage(WM_DVR_MESSAGE, services_.WindowHandle))
    failed("NET_DVR_SetDVRMessage");
  if (!NET_DVR_SetCapturePictureMode(DVR_CAPTURE_BMP)) failed("NET_DVR_SetCapturePictureMode");
}

void TPellmarServer::CreateCheckThreads() {
  checkThreads_.clear();
  checkPasses_.clear();
  for (int32_t i = 0; i < settings_->Count(); ++i) {
    THikVisionCAMSettings* cam = settings_->GetItem(i);
    if (!cam->enabled) continue;
    if (const std::string refused = RefusedCameraLine(*cam); !refused.empty()) {
      AddStatusLine(refused);
      continue;
    }
    cam->CheckThread = nullptr;
    // Every pass reads the clock: counting the reads shows the watchdog that the loop moves.
    TCamCheckHooks hooks = hooks_.CheckHooks;
    auto passes = std::make_shared<std::atomic<uint64_t>>(0);
    hooks.Now = [passes, now = hooks.Now] {
      passes->fetch_add(1, std::memory_order_relaxed);
      return now ? now() : std::chrono::system_clock::now();
    };
    std::unique_ptr<TCamCheckThread> thread = TCamCheckThread::Create(std::move(hooks));
    thread->Configure(*cam);
    thread->OnConnectionChanged = [this, i](const std::string& name, bool connected) {
      TCamHandles h;
      OnCAMConnectionChanged(name, connected, h.UserID, h.RealPlayHandle);
      // The callback acts on the first camera of that name: its attempt is the one to learn
      // from (the same camera unless two names differ only in letter case).
      int32_t index = i;
      if (settings_->FindByName(name, index) != nullptr) {
        std::lock_guard<std::mutex> g(CameraLock(index));
        h.Error = ConnectReport(index)->Error;
      }
      return h;
    };
    thread->OnStatusLine = [this](const std::string& line) { AddStatusLine(line); };
    thread->OnEvent = [this, name = cam->name](pvs::journal::TEventKind kind,
                                               const std::string& detail) {
      journal_->Add(kind, name, detail);
    };
    thread->OnArchivePurged = [this, name = cam->name](int64_t oldestNs) {
      const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      const int64_t fromMs = oldestNs >= 0 ? std::min(oldestNs / 1000000, nowMs) : nowMs;
      journal_->RemoveOlderThan(name, fromMs - kJournalDaysBeyondArchive * 86400000LL);
    };
    // Panels go by position among all cameras, so a disabled camera leaves its panel empty;
    // cameras beyond the ninth are first connected by their check thread's first check.
    // The connection is opened on the camera's own thread: all cameras connect at once and
    // start-up never waits for one.
    if (i < kPanelCount) {
      const uint32_t panel = services_.PanelHandle ? services_.PanelHandle(i) : 0;
      thread->OnStarting = [this, cam, i, panel] {
        std::lock_guard<std::mutex> g(CameraLock(i));
        if (!shuttingDown_) ConnectCAM(*cam, panel);
      };
    }
    cam->CheckThread = thread.get();  // the record only points at it; the server owns it
    checkThreads_.push_back(std::move(thread));
    checkPasses_.push_back({cam->name, std::move(passes)});
  }
}

std::string TPellmarServer::StartHttpService() {
  http_ = std::make_unique<TSnapshotService>(settings_.get(), paths_.App.TempFolder());
  http_->SetPort(settings_->General.http_port);
  http_->SetStatusLine([this](const std::string& line) { AddStatusLine(line); });
  if (!settings_->General.service_enabled) return {};
  return http_->Start();
}

void TPellmarServer::StartWebService(const TIniFile& ini) {
  const int32_t port = ini.ReadInteger("web", "port", 0);
  if (port == 0) return;
  if (port < 0 || port > 65535) {
    AddStatusLine("Веб-интерфейс: неверный порт " + std::to_string(port) + ".");
    return;
  }
  TWebSources sources;
  sources.CameraState = [this](const THikVisionCAMSettings& camera) {
    TWebCameraState state;
    int32_t index = -1;
    for (int32_t i = 0; i < settings_->Count(); ++i)
      if (settings_->GetItem(i) == &camera) index = i;
    if (index < 0) return state;
    state.Reconnects = reconnects_[static_cast<size_t>(index)]->load(std::memory_order_relaxed);
    int32_t handle = -1;
    {
      // A camera being connected right now holds its lock: it is not waited for.
      std::unique_lock<std::mutex> g(CameraLock(index), std::try_to_lock);
      if (!g.owns_lock() || camera.UserID == CAM_CONNECTING) {
        state.Link = "connecting";
        return state;
      }
      if (camera.UserID < 0 || camera.RealPlayHandle < 0) return state;
      handle = camera.RealPlayHandle;
    }
    // The stream is the truth: handles alone do not say that pictures arrive.
    TNetDvrStreamState stream{};
    const bool known = NET_DVR_GetRealPlayStreamState(handle, &stream) != 0;
    const bool up = !known || stream.StreamUp != 0;
    state.Link = up ? "online" : "stream-lost";
    uint32_t save = DVR_SAVE_IDLE;
    if (NET_DVR_GetSaveRealDataState(handle, &save)) {
      // Recording only once pictures reach the file, and while more keep coming.
      if (save == DVR_SAVE_WRITING && up) state.Recording = "recording";
      if (save == DVR_SAVE_WAITING || (save == DVR_SAVE_WRITING && !up))
        state.Recording = "waiting";
      if (save == DVR_SAVE_FAILED) state.Recording = "failed";
    }
    return state;
  };
  sources.LivePicture = [this](const THikVisionCAMSettings& camera) {
    return http_->SnapshotJpeg(camera, camera.shapshot_width, camera.shapshot_height);
  };
  sources.ArchiveFolder = [](const THikVisionCAMSettings& camera) {
    return CameraArchiveFolder(ArchiveBaseFolder(), camera.name);
  };
  sources.SnapshotsServed = [this] { return http_->SnapshotsAnswered(); };
  sources.Events = [this](const pvs::journal::TEventQuery& query) {
    return journal_ ? journal_->Query(query) : std::vector<pvs::journal::TEventRow>{};
  };
  web_ = std::make_unique<TWebService>(settings_.get(), std::move(sources));
  web_->SetPort(static_cast<uint16_t>(port));
  web_->SetBindAddress(ini.ReadString("web", "bind", "0.0.0.0"));
  web_->SetStatusLine([this](const std::string& line) { AddStatusLine(line); });
  const std::string error = web_->Start();
  if (!error.empty()) {
    AddStatusLine(error);
    web_.reset();
    return;
  }
  AddStatusLine("Веб-интерфейс: порт " + std::to_string(web_->Port()) + ".");
}

TServiceProgress TPellmarServer::Progress() {
  TServiceProgress p;
  for (size_t i = 0; i < checkThreads_.size(); ++i) {
    p.Workers.push_back({checkPasses_[i].Name,
                         checkPasses_[i].Count->load(std::memory_order_relaxed),
                         !checkThreads_[i]->Finished()});
  }
  if (settings_) {
    for (int32_t i = 0; i < settings_->Count(); ++i) {
      const THikVisionCAMSettings* cam = settings_->GetItem(i);
      if (!cam->enabled) continue;
      ++p.Cameras;
      int32_t handle = -1;
      {
        std::unique_lock<std::mutex> g(CameraLock(i), std::try_to_lock);
        if (!g.owns_lock() || cam->UserID < 0 || cam->RealPlayHandle < 0) continue;
        handle = cam->RealPlayHandle;
      }
      TNetDvrStreamState stream{};
      if (NET_DVR_GetRealPlayStreamState(handle, &stream) && stream.StreamUp == 0) continue;
      ++p.Connected;
      uint32_t state = DVR_SAVE_IDLE;
      if (NET_DVR_GetSaveRealDataState(handle, &state) && state == DVR_SAVE_WRITING) ++p.Recording;
    }
  }
  if (http_) {
    p.Workers.push_back(
        {"snapshot service", http_->SnapshotsAnswered(), http_->SnapshotsWaiting() > 0});
  }
  return p;
}

std::mutex& TPellmarServer::CameraLock(int32_t index) {
  return *cameraLocks_.at(static_cast<size_t>(index));
}

int32_t TPellmarServer::IndexOf(const THikVisionCAMSettings& cam) const {
  if (!settings_) return -1;
  for (int32_t i = 0; i < settings_->Count(); ++i)
    if (settings_->GetItem(i) == &cam) return i;
  return -1;
}

TPellmarServer::TConnectReport* TPellmarServer::ConnectReport(int32_t index) {
  // A record outside the running settings (a test's own) has none.
  if (index < 0 || static_cast<size_t>(index) >= connectReports_.size()) return nullptr;
  return connectReports_[static_cast<size_t>(index)].get();
}

TDateTime TPellmarServer::Now() const {
  return hooks_.CheckHooks.Now ? hooks_.CheckHooks.Now() : std::chrono::system_clock::now();
}

void TPellmarServer::ConnectFailed(int32_t index, const std::string& name,
                                   const std::string& sdkLine, uint32_t error,
                                   const std::string& reason) {
  TConnectReport* found = ConnectReport(index);
  if (found == nullptr) {
    AddStatusLine(sdkLine);
    return;
  }
  TConnectReport& report = *found;
  report.Error = error;
  switch (report.Gate.Failed(sdkLine + "\n" + reason, Now())) {
    case TRepeatGate::TVerdict::Write:
      AddStatusLine(sdkLine);
      if (!reason.empty()) AddStatusLine(name + ": причина: " + reason + ".");
      break;
    case TRepeatGate::TVerdict::Remind:
      AddStatusLine(name + ": камера по-прежнему не подключается (" +
                    (reason.empty() ? sdkLine : reason) +
                    "); неудачных попыток: " + std::to_string(report.Gate.Count()) + ".");
      break;
    case TRepeatGate::TVerdict::Silent:
      break;
  }
}

void TPellmarServer::ConnectCAM(THikVisionCAMSettings& cam, uint32_t panel) {
  cam.PlayWindow = panel;
  if (cam.UserID == CAM_CONNECTING) return;
  if (cam.UserID >= 0) NET_DVR_Logout(cam.UserID);
  cam.UserID = CAM_CONNECTING;
  cam.RealPlayHandle = CAM_CONNECTING;

  TBusyCursor busy(OnHostThread(), services_);
  const int32_t index = IndexOf(cam);

  const std::string address = pvs::base::Trim(cam.ip_address);
  if (address.empty()) {
    // Both handles stay CAM_CONNECTING: this camera is not tried again in this run.
    AddStatusLine(cam.name + ": Неправильный формат IP адреса.");
    return;
  }
  if (cam.icmp_enabled) {
    cam.UserID = CAM_LOGIN_FAILED;
    const bool answered = hooks_.Ping(address, kPreCheckTimeoutMs) >= 0;
    // A probe the shutdown cut short is no camera fault, and no login follows it.
    if (shuttingDown_) return;
    if (!answered) {
      ConnectFailed(index, cam.name,
                    cam.name + ":" + address + ": камера не доступна по протоколу ICMP.",
                    DVR_ERR_CONNECT, {});
      return;
    }
  }

  const std::string user = pvs::base::Trim(cam.user_name);
  const std::string password = pvs::base::Trim(cam.password);
  const int32_t userID =
      NET_DVR_Login(address.c_str(), kCameraServicePort, user.c_str(), password.c_str(), nullptr);
  cam.UserID = userID;
  if (userID == -1) {
    const uint32_t e = NET_DVR_GetLastError();
    const std::string reason = NET_DVR_GetErrorMsg(nullptr);
    // A login the shutdown cut short is no camera fault.
    if (!shuttingDown_) {
      ConnectFailed(index, cam.name, cam.name + " : NET_DVR_Login - ошибка вызова. Код " + Dec(e),
                    e, reason);
    }
    const int32_t state = (e == DVR_ERR_CONNECT) ? CAM_NOT_CONNECTED : CAM_LOGIN_FAILED;
    cam.UserID = state;
    cam.RealPlayHandle = state;
  }
  if (cam.UserID >= 0) {
    TNetDvrClientInfo client{};
    client.Channel = 1;
    client.LinkMode = 0;
    client.PlayWindow = panel;
    client.MulticastAddress = 0;
    const int32_t handle = NET_DVR_RealPlay(cam.UserID, &client);
    cam.RealPlayHandle = handle;
    if (handle == -1 && !shuttingDown_) {
      const uint32_t e = NET_DVR_GetLastError();
      const std::string reason = NET_DVR_GetErrorMsg(nullptr);
      ConnectFailed(index, cam.name,
                    cam.name + " : NET_DVR_RealPlay - ошибка вызова. Код " + Dec(e), e, reason);
    }
  }
  TConnectReport* report = ConnectReport(index);
  if (cam.UserID >= 0 && cam.RealPlayHandle >= 0 && report != nullptr) {
    report->Gate.Clear();
    report->Error = DVR_ERR_NONE;
  }
}

void TPellmarServer::OnCAMConnectionChanged(const std::string& name, bool connected,
                                            int32_t& userID, int32_t& realPlayHandle) {
  if (!settings_) return;
  int32_t index = -1;
  THikVisionCAMSettings* cam = settings_->FindByName(name, index);
  if (!cam) return;
  std::lock_guard<std::mutex> g(CameraLock(index));

  if (connected) {
    try {
      userID = cam->UserID;
      realPlayHandle = cam->RealPlayHandle;
      if (userID >= 0 && realPlayHandle >= 0) return;
      // Once shutdown has begun no camera is connected again: the shutdown would not see
      // the new login.
      if (shuttingDown_) {
        userID = CAM_NOT_CONNECTED;
        realPlayHandle = CAM_NOT_CONNECTED;
        return;
      }
      ConnectCAM(*cam, cam->PlayWindow);
      userID = cam->UserID;
      realPlayHandle = cam->RealPlayHandle;
      if (userID >= 0 && realPlayHandle >= 0) {
        reconnects_[static_cast<size_t>(index)]->fetch_add(1, std::memory_order_relaxed);
        AddStatusLine(name + ": Соединение с камерой установлено.");
        if (journal_) journal_->Add(pvs::journal::TEventKind::LinkRestored, name, "");
      }
    } catch (...) {
      LogCameraFailure(*cam, "ошибка при подключении к камере");
      userID = realPlayHandle = CAM_NOT_CONNECTED;
      cam->UserID = CAM_NOT_CONNECTED;
      cam->RealPlayHandle = CAM_NOT_CONNECTED;
    }
    return;
  }

  // Nothing may escape to the check thread from here either.
  try {
    if (cam->RealPlayHandle >= 0) NET_DVR_StopRealPlay(cam->RealPlayHandle);
    if (cam->UserID >= 0) NET_DVR_Logout(cam->UserID);
  } catch (...) {
    LogCameraFailure(*cam, "ошибка при отключении от камеры");
  }
  cam->UserID = CAM_NOT_CONNECTED;
  cam->RealPlayHandle = CAM_NOT_CONNECTED;
  userID = realPlayHandle = CAM_NOT_CONNECTED;
  try {
    AddStatusLine(name + ": Соединение с камерой потеряно.");
    if (journal_) journal_->Add(pvs::journal::TEventKind::LinkLost, name, "");
  } catch (...) {
    LogCameraFailure(*cam, "потеря связи не записана");
  }
}

intptr_t TPellmarServer::WMDVRMessage(uintptr_t wParam, intptr_t lParam) {
  // The layer names the live view in lParam: the line names its camera, as the other
  // camera lines do, while the view is still that camera's.
  std::string name;
  if (settings_ && lParam >= 0) {
    for (int32_t i = 0; i < settings_->Count(); ++i) {
      const THikVisionCAMSettings* cam = settings_->GetItem(i);
      if (cam->RealPlayHandle != lParam || cam->UserID < 0) continue;
      name = cam->name;
      // A stream that came back is a link made again, as a new connection is.
      if (wParam == DVR_PREVIEW_RECONNECTED)
        reconnects_[static_cast<size_t>(i)]->fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  AddStatusLine(name.empty() ? DVRMessageText(wParam) : name + ": " + DVRMessageText(wParam));
  return 1;
}

void TPellmarServer::ShutDown(const TStopReason& reason) {
  if (shutDown_) return;
  shutDown_ = true;
  shuttingDown_ = true;

  if (RuntimeConnection_ >= 0) {
    QEB_KelvaroDisconnect();
    RuntimeConnection_ = -1;
  }
  // No request handler runs after these; the browser interface first, as it takes its
  // pictures through the snapshot service.
  if (web_) web_->Stop();
  if (http_) http_->Stop();
  // Every camera is asked first, so probes, logins, pauses and stream reads of all of them
  // end together; the waits below then overlap instead of adding up.
  for (const auto& thread : checkThreads_) thread->Stop();
  // Likewise every recording: all files close at once, and each camera below waits only for
  // what is left of that one bound.
  CloseCameraRecordings();
  if (settings_) {
    for (int32_t i = 0; i < settings_->Count(); ++i) {
      THikVisionCAMSettings* cam = settings_->GetItem(i);
      {
        std::lock_guard<std::mutex> g(CameraLock(i));
        if (cam->RealPlayHandle >= 0) NET_DVR_StopRealPlay(cam->RealPlayHandle);
        if (cam->UserID >= 0) NET_DVR_Logout(cam->UserID);
        // A late callback of the still running check thread must not close these again.
        cam->RealPlayHandle = CAM_NOT_CONNECTED;
        cam->UserID = CAM_NOT_CONNECTED;
      }
      // Not under the camera lock: the thread may be inside the callback.
      if (cam->CheckThread) cam->CheckThread->Wait();
    }
    for (int32_t i = 0; i < settings_->Count(); ++i) settings_->GetItem(i)->CheckThread = nullptr;
  }
  checkThreads_.clear();  // each ends a recording still running
  checkPasses_.clear();
  // The writer threads of the closed files end at once; one held up by a frozen disk is not
  // waited for again.
  (void)JoinCameraRecordings(kRecordingJoinMs);
  if (journal_) journal_->Add(pvs::journal::TEventKind::ServerStopped, "", reason.Journal);
  web_.reset();
  http_.reset();
  settings_.reset();
}
