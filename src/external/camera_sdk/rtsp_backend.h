#pragma once
// The backend that talks to IP cameras over RTSP: the handle tables of logins and live
// views (rtsp_live_view.h: reader thread, decoder, captures, reconnects). The client along
// the data path, from the stream URL to the MP4 file, is src/camera/.
//
// Login proves the credentials with an RTSP session that stays open, paused, for the
// login's first live view. Every method may be called from any thread at once: the tables
// are guarded by one lock, and no camera, disk or thread join is waited for while holding
// it. A live view is shared by the table and the calls in progress on it, so StopRealPlay
// can remove it while a capture still runs. Failures are DVR_ERR_ numbers.
//
// Credentials are part of the stream URL; neither the URL nor FFmpeg log lines carrying it
// are ever printed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera/stream_error.h"
#include "external/camera_sdk/camera_backend.h"

// The layer's error number for why a stream could not be opened.
uint32_t DvrError(TStreamError kind);

struct TRtspTimings {
  int connectTimeoutMs = 5000;   // connecting and each answer of one attempt (the first key
                                 // frame may take up to TRtspClient::kKeyFrameWaitMs)
  int readTimeoutMs = 5000;      // no packet for this long = stream lost
  int captureTimeoutMs = 4000;   // a capture waits this long for a picture
  int reconnectFirstMs = 500;    // first pause after a loss, doubled per failed attempt
  int reconnectMaxMs = 8000;
  // Ending a recording waits this long for the disk; a file that needs longer is closed by
  // its writer thread on its own, and the live view begins no other file until then.
  int recordEndTimeoutMs = 2000;
};

struct TRtspViewStats {
  uint64_t Packets = 0;        // video packets read
  uint64_t FramesDecoded = 0;  // pictures decoded (0 while nobody looks)
  uint32_t Reconnects = 0;     // successful reopenings after a loss
  uint32_t RecordFiles = 0;    // files begun by the running or last recording
  bool Connected = false;
};

class TRtspLogin;
class TRtspLiveView;

class TRtspCameraBackend : public TCameraBackend {
 public:
  explicit TRtspCameraBackend(TRtspTimings timings = {});
  ~TRtspCameraBackend() override;

  // Counters of a live view; false for an unknown handle.
  bool Stats(int32_t handle, TRtspViewStats& stats) const;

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
  void CloseRecordings() override;
  bool JoinRecordings(int timeoutMs) override;
  bool GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) override;
  bool GetStreamState(int32_t handle, TNetDvrStreamState& state, uint32_t& error) override;

 private:
  std::shared_ptr<TRtspLiveView> FindView(int32_t handle) const;
  int32_t OpenView(int32_t userId, int32_t channel, uint32_t playWindow, bool second,
                   uint32_t& error);

  const TRtspTimings timings_;
  mutable std::mutex lock_;
  // Guarded by lock_:
  TCameraEventReport report_;
  std::map<int32_t, std::shared_ptr<TRtspLogin>> logins_;
  std::map<int32_t, std::shared_ptr<TRtspLiveView>> views_;
  int32_t nextLogin_ = 0;
  int32_t nextView_ = 0;
  bool started_ = false;
  // No lock: read by each SaveRealData.
  std::atomic<uint64_t> recordFileSize_{0};
};
