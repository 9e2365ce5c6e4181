#pragma once
// A scripted camera backend for tests of the layers above: cameras are addresses with
// credentials, every call can be made to fail with a chosen error number, captures write a
// small bitmap after a delay (or when released), recordings create their file and every
// call is recorded. Install it with SetCameraBackend before NET_DVR_Init.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external/camera_sdk/camera_backend.h"

enum class TFakeCall {
  Startup, Login, Logout, RealPlay, StopRealPlay, CapturePicture, SaveRealData, StopSaveRealData
};

struct TFakeCallRecord {
  TFakeCall Call;
  int32_t Handle;    // login or live-view handle the call was given (-1 for Startup/Login)
  std::string Text;  // Login: address; CapturePicture / SaveRealData: file name
  bool Succeeded;
};

class TFakeCameraBackend : public TCameraBackend {
 public:
  TFakeCameraBackend();
  ~TFakeCameraBackend() override;

  // Login to an address that was not added fails with DVR_ERR_CONNECT.
  void AddCamera(const std::string& address, const std::string& user, const std::string& password);
  // An unreachable camera fails logins with DVR_ERR_CONNECT.
  void SetCameraReachable(const std::string& address, bool reachable);
  // Every following call of that kind fails with `error`; DVR_ERR_NONE makes it succeed again.
  void FailCall(TFakeCall call, uint32_t error);
  // Captures complete (the file appears) this long after the call.
  void SetCaptureDelayMs(int delayMs);
  void SetCaptureSize(int width, int height);
  // Second-stream live views open (RealPlay calls recorded with the text "second") and
  // capture pictures of this size; failing with `error` instead unless DVR_ERR_NONE.
  void SetSecondStream(int width, int height, uint32_t error = DVR_ERR_NONE);
  // While held, captures do not complete; releasing completes the due ones.
  void HoldCaptures(bool hold);
  // Waits until every capture accepted so far has been written (or dropped).
  void WaitForCaptures();

  // Reports an event as the real backend does when a stream drops or comes back.
  void EmitEvent(uint32_t code, int32_t handle);
  // Hands a generated picture to the live view's frame sink; false when nobody wants it.
  bool PushFrame(int32_t handle);
  // What GetStreamState reports for a live view; by default its stream is up.
  void SetStreamState(int32_t handle, const TNetDvrStreamState& state);

  std::vector<TFakeCallRecord> Calls() const;
  bool IsRecording(int32_t handle) const;
  int OpenLogins() const;
  int OpenLiveViews() const;
  uint64_t RecordFileSize() const;
  uint32_t PlayWindowOf(int32_t handle) const;

  bool Startup(TCameraEventReport report, uint32_t& error) override;
  void Shutdown() override;
  void SetRecordFileSize(uint64_t bytes) override;
  int32_t Login(const std::string& address, const std::string& user, const std::string& password,
                uint32_t& error) override;
  bool Logout(int32_t userId, uint32_t& error) override;
  int32_t RealPlay(int32_t userId, int32_t channel, uint32_t playWindow, uint32_t& error) override;
  int32_t RealPlaySecondStream(int32_t userId, int32_t channel, uint32_t& error) override;
  bool StopRealPlay(int32_t handle, uint32_t& error) override;
  bool CapturePicture(int32_t handle, const std::string& path, uint32_t& error) override;
  bool SaveRealData(int32_t handle, const std::string& path, uint32_t& error) override;
  bool StopSaveRealData(int32_t handle, uint32_t& error) override;
  bool GetStreamState(int32_t handle, TNetDvrStreamState& state, uint32_t& error) override;

 private:
  struct TCamera {
    std::string user, password;
    bool reachable = true;
  };
  struct TLiveView {
    int32_t userId;
    uint32_t playWindow;
    bool recording = false;
    bool second = false;
  };
  struct TCaptureJob {
    std::chrono::steady_clock::time_point due;
    std::string path;
    int width, height;
  };

  bool Record(TFakeCall call, int32_t handle, const std::string& text, bool ok);
  uint32_t ScriptedError(TFakeCall call) const;
  void CaptureWorker();
  std::vector<uint8_t> MakePicture(int frameNo, int width, int height) const;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, TCamera> cameras_;
  std::map<TFakeCall, uint32_t> failures_;
  std::map<int32_t, std::string> logins_;
  std::map<int32_t, TLiveView> views_;
  std::map<int32_t, TNetDvrStreamState> streams_;
  std::vector<TFakeCallRecord> calls_;
  std::deque<TCaptureJob> captures_;
  int capturesInFlight_ = 0;
  TCameraEventReport report_;
  int32_t nextLogin_ = 0;
  int32_t nextView_ = 0;
  int captureDelayMs_ = 0;
  int captureWidth_ = 8;
  int captureHeight_ = 6;
  int secondWidth_ = 4;
  int secondHeight_ = 2;
  uint32_t secondError_ = DVR_ERR_NONE;
  int framesMade_ = 0;
  bool hold_ = false;
  bool stopping_ = false;
  uint64_t recordFileSize_ = 0;
  std::thread worker_;
};
