#include "camera/rtsp_session.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <chrono>
#include <cstdarg>
#include <mutex>

#include "camera/ffmpeg_log.h"

namespace {

void AvLogCallback(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  LogFfmpegLine(level, fmt, args);  // rate-limited per camera, credentials removed
}

// No single FFmpeg buffer may grow beyond this. FFmpeg allocates an RTSP answer's body at
// the size its Content-Length names and then reads it whole: a camera announcing 2 GB would
// be downloaded at full speed. The largest honest buffers (a 4K key frame being
// reassembled, a decoded picture) stay far below.
constexpr size_t kMaxFfmpegAllocation = 32u << 20;

}  // namespace

void InitFfmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_max_alloc(kMaxFfmpegAllocation);
    av_log_set_callback(&AvLogCallback);
    avformat_network_init();
  });
}

TOpened OpenStream(const std::string& url, TInterrupt& intr, int timeoutMs, bool paused,
                   const TRtspTransportSettings& transport, int keyFrameWaitMs) {
  const TFfmpegLogCamera logAs(url);  // the parser's lines name the camera
  TOpened out;
  auto client = std::make_unique<TRtspClient>();
  intr.Arm(timeoutMs);
  out.error = client->Open(url, intr, transport);  // a stopped camera is not contacted at all
  if (out.error == TStreamError::None && !paused) out.error = client->Play(intr, keyFrameWaitMs);
  if (out.error == TStreamError::None)
    out.client = std::move(client);
  else
    out.reason = client->Failure();
  return out;
}

bool ResumeStream(TOpened& opened, TInterrupt& intr, int timeoutMs, int keyFrameWaitMs) {
  intr.Arm(timeoutMs);
  opened.error = opened.client->Play(intr, keyFrameWaitMs);
  if (opened.error != TStreamError::None) {
    opened.reason = opened.client->Failure();
    opened.client.reset();
    return false;
  }
  return true;
}
