/*
 * Puts a C-style camera API on top of a replaceable TCameraBackend. NET_DVR_Init starts the
 * backend; later calls take a shared reference to it, check their arguments, forward the request
 * and turn the outcome into a return value plus a per-thread last error. The layer remembers which
 * window each live view draws into, so that it can clear the panel when the view ends or mark it
 * when the stream is lost. Events travel the other way, from the backend through ReportEvent to a
 * window message and a callback. Backends are called without the state lock, so they may report
 * events during a call.
 */
#include "external/camera_sdk/hcnetsdk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/host_messages.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/frame_sink.h"
#include "settings/ini_file.h"

namespace {

// Per thread, so a caller must ask for the error on the thread whose call failed; other threads
// cannot overwrite it.
thread_local uint32_t tLastError = DVR_ERR_NONE;
thread_local std::string tLastErrorText;  // the backend's reason for tLastError, if it gave one
thread_local std::string tErrorMsg;       // what NET_DVR_GetErrorMsg returned last
thread_local std::stop_token tStopToken;

}  // namespace

// Returns string literals, so the pointer stays valid; codes without a case of their own get the
// general text.
const char* CameraErrorText(uint32_t error) {
  switch (error) {
    case DVR_ERR_NONE:
      return "нет ошибки";
    case DVR_ERR_PASSWORD:
      return "неверное имя пользователя или пароль";
    case DVR_ERR_NOT_INITIALISED:
      return "библиотека камер не инициализирована";
    case DVR_ERR_CONNECT:
      return "нет соединения с камерой";
    case DVR_ERR_STREAM:
      return "видеопоток прервался или не содержит кадров";
    case DVR_ERR_ORDER:
      return "вызов не по порядку";
    case DVR_ERR_PARAMETER:
      return "неверный параметр";
    case DVR_ERR_NOT_SUPPORTED:
      return "не поддерживается";
    case DVR_ERR_FILE:
      return "файл не удалось создать или записать";
    case DVR_ERR_NO_PICTURE:
      return "нет кадра от камеры";
    case DVR_ERR_INVALID_HANDLE:
      return "нет такого подключения";
    case DVR_ERR_STREAM_NOT_FOUND:
      return "путь к видеопотоку не найден";
    default:
      return "ошибка камеры";
  }
}

namespace {

// For functions that return 1 or 0. Those returning a handle use FailHandle, because 0 is a valid
// handle there and only negative values mean failure.
int32_t Fail(uint32_t error) {
  tLastError = error;
  return 0;
}

int32_t FailHandle(uint32_t error) {
  tLastError = error;
  return -1;
}

int32_t Done() {
  tLastError = DVR_ERR_NONE;
  return 1;
}

struct TEventTarget {
  uint32_t message = 0;
  uint32_t window = 0;
  TNetDvrExceptionProc proc = nullptr;
  void* user = nullptr;
};

// Where a live view draws, so that its picture is taken down when it ends.
struct TViewTarget {
  int32_t userId = -1;
  uint32_t window = 0;
};

struct TLayerState {
  std::mutex lifecycle;  // serialises Init / Cleanup / SetCameraBackend
  std::mutex lock;       // guards the fields below; never held while calling a backend
  int initCount = 0;
  std::shared_ptr<TCameraBackend> installed;
  // Set from a successful first NET_DVR_Init until the last NET_DVR_Cleanup, which is exactly
  // while initCount is above 0.
  std::shared_ptr<TCameraBackend> active;
  // Not reset by NET_DVR_Cleanup: the next NET_DVR_Init hands the stored file size to the new
  // backend.
  TNetDvrLocalGeneralCfg localCfg{};
  TEventTarget target;
  uint16_t streamPort = 554;
  std::string streamPath = "/Streaming/Channels/101";
  std::string snapshotPath;  // the second stream's; empty = none
  TRtspTransportSettings streamTransport;
  std::map<int32_t, TViewTarget> views;  // live view handle -> login and play window
};

TLayerState& State() {
  static TLayerState state;
  return state;
}

// Every call that reaches a backend begins here, so a reason never outlives its call.
std::shared_ptr<TCameraBackend> ActiveBackend() {
  tLastErrorText.clear();
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  // The returned copy keeps the backend object alive for the whole call, even if another thread
  // runs the last Cleanup meanwhile.
  return s.initCount > 0 ? s.active : nullptr;
}

// Live views that ended: forgets them and clears their panels (no frozen last picture).
// Called without the layer's lock, after the backend has stopped them.
void EndViews(const std::vector<uint32_t>& windows) {
  for (uint32_t w : windows) EndFrameSinkStream(w);
}

// Removes the matching views and returns their nonzero windows for EndViews. A view matches by
// login or by handle, and -1 switches a criterion off, since real ids are not negative. With view
// 5 (login 2, window 7), view 6 (login 2, window 0) and view 8 (login 3, window 9),
// TakeViews(false, 2, -1) erases 5 and 6 and returns only window 7.
std::vector<uint32_t> TakeViews(bool all, int32_t userId, int32_t handle) {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  std::vector<uint32_t> windows;
  for (auto it = s.views.begin(); it != s.views.end();) {
    if (all || it->second.userId == userId || it->first == handle) {
      if (it->second.window != 0) windows.push_back(it->second.window);
      it = s.views.erase(it);
    } else {
      ++it;
    }
  }
  return windows;
}

// Handed to the backend at Startup. It copies the target and window under the lock and notifies
// after releasing it, so the callback can call NET_DVR functions that take the same lock. The
// window message carries the code and handle; only the callback also gets the login.
void ReportEvent(uint32_t code, int32_t userId, int32_t handle) {
  TEventTarget target;
  uint32_t lostWindow = 0;
  {
    TLayerState& s = State();
    std::lock_guard guard(s.lock);
    target = s.target;
    auto it = s.views.find(handle);
    if (code == DVR_EXCEPTION_PREVIEW && it != s.views.end()) lostWindow = it->second.window;
  }
  // The stream is gone until it is reopened: its panel says so instead of a stale picture.
  if (lostWindow != 0) LoseFrameSinkStream(lostWindow);
  if (target.window != 0)
    PostHostMessage(target.window, target.message, code, static_cast<intptr_t>(handle));
  if (target.proc != nullptr) target.proc(code, userId, handle, target.user);
}

bool ValidText(const char* text) { return text != nullptr; }

}  // namespace

// Makes the token visible to camera calls on this thread and keeps the former one, so scopes can
// nest. Each scope must end on the thread that created it, innermost first, or the wrong token is
// restored.
TCameraStopScope::TCameraStopScope(std::stop_token token) : previous_(std::move(tStopToken)) {
  tStopToken = std::move(token);
}

TCameraStopScope::~TCameraStopScope() { tStopToken = std::move(previous_); }

std::stop_token CameraCallStopToken() { return tStopToken; }

void CloseCameraRecordings() {
  if (auto backend = ActiveBackend()) backend->CloseRecordings();
}

bool JoinCameraRecordings(int timeoutMs) {
  auto backend = ActiveBackend();
  // Without an active backend there is nothing to wait for, which counts as success.
  return !backend || backend->JoinRecordings(timeoutMs);
}

// Null brings back the built-in RTSP backend at the next Init. The lifecycle lock is needed as
// well as the state lock: while Init runs Startup the state lock is free and initCount is still 0,
// so the count alone would not refuse a swap.
bool SetCameraBackend(std::shared_ptr<TCameraBackend> backend) {
  TLayerState& s = State();
  std::lock_guard life(s.lifecycle);
  std::lock_guard guard(s.lock);
  if (s.initCount > 0) return false;
  s.installed = std::move(backend);
  return true;
}

void SetCameraStreamLocation(uint16_t port, const std::string& path) {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  s.streamPort = port;
  // Gives the path exactly one added slash when it lacks one: "a/b" becomes "/a/b" and an empty
  // path becomes "/".
  s.streamPath = path.empty() || path[0] != '/' ? "/" + path : path;
}

uint16_t CameraStreamPort() {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  return s.streamPort;
}

std::string CameraStreamPath() {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  return s.streamPath;
}

void SetCameraSnapshotPath(const std::string& path) {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  // Unlike the main path, an empty one stays empty, because that is how NET_DVR_RealPlay knows
  // there is no second stream.
  s.snapshotPath = path.empty() || path[0] == '/' ? path : "/" + path;
}

std::string CameraSnapshotPath() {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  return s.snapshotPath;
}

void SetCameraStreamTransport(const TRtspTransportSettings& transport) {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  s.streamTransport = transport;
}

TRtspTransportSettings CameraStreamTransport() {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  return s.streamTransport;
}

// Passes the current values as defaults, so keys absent from the file leave the settings as they
// are. Returns the transport warnings for the caller to show.
std::vector<std::string> LoadCameraStreamSettings(const TIniFile& ini) {
  int32_t port = ini.ReadInteger("camera", "rtsp_port", CameraStreamPort());
  // Checked before the narrowing cast, which would turn 70000 into 4464; such a value keeps the
  // current port instead.
  if (port < 1 || port > 65535) port = CameraStreamPort();
  SetCameraStreamLocation(static_cast<uint16_t>(port),
                          ini.ReadString("camera", "rtsp_path", CameraStreamPath()));
  SetCameraSnapshotPath(ini.ReadString("camera", "snapshot_path", CameraSnapshotPath()));
  TRtspTransportIni transport = ReadRtspTransport(ini);
  SetCameraStreamTransport(transport.settings);
  return std::move(transport.warnings);
}

int32_t NET_DVR_Init() {
  TLayerState& s = State();
  std::lock_guard life(s.lifecycle);
  std::shared_ptr<TCameraBackend> backend;
  uint64_t fileSize = 0;
  {
    std::lock_guard guard(s.lock);
    // Further Inits only raise the count, so each needs its own Cleanup: after two Inits the first
    // Cleanup leaves the backend running.
    if (s.initCount > 0) {
      ++s.initCount;
      return Done();
    }
    // Copied, not moved, so the same installed backend serves again after a Cleanup and a new
    // Init.
    backend = s.installed;
    fileSize = s.localCfg.RecordFileSize;
  }
  if (!backend) backend = MakeRtspCameraBackend();
  uint32_t error = DVR_ERR_NONE;
  // On failure initCount is still 0, so other calls keep answering DVR_ERR_NOT_INITIALISED and
  // Init can be tried again.
  if (!backend->Startup(&ReportEvent, error)) return Fail(error);
  backend->SetRecordFileSize(fileSize);
  std::lock_guard guard(s.lock);
  s.active = std::move(backend);
  s.initCount = 1;
  return Done();
}

int32_t NET_DVR_Cleanup() {
  TLayerState& s = State();
  std::lock_guard life(s.lifecycle);
  std::shared_ptr<TCameraBackend> backend;
  {
    std::lock_guard guard(s.lock);
    if (s.initCount == 0) return Fail(DVR_ERR_NOT_INITIALISED);
    if (--s.initCount > 0) return Done();
    // From here ActiveBackend gives null, so new calls are refused before Shutdown begins.
    backend = std::move(s.active);
  }
  backend->Shutdown();
  // Panels are cleared after Shutdown; clearing them earlier would let a last frame reappear.
  EndViews(TakeViews(true, -1, -1));
  return Done();
}

uint32_t NET_DVR_GetLastError() { return tLastError; }

// The pointer is good until the next call of this function on the same thread. The backend's own
// reason wins over the general text, but only while an error is set, so a reason left by a call
// that succeeded is not shown.
const char* NET_DVR_GetErrorMsg(int32_t* errorNo) {
  if (errorNo != nullptr) *errorNo = static_cast<int32_t>(tLastError);
  tErrorMsg = tLastError != DVR_ERR_NONE && !tLastErrorText.empty()
                  ? tLastErrorText
                  : std::string(CameraErrorText(tLastError));
  return tErrorMsg.c_str();
}

// For a backend to call on the thread that made the API call, while that call runs: the text is
// thread-local, and ActiveBackend has already cleared the old one.
void SetCameraErrorText(const std::string& text) { tLastErrorText = text; }

// Copies at most size - 1 bytes and terminates the field. If the first dropped byte, text[n],
// continues a character, n backs up to that character's lead byte. "Нет" is 6 bytes; with size 4,
// n starts at 3 in the middle of the second letter, drops to 2, and the field holds "Н".
void CopyCameraText(const std::string& text, char* field, size_t size) {
  if (size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  // Never half a UTF-8 character at the cut.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// No buffer size is passed: config must point to a whole TNetDvrLocalGeneralCfg.
int32_t NET_DVR_GetSDKLocalCfg(uint32_t type, void* config) {
  if (type != DVR_LOCAL_CFG_GENERAL || config == nullptr) return Fail(DVR_ERR_PARAMETER);
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  if (s.initCount == 0) return Fail(DVR_ERR_NOT_INITIALISED);
  std::memcpy(config, &s.localCfg, sizeof s.localCfg);
  return Done();
}

int32_t NET_DVR_SetSDKLocalCfg(uint32_t type, void* config) {
  if (type != DVR_LOCAL_CFG_GENERAL || config == nullptr) return Fail(DVR_ERR_PARAMETER);
  TLayerState& s = State();
  std::shared_ptr<TCameraBackend> backend;
  uint64_t fileSize = 0;
  {
    std::lock_guard guard(s.lock);
    if (s.initCount == 0) return Fail(DVR_ERR_NOT_INITIALISED);
    std::memcpy(&s.localCfg, config, sizeof s.localCfg);
    fileSize = s.localCfg.RecordFileSize;
    backend = s.active;
  }
  // Uses copies taken under the lock, since a backend must not be called while it is held.
  backend->SetRecordFileSize(fileSize);
  return Done();
}

// The user pointer is kept and passed back with each event, so it must stay valid until the
// callback is replaced; a null proc turns the callback off.
int32_t NET_DVR_SetExceptionCallBack_V30(uint32_t message, uint32_t window,
                                          TNetDvrExceptionProc proc, void* user) {
  (void)message;
  (void)window;  // events reach windows through NET_DVR_SetDVRMessage
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  if (s.initCount == 0) return Fail(DVR_ERR_NOT_INITIALISED);
  s.target.proc = proc;
  s.target.user = user;
  return Done();
}

// Window 0 stops the messages. This target and the callback are independent, and an event goes to
// both if both are set.
int32_t NET_DVR_SetDVRMessage(uint32_t message, uint32_t window) {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  if (s.initCount == 0) return Fail(DVR_ERR_NOT_INITIALISED);
  s.target.message = message;
  s.target.window = window;
  return Done();
}

int32_t NET_DVR_SetCapturePictureMode(uint32_t mode) {
  if (ActiveBackend() == nullptr) return Fail(DVR_ERR_NOT_INITIALISED);
  // Only checks the mode; nothing is stored or passed on, as bitmap is the one format accepted.
  if (mode != DVR_CAPTURE_BMP) return Fail(DVR_ERR_NOT_SUPPORTED);
  return Done();
}

int32_t NET_DVR_Login(const char* address, uint16_t port, const char* user, const char* password,
                      TNetDvrDeviceInfo* deviceInfo) {
  (void)port;        // the stream port is configured separately
  (void)deviceInfo;  // no device description is provided
  auto backend = ActiveBackend();
  if (!backend) return FailHandle(DVR_ERR_NOT_INITIALISED);
  if (!ValidText(address) || !ValidText(user) || !ValidText(password))
    return FailHandle(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  int32_t id = backend->Login(address, user, password, error);
  // A backend that fails without naming an error gets DVR_ERR_CONNECT, so a result of -1 never
  // comes with "no error".
  if (id < 0) return FailHandle(error == DVR_ERR_NONE ? DVR_ERR_CONNECT : error);
  tLastError = DVR_ERR_NONE;
  return id;
}

int32_t NET_DVR_Logout(int32_t userId) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  uint32_t error = DVR_ERR_NONE;
  const bool ok = backend->Logout(userId, error);
  // Drops all views opened under this login, and only on success: after a failed logout they stay
  // known and their panels untouched.
  if (ok) EndViews(TakeViews(false, userId, -1));
  return ok ? Done() : Fail(error);
}

int32_t NET_DVR_RealPlay(int32_t userId, const TNetDvrClientInfo* clientInfo) {
  auto backend = ActiveBackend();
  if (!backend) return FailHandle(DVR_ERR_NOT_INITIALISED);
  if (clientInfo == nullptr) return FailHandle(DVR_ERR_PARAMETER);
  if (clientInfo->MulticastAddress != 0) return FailHandle(DVR_ERR_NOT_SUPPORTED);
  const bool second = (clientInfo->LinkMode & DVR_LINK_SECOND_STREAM) != 0;
  // Refused before the backend is asked, because no path for the second stream is configured.
  if (second && CameraSnapshotPath().empty()) return FailHandle(DVR_ERR_STREAM_NOT_FOUND);
  uint32_t error = DVR_ERR_NONE;
  int32_t handle =
      second ? backend->RealPlaySecondStream(userId, clientInfo->Channel, error)
             : backend->RealPlay(userId, clientInfo->Channel, clientInfo->PlayWindow, error);
  if (handle < 0) return FailHandle(error == DVR_ERR_NONE ? DVR_ERR_STREAM : error);
  {
    TLayerState& s = State();
    std::lock_guard guard(s.lock);
    // The second stream is not given a play window, so 0 is stored even if the caller passed one;
    // otherwise stopping it would clear the panel of the main view.
    s.views[handle] = {userId, second ? 0u : clientInfo->PlayWindow};
  }
  tLastError = DVR_ERR_NONE;
  return handle;
}

int32_t NET_DVR_StopRealPlay(int32_t handle) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  uint32_t error = DVR_ERR_NONE;
  const bool ok = backend->StopRealPlay(handle, error);
  if (ok) EndViews(TakeViews(false, -1, handle));
  return ok ? Done() : Fail(error);
}

int32_t NET_DVR_CapturePicture(int32_t handle, const char* fileName) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  // The null test must come first, as the next one reads the first character.
  if (!ValidText(fileName) || fileName[0] == '\0') return Fail(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  return backend->CapturePicture(handle, fileName, error) ? Done() : Fail(error);
}

int32_t NET_DVR_SaveRealData_V30(int32_t handle, uint32_t type, const char* fileName) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  if (type != DVR_SAVE_MP4 || !ValidText(fileName) || fileName[0] == '\0')
    return Fail(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  return backend->SaveRealData(handle, fileName, error) ? Done() : Fail(error);
}

int32_t NET_DVR_StopSaveRealData(int32_t handle) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  uint32_t error = DVR_ERR_NONE;
  return backend->StopSaveRealData(handle, error) ? Done() : Fail(error);
}

int32_t NET_DVR_GetRealPlayStreamState(int32_t handle, TNetDvrStreamState* state) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  // Checked here because the backend receives the state by reference.
  if (state == nullptr) return Fail(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  return backend->GetStreamState(handle, *state, error) ? Done() : Fail(error);
}

int32_t NET_DVR_GetSaveRealDataState(int32_t handle, uint32_t* state) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  if (state == nullptr) return Fail(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  return backend->GetSaveRealDataState(handle, *state, error) ? Done() : Fail(error);
}
