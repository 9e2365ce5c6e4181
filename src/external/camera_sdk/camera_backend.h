#pragma once
// What the NET_DVR_ calls dispatch to. The layer (hcnetsdk.cpp) checks initialisation and
// arguments, keeps the per-thread last error and the event target; a backend only talks to
// cameras. Every method may be called from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "external/camera_sdk/hcnetsdk.h"
#include "settings/stream_transport.h"

class TIniFile;

// Reports an event code (DVR_EXCEPTION_PREVIEW...) for a login / live view. Any thread.
using TCameraEventReport = std::function<void(uint32_t code, int32_t userId, int32_t handle)>;

class TCameraBackend {
 public:
  virtual ~TCameraBackend() = default;

  // First NET_DVR_Init: prepare; events go to `report` until Shutdown. false + error = failed.
  virtual bool Startup(TCameraEventReport report, uint32_t& error) = 0;
  // Last NET_DVR_Cleanup: stop every live view and close every login; no event afterwards.
  virtual void Shutdown() = 0;
  // Bytes at which a recording continues in a new file; 0 = never.
  virtual void SetRecordFileSize(uint64_t bytes) = 0;

  // Proves the credentials; login handle >= 0, or -1 with error (1 credentials, 7 connect).
  virtual int32_t Login(const std::string& address, const std::string& user,
                        const std::string& password, uint32_t& error) = 0;
  // false + DVR_ERR_INVALID_HANDLE for an unknown handle. Stops the login's live views.
  virtual bool Logout(int32_t userId, uint32_t& error) = 0;

  // Starts a live view; handle >= 0, or -1 with error. playWindow names a frame sink (0 = none).
  virtual int32_t RealPlay(int32_t userId, int32_t channel, uint32_t playWindow,
                           uint32_t& error) = 0;
  // Starts a live view of the camera's second stream (CameraSnapshotPath) for pictures: its
  // decoder keeps in step with every picture, it is drawn nowhere and reports no events. A
  // backend without second streams: -1 + DVR_ERR_NOT_SUPPORTED.
  virtual int32_t RealPlaySecondStream(int32_t userId, int32_t channel, uint32_t& error) {
    (void)userId;
    (void)channel;
    error = DVR_ERR_NOT_SUPPORTED;
    return -1;
  }
  // Joins the view's threads and ends its recording before returning.
  virtual bool StopRealPlay(int32_t handle, uint32_t& error) = 0;
  // Writes the current picture as a 24-bit BMP (complete at once by rename).
  virtual bool CapturePicture(int32_t handle, const std::string& path, uint32_t& error) = 0;
  // Starts an MP4 recording of the live view at path.
  virtual bool SaveRealData(int32_t handle, const std::string& path, uint32_t& error) = 0;
  virtual bool StopSaveRealData(int32_t handle, uint32_t& error) = 0;
  // Asks every running recording to close its file now and returns at once: the ends that
  // follow (StopRealPlay, StopSaveRealData) wait only for what is left of their bound, so
  // the files of all cameras close together, not one after another.
  virtual void CloseRecordings() {}
  // Joins the threads of ended recordings, waiting up to timeoutMs for those still closing
  // a file; false when one is still busy after that (it ends on its own).
  virtual bool JoinRecordings(int timeoutMs) {
    (void)timeoutMs;
    return true;
  }
  // DVR_SAVE_... of the live view's recording. A backend that cannot tell: false + error.
  virtual bool GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) {
    (void)handle;
    state = DVR_SAVE_IDLE;
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }
  // What the live view's stream is doing. A backend that cannot tell: false + error.
  virtual bool GetStreamState(int32_t handle, TNetDvrStreamState& state, uint32_t& error) {
    (void)handle;
    state = TNetDvrStreamState{};
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }
};

// A backend's failing call may say why, beside its error number: the text reaches
// NET_DVR_GetErrorMsg of the calling thread. Credentials never belong in it.
void SetCameraErrorText(const std::string& text);
// The layer's own text for an error number, where no reason of the camera's is known.
const char* CameraErrorText(uint32_t error);
// Copies text into a fixed field of a layer record, cut at a character boundary.
void CopyCameraText(const std::string& text, char* field, size_t size);

// Shutdown of many cameras through the initialised layer (no-ops otherwise): see
// TCameraBackend::CloseRecordings and JoinRecordings.
void CloseCameraRecordings();
bool JoinCameraRecordings(int timeoutMs);

// Installs the backend the next first NET_DVR_Init starts (null = the RTSP backend).
// Call while the layer is not initialised; returns false (nothing changed) otherwise.
bool SetCameraBackend(std::shared_ptr<TCameraBackend> backend);

// Where the RTSP backend finds a camera's stream: rtsp://ADDRESS:port path.
// Defaults 554 and "/Streaming/Channels/101"; read by the next login.
void SetCameraStreamLocation(uint16_t port, const std::string& path);
uint16_t CameraStreamPort();
std::string CameraStreamPath();
// The camera's second, smaller stream, for pictures: its path on the stream port, "" (the
// default) = none; read by the next second-stream live view.
void SetCameraSnapshotPath(const std::string& path);
std::string CameraSnapshotPath();
// How the RTSP backend carries a stream (TCP, UDP or TCP first); read by the next login.
void SetCameraStreamTransport(const TRtspTransportSettings& transport);
TRtspTransportSettings CameraStreamTransport();
// The [camera] section's stream location, second stream and transport, set for the next logins; the
// warnings of values not taken.
std::vector<std::string> LoadCameraStreamSettings(const TIniFile& ini);

// While a scope lives, the camera calls of its thread carry its token: a login or a live
// view being opened gives up (error 7) once the token is stopped, and a live view opened
// under it ends its reads and reconnect pauses then (its recording stays open until
// NET_DVR_StopRealPlay ends it properly). Scopes nest; the innermost counts.
class TCameraStopScope {
 public:
  explicit TCameraStopScope(std::stop_token token);
  ~TCameraStopScope();
  TCameraStopScope(const TCameraStopScope&) = delete;
  TCameraStopScope& operator=(const TCameraStopScope&) = delete;

 private:
  std::stop_token previous_;
};
// The calling thread's token (one that can never stop outside any scope). Backends read it.
std::stop_token CameraCallStopToken();

// Creates the FFmpeg-based RTSP backend (rtsp_backend.cpp).
std::shared_ptr<TCameraBackend> MakeRtspCameraBackend();
