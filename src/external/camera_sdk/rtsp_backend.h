#pragma once
// The backend that talks to IP cameras over RTSP (interleaved TCP) with FFmpeg.
//
// Login opens and closes one RTSP session to prove the credentials. Each live view has a
// reader thread that keeps the packets since the last key frame, hands them to the
// recording's writer thread when one runs (mp4_recorder.h), and decodes only while its frame sink is shown or a capture
// waits. A dropped stream is reported (0x8003), reopened with growing pauses and reported
// again when back (0x8005); a recording goes on in the same file. Every blocking FFmpeg
// call has an interrupt callback with a deadline and the view's stop flag.
//
// Credentials are part of the stream URL; neither the URL nor FFmpeg log lines carrying it
// are ever printed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "external/camera_sdk/camera_backend.h"

struct TRtspTimings {
  int connectTimeoutMs = 5000;   // open + stream probe of one attempt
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
  bool StopRealPlay(int32_t handle, uint32_t& error) override;
  bool CapturePicture(int32_t handle, const std::string& path, uint32_t& error) override;
  bool SaveRealData(int32_t handle, const std::string& path, uint32_t& error) override;
  bool StopSaveRealData(int32_t handle, uint32_t& error) override;
  bool GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) override;

 private:
  std::shared_ptr<TRtspLiveView> FindView(int32_t handle) const;

  const TRtspTimings timings_;
  mutable std::mutex lock_;
  TCameraEventReport report_;
  std::map<int32_t, std::shared_ptr<TRtspLogin>> logins_;
  std::map<int32_t, std::shared_ptr<TRtspLiveView>> views_;
  int32_t nextLogin_ = 0;
  int32_t nextView_ = 0;
  std::atomic<uint64_t> recordFileSize_{0};
  bool started_ = false;
};

// Name of the n-th continuation file (n >= 1) of a recording at path:
// "/a/(000)_X.mp4" -> "/a/(000)_X_001.mp4"; a name without extension gets the suffix at its end.
std::string RecordingPartPath(const std::string& path, int n);

// Error number for an FFmpeg error code of opening or reading a stream.
uint32_t DvrErrorFromAv(int averror);

// The text with the "user:password@" part of every URL in it removed (FFmpeg log lines).
std::string RedactUrlCredentials(std::string text);
