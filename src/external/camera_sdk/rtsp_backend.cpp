#include "external/camera_sdk/rtsp_backend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <vector>

#include "external/camera_sdk/access_unit.h"
#include "external/camera_sdk/bmp_file.h"
#include "external/camera_sdk/ffmpeg_log.h"
#include "external/camera_sdk/frame_sink.h"
#include "external/camera_sdk/mp4_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// ---- RAII for FFmpeg objects -------------------------------------------------------------

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using TInput = std::unique_ptr<AVFormatContext, InputCloser>;

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using TCodec = std::unique_ptr<AVCodecContext, CodecFree>;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFrame = std::unique_ptr<AVFrame, FrameFree>;

struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// ---- FFmpeg logging without secrets ----------------------------------------------------

void AvLogCallback(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  LogFfmpegLine(level, fmt, args);  // rate-limited per camera, credentials removed
}

// No single FFmpeg buffer may grow beyond this. FFmpeg allocates an RTSP answer's body at
// the size its Content-Length names and then reads it whole: a camera announcing 2 GB would
// be downloaded at full speed. The largest honest buffers (a 4K key frame being
// reassembled, a decoded picture) stay far below.
constexpr size_t kMaxFfmpegAllocation = 32u << 20;

void InitFfmpegOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_max_alloc(kMaxFfmpegAllocation);
    av_log_set_callback(&AvLogCallback);
    avformat_network_init();
  });
}

// ---- interrupt with deadline -------------------------------------------------------------

// FFmpeg's blocking calls poll this: they give up at the deadline, when the view is
// stopped, or when the camera's stop token (the caller's TCameraStopScope) is stopped.
struct TInterrupt {
  const std::atomic<bool>* stop = nullptr;
  std::stop_token camera;
  std::atomic<int64_t> deadlineNs{0};

  void Arm(int ms) {
    deadlineNs = (Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count();
  }
  bool Stopped() const {
    return (stop != nullptr && stop->load()) || camera.stop_requested();
  }
  static int Callback(void* opaque) {
    auto* self = static_cast<TInterrupt*>(opaque);
    if (self->Stopped()) return 1;
    return Clock::now().time_since_epoch().count() > self->deadlineNs.load() ? 1 : 0;
  }
};

bool ValidHost(const std::string& address) {
  if (address.empty() || address.size() > 253) return false;
  return std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':';
  });
}

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The stream URL; it holds the credentials, so it never leaves this file.
std::string StreamUrl(const std::string& address, const std::string& user,
                      const std::string& password) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string url = "rtsp://";
  if (!user.empty() || !password.empty()) url += PercentEncode(user) + ":" + PercentEncode(password) + "@";
  return url + host + ":" + std::to_string(CameraStreamPort()) + CameraStreamPath();
}

struct TOpened {
  TInput input;
  int videoIndex = -1;
  uint32_t error = DVR_ERR_NONE;
  // The interrupt the session was opened with, when it owns one: FFmpeg's inner contexts
  // keep a copy of its address, so it lives as long as the session, whoever takes it.
  std::shared_ptr<TInterrupt> ownInterrupt;
};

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

// Opens the stream: RTSP DESCRIBE and SETUP, then PLAY unless paused (av_read_play starts
// a paused one). withProbe also learns the picture format (ProbeStream).
TOpened OpenStream(const std::string& url, TInterrupt& intr, int timeoutMs, bool withProbe,
                   bool paused = false) {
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

// Starts a session that OpenStream opened paused with an interrupt of its own, which from
// now on also watches `stop` and `camera`, and learns its picture format. false: the
// session is no use (expired, closed by the camera); the caller opens a new one.
bool ResumeStream(TOpened& opened, const std::atomic<bool>* stop, const std::stop_token& camera,
                  int timeoutMs) {
  TInterrupt& intr = *opened.ownInterrupt;
  intr.stop = stop;
  intr.camera = camera;
  intr.Arm(timeoutMs);
  if (av_read_play(opened.input.get()) < 0 || ProbeStream(opened.input.get(), intr, timeoutMs) < 0) {
    opened.input.reset();
    return false;
  }
  return true;
}

// ---- captures ----------------------------------------------------------------------------

// The reader hands a capture its picture as a bitmap in memory; the caller writes the file,
// so the reader thread never waits for a disk.
struct TCaptureRequest {
  bool taken = false;  // the reader is encoding it
  bool done = false;
  std::shared_ptr<const std::vector<uint8_t>> bmp;  // empty: no picture
};

}  // namespace

// ---- login and live view -----------------------------------------------------------------

class TRtspLogin {
 public:
  ~TRtspLogin() {
    // TEARDOWN of a session no live view took; a stopped camera is not waited for.
    if (spare_.input) spare_.ownInterrupt->Arm(1000);
    spare_.input.reset();
  }

  std::string url;  // secret: holds the credentials

  // Keeps the paused session that proved the credentials (opened with an interrupt of its
  // own) for the login's first live view, which saves a second RTSP session.
  void KeepSession(TOpened opened) {
    std::lock_guard guard(lock_);
    spare_ = std::move(opened);
  }
  // The kept session, once; empty afterwards.
  TOpened TakeSession() {
    std::lock_guard guard(lock_);
    TOpened out = std::move(spare_);
    spare_ = TOpened{};
    return out;
  }

 private:
  std::mutex lock_;
  TOpened spare_;
};

class TRtspLiveView {
 public:
  TRtspLiveView(int32_t handle, int32_t userId, uint32_t playWindow, std::string url,
                const TRtspTimings& timings, TCameraEventReport report, std::stop_token camera)
      : handle_(handle), userId_(userId), playWindow_(playWindow), url_(std::move(url)),
        timings_(timings), report_(std::move(report)),
        // A stopped camera also ends a reconnect pause at once.
        cameraStopped_(camera, [this] {
          { std::lock_guard guard(lock_); }
          wake_.notify_all();
        }) {
    intr_.stop = &stop_;
    intr_.camera = std::move(camera);
  }

  ~TRtspLiveView() { Stop(); }

  int32_t UserId() const { return userId_; }

  // Opens the stream on the caller's thread, so a failure is the call's result.
  // spare: the login's paused session, if it still had one; used when it starts.
  bool Start(TOpened spare, uint32_t& error) {
    TOpened opened;
    if (spare.input && ResumeStream(spare, &stop_, intr_.camera, timings_.connectTimeoutMs)) {
      opened = std::move(spare);
    } else {
      spare.input.reset();
      opened = OpenStream(url_, intr_, timings_.connectTimeoutMs, true);
    }
    if (!opened.input) {
      error = opened.error;
      return false;
    }
    AdoptInput(std::move(opened));
    reader_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    {
      std::lock_guard guard(lock_);
      if (stop_) return;
      stop_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    std::shared_ptr<TRecordWriter> writer;
    {
      std::lock_guard guard(lock_);
      writer = std::move(writer_);
      for (auto& c : captures_) c->done = true;  // without a picture
      captures_.clear();
      gop_.clear();
    }
    wake_.notify_all();
    // A disk that does not take the file in time keeps it: its thread finishes on its own.
    if (writer) (void)writer->Finish(EndWaitMs(*writer));
    input_.reset();
  }

  bool Capture(const std::string& path, uint32_t& error) {
    auto request = std::make_shared<TCaptureRequest>();
    std::shared_ptr<const std::vector<uint8_t>> bmp;
    {
      std::unique_lock guard(lock_);
      if (stop_) {
        error = DVR_ERR_INVALID_HANDLE;
        return false;
      }
      captures_.push_back(request);
      const auto deadline = Clock::now() + std::chrono::milliseconds(timings_.captureTimeoutMs);
      wake_.wait_until(guard, deadline, [&] { return request->done; });
      if (!request->done && !request->taken) {
        std::erase(captures_, request);
        error = DVR_ERR_NO_PICTURE;
        return false;
      }
      // Being encoded: a matter of milliseconds, but bounded all the same.
      if (!wake_.wait_until(guard, deadline + std::chrono::milliseconds(timings_.captureTimeoutMs),
                            [&] { return request->done; })) {
        error = DVR_ERR_NO_PICTURE;
        return false;
      }
      bmp = request->bmp;
      if (!bmp || bmp->empty()) {
        error = stop_ ? DVR_ERR_INVALID_HANDLE : DVR_ERR_FILE;
        return false;
      }
    }
    if (!WriteFileAtomically(path, *bmp)) {
      error = DVR_ERR_FILE;
      return false;
    }
    return true;
  }

  // Touches no file: the writer's thread creates it with its first complete fragment.
  bool StartRecording(const std::string& path, uint64_t splitBytes, uint32_t& error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::access(folder.c_str(), W_OK) != 0) {
      error = DVR_ERR_FILE;
      return false;
    }
    std::lock_guard guard(lock_);
    if (stop_) {
      error = DVR_ERR_INVALID_HANDLE;
      return false;
    }
    if (writer_) {
      error = DVR_ERR_ORDER;
      return false;
    }
    // The last file has not reached the disk yet (frozen or stalled): no second one waits
    // behind it.
    if (abandoned_ && !abandoned_->Done()) {
      error = DVR_ERR_FILE;
      return false;
    }
    abandoned_.reset();
    if (!par_) {
      error = DVR_ERR_STREAM;
      return false;
    }
    auto writer = TRecordWriter::Start(
        std::make_unique<TMp4Recorder>(path, splitBytes, par_.get(), timeBase_), {});
    for (const TTimedPacket& p : gop_) writer->Push(p.pkt.get(), p.arrivalUs);  // from the last key frame
    if (!connected_) writer->PushStreamLost();
    recordFiles_ = 0;
    writer_ = std::move(writer);
    return true;
  }

  bool StopRecording(uint32_t& error) {
    std::shared_ptr<TRecordWriter> writer;
    {
      std::lock_guard guard(lock_);
      writer = std::move(writer_);
    }
    if (!writer) {
      error = DVR_ERR_ORDER;
      return false;
    }
    const TRecordWriter::TFinish result = writer->Finish(EndWaitMs(*writer));
    {
      std::lock_guard guard(lock_);
      recordFiles_ = writer->Files();
      if (result == TRecordWriter::TFinish::TimedOut) abandoned_ = writer;
    }
    if (result != TRecordWriter::TFinish::Ok) {
      error = DVR_ERR_FILE;
      return false;
    }
    return true;
  }

  // DVR_SAVE_... of the running recording.
  uint32_t RecordState() const {
    std::lock_guard guard(lock_);
    if (!writer_) return DVR_SAVE_IDLE;
    switch (writer_->State(NowUs())) {
      case TRecordState::Writing:
        return DVR_SAVE_WRITING;
      case TRecordState::Failed:
        return DVR_SAVE_FAILED;
      case TRecordState::Waiting:
        break;
    }
    return DVR_SAVE_WAITING;
  }

  TRtspViewStats Stats() const {
    std::lock_guard guard(lock_);
    TRtspViewStats s;
    s.Packets = packets_;
    s.FramesDecoded = framesDecoded_;
    s.Reconnects = reconnects_;
    s.RecordFiles = writer_ ? writer_->Files() : recordFiles_;
    s.Connected = connected_;
    return s;
  }

 private:
  void AdoptInput(TOpened opened) {
    AVStream* st = opened.input->streams[opened.videoIndex];
    std::lock_guard guard(lock_);
    par_ = CopyPar(st->codecpar);
    timeBase_ = st->time_base;
    videoIndex_ = opened.videoIndex;
    codecId_ = st->codecpar->codec_id;
    if (!held_) held_.reset(av_packet_alloc());
    av_packet_unref(held_.get());
    input_ = std::move(opened.input);
    sessionInterrupt_ = std::move(opened.ownInterrupt);
    readInterrupt_ = sessionInterrupt_ ? sessionInterrupt_.get() : &intr_;
    connected_ = true;
  }

  void Run() {
    const TFfmpegLogCamera logAs(url_);
    TAvPacket pkt(av_packet_alloc());
    while (!intr_.Stopped()) {
      readInterrupt_->Arm(timings_.readTimeoutMs);
      int rc = av_read_frame(input_.get(), pkt.get());
      if (rc < 0) {
        // Stopped: the recording stays open for Stop to end properly; no loss is reported.
        if (intr_.Stopped()) break;
        Reconnect();
        continue;
      }
      const int64_t arrivalUs = NowUs();
      if (pkt->stream_index == videoIndex_) {
        // One picture may reach us in several packets of the same time (parameter sets
        // sent apart, a parser split at repeated parameter sets). They are joined, so a
        // picture takes one slot in a recording and is decoded whole; this delays every
        // packet by one.
        if (held_->data != nullptr && SameAccessUnit(held_.get(), pkt.get(), codecId_)) {
          if (TAvPacket merged = MergePackets(held_.get(), pkt.get())) {
            av_packet_unref(held_.get());
            av_packet_move_ref(held_.get(), merged.get());
          }
        } else {
          if (held_->data != nullptr) HandlePacket(held_.get(), heldArrivalUs_);
          av_packet_unref(held_.get());
          av_packet_move_ref(held_.get(), pkt.get());
          heldArrivalUs_ = arrivalUs;
        }
      }
      av_packet_unref(pkt.get());
    }
  }

  void HandlePacket(const AVPacket* pkt, int64_t arrivalUs) {
    const bool key = pkt->flags & AV_PKT_FLAG_KEY;
    bool decode = false;
    {
      std::lock_guard guard(lock_);
      ++packets_;
      if (key) gop_.clear();
      // Keep only what a decoder or a new recording can start from; a camera that never
      // sends another key frame must not grow the buffer without end.
      if ((key || !gop_.empty()) && gop_.size() < kMaxGopPackets) {
        if (TAvPacket ref = RefPacket(pkt)) gop_.push_back({std::move(ref), arrivalUs});
      } else if (!key) {
        gop_.clear();
      }
      // Queued only: the writer's thread alone waits for the disk.
      if (writer_) writer_->Push(pkt, arrivalUs);
      decode = !captures_.empty() || FrameSinkWantsFrames(playWindow_);
    }
    if (!decode) {
      if (inSync_) {
        avcodec_flush_buffers(decoder_.get());
        inSync_ = false;
      }
      return;
    }
    DecodeCurrent(pkt);
  }

  // Decodes up to the current packet (from the last key frame when the decoder was idle)
  // and hands the newest picture to the sink and the waiting captures.
  void DecodeCurrent(const AVPacket* pkt) {
    if (!decoder_ && !OpenDecoder()) return;
    std::vector<TAvPacket> todo;
    if (inSync_) {
      if (TAvPacket ref = RefPacket(pkt)) todo.push_back(std::move(ref));
    } else {
      std::lock_guard guard(lock_);
      if (gop_.empty()) return;  // wait for a key frame
      for (const TTimedPacket& p : gop_)
        if (TAvPacket ref = RefPacket(p.pkt.get())) todo.push_back(std::move(ref));
    }
    inSync_ = true;
    bool got = false;
    for (const TAvPacket& p : todo) {
      if (avcodec_send_packet(decoder_.get(), p.get()) < 0) continue;
      // A failed receive clears its frame, so the newest picture is moved aside.
      while (avcodec_receive_frame(decoder_.get(), received_.get()) == 0) {
        av_frame_unref(frame_.get());
        av_frame_move_ref(frame_.get(), received_.get());
        got = true;
        std::lock_guard guard(lock_);
        ++framesDecoded_;
      }
    }
    if (got) Publish();
  }

  bool OpenDecoder() {
    std::lock_guard guard(lock_);
    const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
    if (codec == nullptr) return false;
    TCodec ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par_.get()) < 0) return false;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;  // frame threads would delay the picture a capture waits for
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
    decoder_ = std::move(ctx);
    frame_.reset(av_frame_alloc());
    received_.reset(av_frame_alloc());
    return frame_ != nullptr && received_ != nullptr;
  }

  void Publish() {
    const AVFrame* f = frame_.get();
    if (f->width <= 0 || f->height <= 0) return;
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                    AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_) return;
    const int stride = (f->width * 3 + 31) & ~31;
    bgr_.resize(static_cast<size_t>(stride) * f->height);
    uint8_t* dst[4] = {bgr_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, dstStride);
    TVideoFrame picture{f->width, f->height, stride, bgr_.data()};
    DeliverToFrameSink(playWindow_, picture);

    std::vector<std::shared_ptr<TCaptureRequest>> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(captures_);
      for (auto& c : taken) c->taken = true;
    }
    if (taken.empty()) return;
    auto bmp = std::make_shared<const std::vector<uint8_t>>(EncodeBmp24(picture));
    {
      std::lock_guard guard(lock_);
      for (auto& c : taken) {
        c->bmp = bmp;
        c->done = true;
      }
    }
    wake_.notify_all();
  }

  void Reconnect() {
    std::shared_ptr<TRecordWriter> writer;
    {
      std::lock_guard guard(lock_);
      connected_ = false;
      gop_.clear();
      writer = writer_;
      if (writer) writer->PushStreamLost();
    }
    // What was received should be on disk before anyone hears of the loss; a slow disk
    // delays the report a little, never the other calls of this view.
    if (writer) (void)writer->Drain(timings_.recordEndTimeoutMs);
    Report(DVR_EXCEPTION_PREVIEW);
    if (inSync_) {
      avcodec_flush_buffers(decoder_.get());
      inSync_ = false;
    }
    input_.reset();
    int pauseMs = timings_.reconnectFirstMs;
    while (!intr_.Stopped()) {
      {
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, std::chrono::milliseconds(pauseMs), [&] { return intr_.Stopped(); });
      }
      if (intr_.Stopped()) return;
      TOpened opened = OpenStream(url_, intr_, timings_.connectTimeoutMs, true);
      if (opened.input) {
        AVStream* st = opened.input->streams[opened.videoIndex];
        const bool sameCodec = par_ && st->codecpar->codec_id == par_->codec_id &&
                               st->codecpar->width == par_->width &&
                               st->codecpar->height == par_->height;
        if (!sameCodec) decoder_.reset();
        {
          std::lock_guard guard(lock_);
          if (writer_) writer_->PushStreamBack(st->codecpar, st->time_base);
          ++reconnects_;
        }
        AdoptInput(std::move(opened));
        Report(DVR_PREVIEW_RECONNECTED);
        return;
      }
      pauseMs = std::min(pauseMs * 2, timings_.reconnectMaxMs);
    }
  }

  // How long ending a recording waits for its file: briefly when its disk is known to be
  // stuck or failed, so a shutdown of many cameras on a frozen disk stays short.
  int EndWaitMs(const TRecordWriter& writer) const {
    return writer.State(NowUs()) == TRecordState::Failed
               ? std::min(timings_.recordEndTimeoutMs, 200)
               : timings_.recordEndTimeoutMs;
  }

  void Report(uint32_t code) {
    if (report_) report_(code, userId_, handle_);
  }

  static constexpr size_t kMaxGopPackets = 1500;

  const int32_t handle_;
  const int32_t userId_;
  const uint32_t playWindow_;
  const std::string url_;
  const TRtspTimings timings_;
  const TCameraEventReport report_;

  std::atomic<bool> stop_{false};
  TInterrupt intr_;
  std::thread reader_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::stop_callback<std::function<void()>> cameraStopped_;
  // Guarded by lock_:
  TAvCodecPar par_;
  AVRational timeBase_{1, 90000};
  struct TTimedPacket {
    TAvPacket pkt;
    int64_t arrivalUs = 0;
  };
  std::deque<TTimedPacket> gop_;
  std::shared_ptr<TRecordWriter> writer_;
  std::shared_ptr<TRecordWriter> abandoned_;  // ended, but its file still waits for the disk
  std::vector<std::shared_ptr<TCaptureRequest>> captures_;
  bool connected_ = false;
  uint64_t packets_ = 0;
  uint64_t framesDecoded_ = 0;
  uint32_t reconnects_ = 0;
  uint32_t recordFiles_ = 0;

  // Reader thread only (and Start/Stop, before/after it runs):
  std::shared_ptr<TInterrupt> sessionInterrupt_;  // outlives input_ (declared before it)
  TInterrupt* readInterrupt_ = &intr_;            // the one input_ was opened with
  TInput input_;
  int videoIndex_ = -1;
  AVCodecID codecId_ = AV_CODEC_ID_NONE;
  TAvPacket held_;  // the newest packet, until the next one shows it is complete
  int64_t heldArrivalUs_ = 0;
  TCodec decoder_;
  TFrame frame_;     // newest decoded picture
  TFrame received_;  // target of avcodec_receive_frame
  std::unique_ptr<SwsContext, SwsFree> sws_;
  std::vector<uint8_t> bgr_;
  bool inSync_ = false;
};

// ---- free helpers ------------------------------------------------------------------------

std::string RecordingPartPath(const std::string& path, int n) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%03d", n);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string RedactUrlCredentials(std::string text) {
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    size_t end = text.find_first_of("/?# \t\r\n'\"", start);
    if (end == std::string::npos) end = text.size();
    // The last '@' before the host ends the user part; a password may contain '@' itself.
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
    pos = start;
  }
  return text;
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

// ---- backend -----------------------------------------------------------------------------

TRtspCameraBackend::TRtspCameraBackend(TRtspTimings timings) : timings_(timings) {}

TRtspCameraBackend::~TRtspCameraBackend() { Shutdown(); }

bool TRtspCameraBackend::Stats(int32_t handle, TRtspViewStats& stats) const {
  auto view = FindView(handle);
  if (!view) return false;
  stats = view->Stats();
  return true;
}

std::shared_ptr<TRtspLiveView> TRtspCameraBackend::FindView(int32_t handle) const {
  std::lock_guard guard(lock_);
  auto it = views_.find(handle);
  return it == views_.end() ? nullptr : it->second;
}

bool TRtspCameraBackend::Startup(TCameraEventReport report, uint32_t& error) {
  (void)error;
  InitFfmpegOnce();
  std::lock_guard guard(lock_);
  report_ = std::move(report);
  started_ = true;
  return true;
}

void TRtspCameraBackend::Shutdown() {
  std::map<int32_t, std::shared_ptr<TRtspLiveView>> views;
  std::map<int32_t, std::shared_ptr<TRtspLogin>> logins;  // closed outside the lock
  {
    std::lock_guard guard(lock_);
    views.swap(views_);
    logins.swap(logins_);
    started_ = false;
  }
  for (auto& [handle, view] : views) view->Stop();
  std::lock_guard guard(lock_);
  report_ = nullptr;
}

void TRtspCameraBackend::SetRecordFileSize(uint64_t bytes) { recordFileSize_ = bytes; }

int32_t TRtspCameraBackend::Login(const std::string& address, const std::string& user,
                                  const std::string& password, uint32_t& error) {
  if (!ValidHost(address)) {
    error = DVR_ERR_PARAMETER;
    return -1;
  }
  auto login = std::make_shared<TRtspLogin>();
  login->url = StreamUrl(address, user, password);
  auto intr = std::make_shared<TInterrupt>();
  intr->camera = CameraCallStopToken();
  // DESCRIBE and SETUP prove the credentials; the session stays, paused, for the live view.
  TOpened opened = OpenStream(login->url, *intr, timings_.connectTimeoutMs, false, true);
  if (!opened.input) {
    error = opened.error;
    return -1;
  }
  opened.ownInterrupt = std::move(intr);
  login->KeepSession(std::move(opened));
  std::lock_guard guard(lock_);
  if (!started_) {
    error = DVR_ERR_NOT_INITIALISED;
    return -1;
  }
  int32_t id = nextLogin_;
  nextLogin_ = nextLogin_ == INT32_MAX ? 0 : nextLogin_ + 1;
  logins_[id] = std::move(login);
  return id;
}

bool TRtspCameraBackend::Logout(int32_t userId, uint32_t& error) {
  std::vector<std::shared_ptr<TRtspLiveView>> stopping;
  std::shared_ptr<TRtspLogin> login;  // its kept session is closed outside the lock
  {
    std::lock_guard guard(lock_);
    auto found = logins_.find(userId);
    if (found == logins_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return false;
    }
    login = std::move(found->second);
    logins_.erase(found);
    for (auto it = views_.begin(); it != views_.end();) {
      if (it->second->UserId() == userId) {
        stopping.push_back(std::move(it->second));
        it = views_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& v : stopping) v->Stop();
  return true;
}

int32_t TRtspCameraBackend::RealPlay(int32_t userId, int32_t channel, uint32_t playWindow,
                                     uint32_t& error) {
  std::shared_ptr<TRtspLogin> login;
  std::string url;
  TCameraEventReport report;
  int32_t handle;
  {
    std::lock_guard guard(lock_);
    auto it = logins_.find(userId);
    if (it == logins_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return -1;
    }
    if (channel != 1) {
      error = DVR_ERR_PARAMETER;
      return -1;
    }
    url = it->second->url;
    login = it->second;
    report = report_;
    handle = nextView_;
    nextView_ = nextView_ == INT32_MAX ? 0 : nextView_ + 1;
  }
  auto view = std::make_shared<TRtspLiveView>(handle, userId, playWindow, std::move(url), timings_,
                                              std::move(report), CameraCallStopToken());
  if (!view->Start(login->TakeSession(), error)) return -1;
  {
    std::lock_guard guard(lock_);
    if (started_ && logins_.count(userId) != 0) {
      views_[handle] = view;
      return handle;
    }
  }
  view->Stop();  // logged out or shut down meanwhile
  error = DVR_ERR_INVALID_HANDLE;
  return -1;
}

bool TRtspCameraBackend::StopRealPlay(int32_t handle, uint32_t& error) {
  std::shared_ptr<TRtspLiveView> view;
  {
    std::lock_guard guard(lock_);
    auto it = views_.find(handle);
    if (it == views_.end()) {
      error = DVR_ERR_INVALID_HANDLE;
      return false;
    }
    view = std::move(it->second);
    views_.erase(it);
  }
  view->Stop();
  return true;
}

bool TRtspCameraBackend::CapturePicture(int32_t handle, const std::string& path, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->Capture(path, error);
}

bool TRtspCameraBackend::SaveRealData(int32_t handle, const std::string& path, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->StartRecording(path, recordFileSize_, error);
}

bool TRtspCameraBackend::StopSaveRealData(int32_t handle, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  return view->StopRecording(error);
}

bool TRtspCameraBackend::GetSaveRealDataState(int32_t handle, uint32_t& state, uint32_t& error) {
  auto view = FindView(handle);
  if (!view) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  state = view->RecordState();
  return true;
}

std::shared_ptr<TCameraBackend> MakeRtspCameraBackend() {
  return std::make_shared<TRtspCameraBackend>();
}
