/*
 * Turns integer handles into live camera sessions: a login yields a stream URL with proven
 * credentials, a view opened on that login runs the stream, and captures and recordings are passed
 * on to the view. Startup has to come first, because Login and OpenView enter a handle in their
 * table only while started_ is set. Slow work follows one pattern throughout: look up or detach an
 * entry under lock_, release the lock, then connect or stop. Opening therefore checks the tables
 * again afterwards, since a logout or shutdown may have run in between.
 */
#include "external/camera_sdk/rtsp_backend.h"

#include <vector>

#include "camera/rtsp_session.h"
#include "camera/stream_address.h"
#include "external/camera_sdk/rtsp_live_view.h"

// Connect leaves the switch by break, so a value outside the enumerators also ends as
// DVR_ERR_CONNECT.
uint32_t DvrError(TStreamError kind) {
  switch (kind) {
    case TStreamError::None:
      return DVR_ERR_NONE;
    case TStreamError::Parameter:
      return DVR_ERR_PARAMETER;
    case TStreamError::Password:
      return DVR_ERR_PASSWORD;
    case TStreamError::Stream:
      return DVR_ERR_STREAM;
    case TStreamError::NotSupported:
      return DVR_ERR_NOT_SUPPORTED;
    case TStreamError::StreamNotFound:
      return DVR_ERR_STREAM_NOT_FOUND;
    case TStreamError::Connect:
      break;
  }
  return DVR_ERR_CONNECT;
}

// A login's entry in the handle table.
class TRtspLogin {
 public:
  TRtspLogin(std::string streamUrl, std::string secondStreamUrl)
      : url(std::move(streamUrl)), secondUrl(std::move(secondStreamUrl)) {}
  ~TRtspLogin() {
    // TEARDOWN of a session no live view took, sent without waiting.
    spare_.client.reset();
  }

  const std::string url;        // secret: holds the credentials
  const std::string secondUrl;  // the same of the second stream; "" = none configured

  // Keeps the paused session that proved the credentials for the login's first live view,
  // which saves a second RTSP session.
  void KeepSession(TOpened opened) {
    std::lock_guard guard(lock_);
    spare_ = std::move(opened);
  }
  // The kept session, once; empty afterwards.
  TOpened TakeSession() {
    std::lock_guard guard(lock_);
    TOpened out = std::move(spare_);
    // Moving from the struct need not reset its plain members; the fresh value makes a second call
    // return an empty TOpened, on which the view's Start opens a new connection.
    spare_ = TOpened{};
    return out;
  }

 private:
  std::mutex lock_;
  TOpened spare_;  // guarded by lock_
};

TRtspCameraBackend::TRtspCameraBackend(TRtspTimings timings) : timings_(timings) {}

TRtspCameraBackend::~TRtspCameraBackend() { Shutdown(); }

bool TRtspCameraBackend::Stats(int32_t handle, TRtspViewStats& stats) const {
  auto view = FindView(handle);
  if (!view) return false;
  stats = view->Stats();
  return true;
}

// The returned copy keeps the view alive after the lock is released, even if another thread
// removes the handle meanwhile.
std::shared_ptr<TRtspLiveView> TRtspCameraBackend::FindView(int32_t handle) const {
  std::lock_guard guard(lock_);
  auto it = views_.find(handle);
  return it == views_.end() ? nullptr : it->second;
}

bool TRtspCameraBackend::Startup(TCameraEventReport report, uint32_t& error) {
  (void)error;
  InitFfmpegOnce();
  std::lock_guard guard(lock_);
  report_ = std::move(report);
  started_ = true;
  return true;
}

// Clearing started_ in the same locked step that empties the tables keeps a Login or OpenView
// still waiting for its camera from registering afterwards. The views stop before the join because
// stopping is what ends their recordings.
void TRtspCameraBackend::Shutdown() {
  std::map<int32_t, std::shared_ptr<TRtspLiveView>> views;
  std::map<int32_t, std::shared_ptr<TRtspLogin>> logins;  // closed outside the lock
  {
    std::lock_guard guard(lock_);
    views.swap(views_);
    logins.swap(logins_);
    started_ = false;
  }
  for (auto& [handle, view] : views) view->Stop();
  // No recording thread outlives the layer unless a frozen disk holds it past the bound.
  (void)TRecordWriter::JoinThreads(timings_.recordEndTimeoutMs);
  // Declared after the two maps, this guard is released before they are destroyed, so the logins'
  // kept sessions close without the lock.
  std::lock_guard guard(lock_);
  report_ = nullptr;
}

// A recording is handed the value when it is requested, so a change affects later recordings and
// not the running one.
void TRtspCameraBackend::SetRecordFileSize(uint64_t bytes) { recordFileSize_ = bytes; }

int32_t TRtspCameraBackend::Login(const std::string& address, const std::string& user,
                                  const std::string& password, uint32_t& error) {
  if (!ValidCameraHost(address)) {
    error = DVR_ERR_PARAMETER;
    return -1;
  }
  // Port and paths are fixed into the login's URLs here; changing these settings later reaches a
  // view only through a new login.
  const std::string secondPath = CameraSnapshotPath();
  auto login = std::make_shared<TRtspLogin>(
      StreamUrl(address, user, password, CameraStreamPort(), CameraStreamPath()),
      secondPath.empty() ? std::string()
                         : StreamUrl(address, user, password, CameraStreamPort(), secondPath));
  TInterrupt intr;
  intr.camera = CameraCallStopToken();
  // DESCRIBE and SETUP prove the credentials; the session stays, paused, for the live view.
  TOpened opened =
      OpenStream(login->url, intr, timings_.connectTimeoutMs, true, CameraStreamTransport());
  if (!opened.client) {
    error = DvrError(opened.error);
    SetCameraErrorText(opened.reason);
    return -1;
  }
  login->KeepSession(std::move(opened));
  std::lock_guard guard(lock_);
  // Shutdown may have run while the camera was answering. The login is then dropped together with
  // its paused session.
  if (!started_) {
    error = DVR_ERR_NOT_INITIALISED;
    return -1;
  }
  int32_t id = nextLogin_;
  // Wraps from INT32_MAX to 0, which avoids signed overflow and keeps handles non-negative, as -1
  // means failure.
  nextLogin_ = nextLogin_ == INT32_MAX ? 0 : nextLogin_ + 1;
  logins_[id] = std::move(login);
  return id;
}

// The login and its registered views leave the tables in one locked step. A view still being
// opened is in neither list; OpenView finds the login gone and stops that view itself.
bool TRtspCameraBackend::Logout(int32_t userId, uint32_t& error) {
  std::vector<std::shared_ptr<TRtspLiveView>> stopping;
  std::shared_ptr<TRtspLogin> login;  // its kept session is closed outside the lock
  {
    std::lock_guard guard(lock_);
    auto found = logins_.find(userId);
    if (found == logins_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return false;
    }
    login = std::move(found->second);
    logins_.erase(found);
    for (auto it = views_.begin(); it != views_.end();) {
      if (it->second->UserId() == userId) {
        stopping.push_back(std::move(it->second));
        it = views_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& v : stopping) v->Stop();
  return true;
}

int32_t TRtspCameraBackend::RealPlay(int32_t userId, int32_t channel, uint32_t playWindow,
                                     uint32_t& error) {
  return OpenView(userId, channel, playWindow, false, error);
}

int32_t TRtspCameraBackend::RealPlaySecondStream(int32_t userId, int32_t channel, uint32_t& error) {
  return OpenView(userId, channel, 0, true, error);
}

int32_t TRtspCameraBackend::OpenView(int32_t userId, int32_t channel, uint32_t playWindow,
                                     bool second, uint32_t& error) {
  std::shared_ptr<TRtspLogin> login;
  std::string url;
  TCameraEventReport report;
  int32_t handle;
  {
    std::lock_guard guard(lock_);
    auto it = logins_.find(userId);
    if (it == logins_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return -1;
    }
    if (channel != 1) {
      error = DVR_ERR_PARAMETER;
      return -1;
    }
    url = second ? it->second->secondUrl : it->second->url;
    if (url.empty()) {
      error = DVR_ERR_STREAM_NOT_FOUND;
      return -1;
    }
    // Keeps the login and its spare session alive while the view starts without the lock, even if
    // Logout removes the entry.
    login = it->second;
    // The second stream's losses are its users' business: the camera's link is the main
    // stream's, and operators hear of that one.
    if (!second) report = report_;
    // The number is taken before the stream opens because the view reports events under it. A
    // failed open uses it up: if view 0 runs and the next open fails as 1, the one after gets 2.
    handle = nextView_;
    nextView_ = nextView_ == INT32_MAX ? 0 : nextView_ + 1;
  }
  auto view = std::make_shared<TRtspLiveView>(handle, userId, playWindow, std::move(url), timings_,
                                              std::move(report), CameraCallStopToken());
  // Has to precede Start, which launches the reader thread that acts on this setting.
  if (second) view->DecodeAll();
  // The login's kept session is one of the main stream.
  if (!view->Start(second ? TOpened{} : login->TakeSession(), error)) return -1;
  {
    std::lock_guard guard(lock_);
    // Logout's sweep of views_ may already be over; a view entered now would outlive its login.
    if (started_ && logins_.count(userId) != 0) {
      views_[handle] = view;
      return handle;
    }
  }
  view->Stop();  // logged out or shut down meanwhile
  error = DVR_ERR_INVALID_HANDLE;
  return -1;
}

// Removing the entry first makes a second call fail with DVR_ERR_INVALID_HANDLE. Stop also wakes
// captures still waiting for a picture, and they fail with the same number.
bool TRtspCameraBackend::StopRealPlay(int32_t handle, uint32_t& error) {
  std::shared_ptr<TRtspLiveView> view;
  {
    std::lock_guard guard(lock_);
    auto it = views_.find(handle);
    if (it == views_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return false;
    }
    view = std::move(it->second);
    views_.erase(it);
  }
  view->Stop();
  return true;
}

// May block the caller: with the default timings up to 4000 ms for a picture, and up to 8000 ms in
// total when one is already being encoded.
bool TRtspCameraBackend::CapturePicture(int32_t handle, const std::string& path, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->Capture(path, error);
}

// Success means the recording was accepted, not that a file exists: before the first key frame the
// view only remembers the path, and GetSaveRealDataState reports DVR_SAVE_WAITING.
bool TRtspCameraBackend::SaveRealData(int32_t handle, const std::string& path, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->StartRecording(path, recordFileSize_, error);
}

bool TRtspCameraBackend::StopSaveRealData(int32_t handle, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->StopRecording(error);
}

// Only asks each recording to finish, leaving the views registered and the waiting to
// JoinRecordings. One shared wait replaces a wait per view: ten calls of StopSaveRealData in a row
// on a stalled disk could take 10 x 2000 ms.
void TRtspCameraBackend::CloseRecordings() {
  std::vector<std::shared_ptr<TRtspLiveView>> views;
  {
    std::lock_guard guard(lock_);
    for (const auto& [handle, view] : views_) views.push_back(view);
  }
  for (const auto& view : views) view->CloseRecording();
}

bool TRtspCameraBackend::JoinRecordings(int timeoutMs) {
  return TRecordWriter::JoinThreads(timeoutMs);
}

// state is written only on success; for an unknown handle only error is set.
bool TRtspCameraBackend::GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  state = view->RecordState();
  return true;
}

bool TRtspCameraBackend::GetStreamState(int32_t handle, TNetDvrStreamState& state,
                                        uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  // A snapshot the view fills under its own lock, so its fields belong to the same moment.
  state = view->StreamState();
  return true;
}

std::shared_ptr<TCameraBackend> MakeRtspCameraBackend() {
  return std::make_shared<TRtspCameraBackend>();
}
