#pragma once
// FFmpeg's own log lines (errors only) go to standard error, never to the status log. A
// camera that answers ping but not RTSP would repeat the same line every second without
// end, so each camera's same text is shown at most once a minute, with the number of times
// it was held back; credentials are cut out of any URL in it.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class TRateLimitedLog {
 public:
  using TClock = std::function<int64_t()>;  // milliseconds, never going back
  using TWriter = std::function<void(const std::string& line)>;

  // Empty clock: the steady clock. Empty writer: standard error.
  explicit TRateLimitedLog(TWriter writer = {}, TClock clock = {}, int64_t windowMs = 60000);

  // One line of text (credentials already removed) about camera (empty: not known).
  // Thread-safe; the writer runs under the limiter's lock, so lines never interleave.
  void Add(const std::string& camera, const std::string& text);

 private:
  struct TEntry {
    int64_t shownAtMs = 0;
    uint64_t heldBack = 0;
  };
  void Forget(int64_t nowMs);

  TWriter writer_;
  TClock clock_;
  const int64_t windowMs_;
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, TEntry> entries_;
};

// Names the camera whose FFmpeg calls the current thread makes, for the object's lifetime:
// its address, taken from the stream URL without the credentials.
class TFfmpegLogCamera {
 public:
  explicit TFfmpegLogCamera(const std::string& streamUrl);
  ~TFfmpegLogCamera();
  TFfmpegLogCamera(const TFfmpegLogCamera&) = delete;
  TFfmpegLogCamera& operator=(const TFfmpegLogCamera&) = delete;

 private:
  std::string previous_;
};

// A line of our own about the camera of streamUrl into the same limiter.
void LogCameraLine(const std::string& streamUrl, const std::string& text);

// Body of FFmpeg's log callback: one formatted line, credentials removed, into the
// program's limiter under the current thread's camera.
void LogFfmpegLine(int level, const char* fmt, va_list args);
