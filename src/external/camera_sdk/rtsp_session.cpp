#include "external/camera_sdk/rtsp_session.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <chrono>
#include <cstdarg>
#include <mutex>

#include "external/camera_sdk/ffmpeg_log.h"
#include "external/camera_sdk/hcnetsdk.h"

namespace {

using Clock = std::chrono::steady_clock;

void AvLogCallback(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  LogFfmpegLine(level, fmt, args);  // rate-limited per camera, credentials removed
}

// No single FFmpeg buffer may grow beyond this. FFmpeg allocates an RTSP answer's body at
// the size its Content-Length names and then reads it whole: a camera announcing 2 GB would
// be downloaded at full speed. The largest honest buffers (a 4K key frame being
// reassembled, a decoded picture) stay far below.
constexpr size_t kMaxFfmpegAllocation = 32u << 20;

// Learns the picture format from the first key frame: the SDP's parameter sets and one
// decoded picture are enough, so no frames are read to estimate the frame rate (that took
// about a second per camera). The packets read stay queued for av_read_frame.
// A stream whose pictures could not be decoded within the analysis time has no size, and
// a recording cannot begin without one: that counts as a failure (AVERROR_INVALIDDATA).
int ProbeStream(AVFormatContext* ctx, TInterrupt& intr, int timeoutMs) {
  ctx->fps_probe_size = 0;
  ctx->max_analyze_duration = 2 * AV_TIME_BASE;
  intr.Arm(timeoutMs);
  const int rc = avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) return rc;
  const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) {
    const AVCodecParameters* par = ctx->streams[video]->codecpar;
    if (par->width <= 0 || par->height <= 0) return AVERROR_INVALIDDATA;
  }
  return rc;
}

}  // namespace

void InitFfmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_max_alloc(kMaxFfmpegAllocation);
    av_log_set_callback(&AvLogCallback);
    avformat_network_init();
  });
}

void TInterrupt::Arm(int ms) {
  deadlineNs = (Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count();
}

bool TInterrupt::Stopped() const {
  return (stop != nullptr && stop->load()) || camera.stop_requested();
}

int TInterrupt::Callback(void* opaque) {
  auto* self = static_cast<TInterrupt*>(opaque);
  if (self->Stopped()) return 1;
  return Clock::now().time_since_epoch().count() > self->deadlineNs.load() ? 1 : 0;
}

TOpened OpenStream(const std::string& url, TInterrupt& intr, int timeoutMs, bool withProbe,
                   bool paused) {
  const TFfmpegLogCamera logAs(url);
  TOpened out;
  if (intr.Stopped()) {  // a stopped camera is not contacted at all
    out.error = DVR_ERR_CONNECT;
    return out;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) {
    out.error = DVR_ERR_STREAM;
    return out;
  }
  ctx->interrupt_callback.callback = &TInterrupt::Callback;
  ctx->interrupt_callback.opaque = &intr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  // Only the first video stream of the SDP is set up: each further stream would cost a
  // SETUP and, while probing, a decoder of its own (an SDP of 1000 streams took 860 MB).
  av_dict_set(&opts, "allowed_media_types", "video", 0);
  av_dict_set(&opts, "max_streams", "1", 0);
  av_dict_set(&opts, "timeout", std::to_string(int64_t{timeoutMs} * 1000).c_str(), 0);
  if (paused) av_dict_set(&opts, "initial_pause", "1", 0);
  intr.Arm(timeoutMs);
  int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &opts);  // frees ctx on failure
  av_dict_free(&opts);
  if (rc < 0) {
    out.error = DvrErrorFromAv(rc);
    return out;
  }
  out.input.reset(ctx);
  if (withProbe) {
    rc = ProbeStream(ctx, intr, timeoutMs);
    if (rc < 0) {
      out.error = rc == AVERROR_INVALIDDATA ? DVR_ERR_STREAM : DvrErrorFromAv(rc);
      out.input.reset();
      return out;
    }
  }
  out.videoIndex = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (out.videoIndex < 0) {
    out.error = DVR_ERR_NOT_SUPPORTED;
    out.input.reset();
    return out;
  }
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (static_cast<int>(i) != out.videoIndex) ctx->streams[i]->discard = AVDISCARD_ALL;
  return out;
}

bool ResumeStream(TOpened& opened, const std::atomic<bool>* stop, const std::stop_token& camera,
                  int timeoutMs) {
  TInterrupt& intr = *opened.ownInterrupt;
  intr.stop = stop;
  intr.camera = camera;
  intr.Arm(timeoutMs);
  if (av_read_play(opened.input.get()) < 0 ||
      ProbeStream(opened.input.get(), intr, timeoutMs) < 0) {
    opened.input.reset();
    return false;
  }
  return true;
}

uint32_t DvrErrorFromAv(int averror) {
  switch (averror) {
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
      return DVR_ERR_PASSWORD;
    case AVERROR_HTTP_NOT_FOUND:
      return DVR_ERR_STREAM_NOT_FOUND;
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
      return DVR_ERR_NOT_SUPPORTED;
    default:
      // Refused, unreachable, timed out (interrupt), reset, silent or garbled server.
      return DVR_ERR_CONNECT;
  }
}
