#include "external/camera_sdk/hcnetsdk.h"

#include <cstring>
#include <mutex>
#include <string>

#include "external/camera_sdk/camera_backend.h"
#include "settings/host_messages.h"

namespace {

thread_local uint32_t tLastError = DVR_ERR_NONE;
thread_local std::stop_token tStopToken;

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

struct TLayerState {
  std::mutex lifecycle;  // serialises Init / Cleanup / SetCameraBackend
  std::mutex lock;       // guards the fields below; never held while calling a backend
  int initCount = 0;
  std::shared_ptr<TCameraBackend> installed;
  std::shared_ptr<TCameraBackend> active;
  TNetDvrLocalGeneralCfg localCfg{};
  TEventTarget target;
  uint16_t streamPort = 554;
  std::string streamPath = "/Streaming/Channels/101";
};

TLayerState& State() {
  static TLayerState state;
  return state;
}

std::shared_ptr<TCameraBackend> ActiveBackend() {
  TLayerState& s = State();
  std::lock_guard guard(s.lock);
  return s.initCount > 0 ? s.active : nullptr;
}

void ReportEvent(uint32_t code, int32_t userId, int32_t handle) {
  TEventTarget target;
  {
    TLayerState& s = State();
    std::lock_guard guard(s.lock);
    target = s.target;
  }
  if (target.window != 0)
    PostHostMessage(target.window, target.message, code, static_cast<intptr_t>(handle));
  if (target.proc != nullptr) target.proc(code, userId, handle, target.user);
}

bool ValidText(const char* text) { return text != nullptr; }

}  // namespace

TCameraStopScope::TCameraStopScope(std::stop_token token) : previous_(std::move(tStopToken)) {
  tStopToken = std::move(token);
}

TCameraStopScope::~TCameraStopScope() { tStopToken = std::move(previous_); }

std::stop_token CameraCallStopToken() { return tStopToken; }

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

int32_t NET_DVR_Init() {
  TLayerState& s = State();
  std::lock_guard life(s.lifecycle);
  std::shared_ptr<TCameraBackend> backend;
  uint64_t fileSize = 0;
  {
    std::lock_guard guard(s.lock);
    if (s.initCount > 0) {
      ++s.initCount;
      return Done();
    }
    backend = s.installed;
    fileSize = s.localCfg.RecordFileSize;
  }
  if (!backend) backend = MakeRtspCameraBackend();
  uint32_t error = DVR_ERR_NONE;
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
    backend = std::move(s.active);
  }
  backend->Shutdown();
  return Done();
}

uint32_t NET_DVR_GetLastError() { return tLastError; }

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
  backend->SetRecordFileSize(fileSize);
  return Done();
}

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
  if (id < 0) return FailHandle(error == DVR_ERR_NONE ? DVR_ERR_CONNECT : error);
  tLastError = DVR_ERR_NONE;
  return id;
}

int32_t NET_DVR_Logout(int32_t userId) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  uint32_t error = DVR_ERR_NONE;
  return backend->Logout(userId, error) ? Done() : Fail(error);
}

int32_t NET_DVR_RealPlay(int32_t userId, const TNetDvrClientInfo* clientInfo) {
  auto backend = ActiveBackend();
  if (!backend) return FailHandle(DVR_ERR_NOT_INITIALISED);
  if (clientInfo == nullptr) return FailHandle(DVR_ERR_PARAMETER);
  if (clientInfo->MulticastAddress != 0) return FailHandle(DVR_ERR_NOT_SUPPORTED);
  uint32_t error = DVR_ERR_NONE;
  int32_t handle = backend->RealPlay(userId, clientInfo->Channel, clientInfo->PlayWindow, error);
  if (handle < 0) return FailHandle(error == DVR_ERR_NONE ? DVR_ERR_STREAM : error);
  tLastError = DVR_ERR_NONE;
  return handle;
}

int32_t NET_DVR_StopRealPlay(int32_t handle) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  uint32_t error = DVR_ERR_NONE;
  return backend->StopRealPlay(handle, error) ? Done() : Fail(error);
}

int32_t NET_DVR_CapturePicture(int32_t handle, const char* fileName) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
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

int32_t NET_DVR_GetSaveRealDataState(int32_t handle, uint32_t* state) {
  auto backend = ActiveBackend();
  if (!backend) return Fail(DVR_ERR_NOT_INITIALISED);
  if (state == nullptr) return Fail(DVR_ERR_PARAMETER);
  uint32_t error = DVR_ERR_NONE;
  return backend->GetSaveRealDataState(handle, *state, error) ? Done() : Fail(error);
}
