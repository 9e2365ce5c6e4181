/*
 * Puts error lines on standard error, with repeats held back per pair of camera and text. A
 * TFfmpegLogCamera names the current thread's camera; LogFfmpegLine formats, redacts and trims a
 * message and adds it under that name, while LogCameraLine takes the name from the URL it is
 * given. Both share one limiter, whose lock guards its entries and its writer.
 */
#include "camera/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>

#include "camera/stream_address.h"

namespace {

thread_local std::string tCamera;

// Entries older than the window are dropped once there are this many.
constexpr size_t kPruneAt = 256;

TRateLimitedLog& ProgramLog() {
  static TRateLimitedLog log;
  return log;
}

}  // namespace

TRateLimitedLog::TRateLimitedLog(TWriter writer, TClock clock, int64_t windowMs)
    : writer_(std::move(writer)), clock_(std::move(clock)), windowMs_(windowMs) {
  if (!writer_) {
    writer_ = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  }
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

void TRateLimitedLog::Add(const std::string& camera, const std::string& text) {
  std::lock_guard guard(lock_);
  const int64_t now = clock_();
  auto [it, fresh] = entries_.try_emplace({camera, text});
  TEntry& e = it->second;
  // With the 60000 ms window, a line shown at 0 and repeated every second is held back 59 times,
  // then shown at 60000 with that count.
  if (!fresh && now - e.shownAtMs < windowMs_) {
    ++e.heldBack;
    return;
  }
  std::string line = "camera " + (camera.empty() ? std::string("(unknown)") : camera) + ": " + text;
  if (e.heldBack > 0)
    line += " (and " + std::to_string(e.heldBack) + (e.heldBack == 1 ? " more time" : " more times") +
            " since it was last shown)";
  e.shownAtMs = now;
  e.heldBack = 0;
  writer_(line);
  // With a window above 0 the entry just shown stays; erasing an old one also loses its held-back
  // count.
  if (entries_.size() >= kPruneAt) Forget(now);
}

void TRateLimitedLog::Forget(int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nowMs - it->second.shownAtMs >= windowMs_)
      it = entries_.erase(it);
    else
      ++it;
  }
}

TFfmpegLogCamera::TFfmpegLogCamera(const std::string& streamUrl) : previous_(tCamera) {
  tCamera = StreamUrlHost(streamUrl);
}

TFfmpegLogCamera::~TFfmpegLogCamera() { tCamera = previous_; }

void LogCameraLine(const std::string& streamUrl, const std::string& text) {
  ProgramLog().Add(StreamUrlHost(streamUrl), RedactUrlCredentials(text));
}

void LogFfmpegLine(int level, const char* fmt, va_list args) {
  // FFmpeg's level numbers grow as messages matter less.
  if (level > AV_LOG_ERROR) return;
  char buf[1024];
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::string text = RedactUrlCredentials(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  ProgramLog().Add(tCamera, text);
}
