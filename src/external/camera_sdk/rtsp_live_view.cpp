#include "external/camera_sdk/rtsp_live_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "camera/ffmpeg_log.h"
#include "external/camera_sdk/bmp_file.h"
#include "external/camera_sdk/frame_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Why a read of the stream failed, for operators.
std::string ReadFailureText(const TRtspClient& client, int rc, int readTimeoutMs) {
  if (!client.Failure().empty()) return client.Failure();
  if (rc == AVERROR_EOF) return "камера закрыла соединение";
  if (rc == AVERROR_INVALIDDATA) return "неверные данные от камеры";
  if (rc == AVERROR_EXIT || rc == AVERROR(ETIMEDOUT))
    return "нет данных от камеры " + std::to_string((readTimeoutMs + 999) / 1000) + " с";
  return "видеопоток прервался";
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

TRtspLiveView::TRtspLiveView(int32_t handle, int32_t userId, uint32_t playWindow, std::string url,
                             const TRtspTimings& timings, TCameraEventReport report,
                             std::stop_token camera)
    : handle_(handle), userId_(userId), playWindow_(playWindow), url_(std::move(url)),
      timings_(timings), report_(std::move(report)), cameraStopped_(camera, [this] {
        { std::lock_guard guard(lock_); }
        wake_.notify_all();
      }) {
  intr_.stop = &stop_;
  intr_.camera = std::move(camera);
  transport_ = CameraStreamTransport();
}

TRtspLiveView::~TRtspLiveView() { Stop(); }

bool TRtspLiveView::Start(TOpened spare, uint32_t& error) {
  TOpened opened;
  // The view opens as soon as the camera plays; the first key frame comes when it comes.
  if (spare.client && ResumeStream(spare, intr_, timings_.connectTimeoutMs, 0)) {
    opened = std::move(spare);
  } else {
    spare.client.reset();
    opened = OpenStream(url_, intr_, timings_.connectTimeoutMs, false, transport_, 0);
  }
  if (!opened.client) {
    error = DvrError(opened.error);
    SetCameraErrorText(opened.reason);
    return false;
  }
  AdoptInput(std::move(opened), false);
  reader_ = std::thread([this] { Run(); });
  return true;
}

void TRtspLiveView::Stop() {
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
    waitingRecording_.reset();
    for (auto& c : captures_) c->done = true;  // without a picture
    captures_.clear();
    gop_.clear();
  }
  wake_.notify_all();
  // A disk that does not take the file in time keeps it: its thread finishes on its own.
  if (writer) (void)writer->Finish(EndWaitMs(*writer));
  client_.reset();
}

bool TRtspLiveView::Capture(const std::string& path, uint32_t& error) {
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

bool TRtspLiveView::StartRecording(const std::string& path, uint64_t splitBytes, uint32_t& error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::access(folder.c_str(), W_OK) != 0) {
    error = DVR_ERR_FILE;
    SetCameraErrorText(folder + ": " + std::strerror(errno));
    return false;
  }
  std::lock_guard guard(lock_);
  if (stop_) {
    error = DVR_ERR_INVALID_HANDLE;
    return false;
  }
  if (writer_ || waitingRecording_) {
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
  recordFiles_ = 0;
  // Before the stream's first key frame the picture format is not known: the recording
  // begins with it.
  if (!par_)
    waitingRecording_ = TWaitingRecording{path, splitBytes};
  else
    BeginRecording(path, splitBytes);
  return true;
}

void TRtspLiveView::BeginRecording(const std::string& path, uint64_t splitBytes) {
  auto writer = TRecordWriter::Start(
      std::make_unique<TMp4Recorder>(path, splitBytes, par_.get(), timeBase_, audioPar_.get()), {});
  for (const TTimedPacket& p : gop_)
    writer->Push(p.pkt.get(), p.arrivalUs);  // from the last key frame
  if (!connected_) writer->PushStreamLost();
  writer_ = std::move(writer);
}

bool TRtspLiveView::StopRecording(uint32_t& error) {
  std::shared_ptr<TRecordWriter> writer;
  {
    std::lock_guard guard(lock_);
    writer = std::move(writer_);
    if (!writer && waitingRecording_) {
      waitingRecording_.reset();  // no picture came: no file
      return true;
    }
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

void TRtspLiveView::CloseRecording() {
  std::lock_guard guard(lock_);
  if (writer_) writer_->RequestFinish(EndWaitMs(*writer_));
}

uint32_t TRtspLiveView::RecordState() const {
  std::lock_guard guard(lock_);
  if (waitingRecording_) return DVR_SAVE_WAITING;
  if (!writer_) return DVR_SAVE_IDLE;
  switch (writer_->State(NowUs())) {
    case TRecordWriterState::Writing:
      return DVR_SAVE_WRITING;
    case TRecordWriterState::Failed:
      return DVR_SAVE_FAILED;
    case TRecordWriterState::Waiting:
      break;
  }
  return DVR_SAVE_WAITING;
}

TNetDvrStreamState TRtspLiveView::StreamState() const {
  std::lock_guard guard(lock_);
  TNetDvrStreamState s{};
  s.StreamUp = connected_ ? 1 : 0;
  s.GaveUp = gaveUp_ ? 1 : 0;
  s.Transport = usedTransport_ == TRtspTransport::Tcp   ? 1
                : usedTransport_ == TRtspTransport::Udp ? 2
                                                        : 0;
  s.LostError = connected_ ? DVR_ERR_NONE : lostError_;
  s.FailedReopens = failedReopens_;
  s.KeyFrameIntervalMs =
      static_cast<uint32_t>(std::min<int64_t>(keyIntervalUs_ / 1000, UINT32_MAX));
  s.Pictures = packets_;
  s.SavedFragments = writer_ ? writer_->Fragments() : 0;
  if (!connected_) CopyCameraText(lostReason_, s.Reason, sizeof s.Reason);
  return s;
}

TRtspViewStats TRtspLiveView::Stats() const {
  std::lock_guard guard(lock_);
  TRtspViewStats s;
  s.Packets = packets_;
  s.FramesDecoded = framesDecoded_;
  s.Reconnects = reconnects_;
  s.RecordFiles = writer_ ? writer_->Files() : recordFiles_;
  s.Connected = connected_;
  return s;
}

void TRtspLiveView::AdoptInput(TOpened opened, bool reopened) {
  std::lock_guard guard(lock_);
  timeBase_ = opened.client->TimeBase();
  const AVCodecParameters* audio = opened.client->AudioPar();
  audioPar_ = audio != nullptr ? CopyPar(audio) : TAvCodecPar();
  usedTransport_ = opened.client->Transport();
  if (usedTransport_ == TRtspTransport::Udp) transport_.transport = TRtspTransport::Udp;
  client_ = std::move(opened.client);
  connected_ = true;
  firstPicture_ = true;
  reopened_ = reopened;
}

// The connection's first picture, a key frame: its picture format is known now. A reopened
// stream goes on in the recording from here, in a file of its own when the format changed.
void TRtspLiveView::TakeStreamFormat() {
  firstPicture_ = false;
  const AVCodecParameters* par = client_->Par();
  const bool sameFormat = par_ && par->codec_id == par_->codec_id && par->width == par_->width &&
                          par->height == par_->height;
  if (!sameFormat) decoder_.reset();
  if (reopened_ && writer_) writer_->PushStreamBack(par, timeBase_, audioPar_.get());
  par_ = CopyPar(par);
  if (waitingRecording_ && par_) {
    BeginRecording(waitingRecording_->path, waitingRecording_->splitBytes);
    waitingRecording_.reset();
  }
}

void TRtspLiveView::Run() {
  const TFfmpegLogCamera logAs(url_);
  TAvPacket pkt(av_packet_alloc());
  while (!intr_.Stopped()) {
    intr_.Arm(timings_.readTimeoutMs);
    int rc = client_->Read(pkt.get(), intr_);
    if (rc < 0) {
      // Stopped: the recording stays open for Stop to end properly; no loss is reported.
      if (intr_.Stopped()) break;
      if (!Reconnect(ReadFailureText(*client_, rc, timings_.readTimeoutMs))) {
        // Given up: the view stays, without a stream, until it is stopped.
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return intr_.Stopped(); });
        break;
      }
      continue;
    }
    // The client hands over whole pictures and audio frames, so each goes on at once.
    if (pkt->stream_index == 1)
      HandleAudio(pkt.get(), NowUs());
    else
      HandlePacket(pkt.get(), NowUs());
    av_packet_unref(pkt.get());
  }
}

void TRtspLiveView::HandlePacket(const AVPacket* pkt, int64_t arrivalUs) {
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  bool decode = false;
  {
    std::lock_guard guard(lock_);
    if (firstPicture_) TakeStreamFormat();
    ++packets_;
    if (key) {
      if (lastKeyUs_ != 0) keyIntervalUs_ = arrivalUs - lastKeyUs_;
      lastKeyUs_ = arrivalUs;
    }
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
    if (inSync_ && decodeAll_ && lag_.size() < kMaxGopPackets) {
      // A key frame needs nothing before it: the decoder starts again from there.
      if (key) {
        avcodec_flush_buffers(decoder_.get());
        lag_.clear();
      }
      if (TAvPacket ref = RefPacket(pkt)) lag_.push_back(std::move(ref));
      return;
    }
    if (inSync_) {
      avcodec_flush_buffers(decoder_.get());
      inSync_ = false;
      lag_.clear();
    }
    return;
  }
  DecodeCurrent(pkt);
}

// Audio only goes into a recording: beside the pictures since the last key frame for a
// recording about to start, and to the running one.
void TRtspLiveView::HandleAudio(const AVPacket* pkt, int64_t arrivalUs) {
  std::lock_guard guard(lock_);
  if (firstPicture_) return;  // the recording goes on with this connection's first picture
  if (!gop_.empty() && gop_.size() < kMaxGopPackets) {
    if (TAvPacket ref = RefPacket(pkt)) gop_.push_back({std::move(ref), arrivalUs});
  }
  if (writer_) writer_->Push(pkt, arrivalUs);
}

// Decodes up to the current packet (from the last key frame when the decoder was idle)
// and hands the newest picture to the sink and the waiting captures.
void TRtspLiveView::DecodeCurrent(const AVPacket* pkt) {
  if (!decoder_ && !OpenDecoder()) return;
  std::vector<TAvPacket> todo;
  if (inSync_) {
    todo.swap(lag_);
    if (TAvPacket ref = RefPacket(pkt)) todo.push_back(std::move(ref));
  } else {
    std::lock_guard guard(lock_);
    if (gop_.empty()) return;  // wait for a key frame
    for (const TTimedPacket& p : gop_) {
      if (p.pkt->stream_index != 0) continue;  // audio
      if (TAvPacket ref = RefPacket(p.pkt.get())) todo.push_back(std::move(ref));
    }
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

bool TRtspLiveView::OpenDecoder() {
  std::lock_guard guard(lock_);
  const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
  if (codec == nullptr) return false;
  std::unique_ptr<AVCodecContext, TCodecFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), par_.get()) < 0) return false;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;  // frame threads would delay the picture a capture waits for
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  decoder_ = std::move(ctx);
  frame_.reset(av_frame_alloc());
  received_.reset(av_frame_alloc());
  return frame_ != nullptr && received_ != nullptr;
}

void TRtspLiveView::Publish() {
  const AVFrame* f = frame_.get();
  if (f->width <= 0 || f->height <= 0) return;
  {
    // Decoded for its captures alone, a picture nobody takes is not converted.
    std::lock_guard guard(lock_);
    if (captures_.empty() && !FrameSinkWantsFrames(playWindow_)) return;
  }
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

bool TRtspLiveView::Reconnect(std::string reason) {
  std::shared_ptr<TRecordWriter> writer;
  {
    std::lock_guard guard(lock_);
    connected_ = false;
    lostError_ = DVR_ERR_STREAM;
    lostReason_ = std::move(reason);
    failedReopens_ = 0;
    lastKeyUs_ = 0;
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
  lag_.clear();
  client_.reset();
  int pauseMs = timings_.reconnectFirstMs;
  while (!intr_.Stopped()) {
    {
      std::unique_lock guard(lock_);
      wake_.wait_for(guard, std::chrono::milliseconds(pauseMs), [&] { return intr_.Stopped(); });
    }
    if (intr_.Stopped()) return false;
    TOpened opened = OpenStream(url_, intr_, timings_.connectTimeoutMs, false, transport_, 0);
    if (opened.client) {
      {
        std::lock_guard guard(lock_);
        ++reconnects_;
        lostReason_.clear();
        lostError_ = DVR_ERR_NONE;
      }
      AdoptInput(std::move(opened), true);
      Report(DVR_PREVIEW_RECONNECTED);
      return true;
    }
    if (intr_.Stopped()) return false;
    {
      std::lock_guard guard(lock_);
      ++failedReopens_;
      lostError_ = DvrError(opened.error);
      lostReason_ = opened.reason.empty() ? CameraErrorText(lostError_) : opened.reason;
      // Trying a refused password again and again would keep a camera's lock-out of
      // repeated wrong passwords alive; the login's own, slower rhythm takes over.
      if (opened.error == TStreamError::Password) {
        gaveUp_ = true;
        return false;
      }
    }
    pauseMs = std::min(pauseMs * 2, timings_.reconnectMaxMs);
  }
  return false;
}

// How long ending a recording waits for its file: briefly when its disk is known to be
// stuck or failed, so a shutdown of many cameras on a frozen disk stays short.
int TRtspLiveView::EndWaitMs(const TRecordWriter& writer) const {
  return writer.State(NowUs()) == TRecordWriterState::Failed
             ? std::min(timings_.recordEndTimeoutMs, 200)
             : timings_.recordEndTimeoutMs;
}

void TRtspLiveView::Report(uint32_t code) {
  if (report_) report_(code, userId_, handle_);
}
