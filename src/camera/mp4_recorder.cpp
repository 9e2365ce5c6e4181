#include "camera/mp4_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <thread>

#include "camera/annex_b.h"
#include "camera/audio_transcoder.h"

TAvPacket RefPacket(const AVPacket* src) {
  TAvPacket p(av_packet_alloc());
  if (p && av_packet_ref(p.get(), src) < 0) p.reset();
  return p;
}

TAvCodecPar CopyPar(const AVCodecParameters* src) {
  TAvCodecPar p(avcodec_parameters_alloc());
  if (p && avcodec_parameters_copy(p.get(), src) < 0) p.reset();
  return p;
}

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

namespace {

bool SameAudio(const AVCodecParameters* a, const AVCodecParameters* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->codec_id == b->codec_id && a->sample_rate == b->sample_rate &&
         a->ch_layout.nb_channels == b->ch_layout.nb_channels &&
         a->extradata_size == b->extradata_size &&
         (a->extradata_size == 0 ||
          std::equal(a->extradata, a->extradata + a->extradata_size, b->extradata));
}

}  // namespace

// ---- TMp4Recorder ------------------------------------------------------------------------

void TMp4Recorder::TOutputFree::operator()(AVFormatContext* c) const {
  if (c->pb) {
    av_freep(&c->pb->buffer);
    avio_context_free(&c->pb);
  }
  avformat_free_context(c);
}

int TMp4Recorder::CollectBytes(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<TMp4Recorder*>(opaque);
  self->bytes_.insert(self->bytes_.end(), data, data + size);
  return size;
}

TMp4Recorder::TMp4Recorder(std::string path, uint64_t splitBytes, const AVCodecParameters* par,
                           AVRational timeBase, const AVCodecParameters* audio)
    : path_(std::move(path)), splitBytes_(splitBytes), par_(CopyPar(par)), inTb_(timeBase) {
  frameDuration_ = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 25}, inTb_));
  if (!par_) failed_ = true;
  annexB_ = IsAnnexB(par_.get());
  (void)SetAudio(audio);
}

bool TMp4Recorder::SetAudio(const AVCodecParameters* audio) {
  audioIn_.reset();
  audioOut_.reset();
  transcoder_.reset();
  audioAccepted_ = false;
  haveLastAudio_ = false;
  if (audio == nullptr || audio->sample_rate <= 0) return false;
  audioIn_ = CopyPar(audio);
  audioTb_ = AVRational{1, audio->sample_rate};
  if (audio->codec_id == AV_CODEC_ID_AAC && audio->extradata_size > 0) {
    audioOut_ = CopyPar(audio);
  } else if ((transcoder_ = TG711ToAac::Open(audio))) {
    audioOut_ = CopyPar(transcoder_->Par());
  }
  audioAccepted_ = audioIn_ && audioOut_;
  return audioAccepted_;
}

TMp4Recorder::~TMp4Recorder() { Close(); }

bool TMp4Recorder::Write(const AVPacket* pkt, int64_t arrivalUs) {
  if (failed_ || closed_) return !failed_;
  if (pkt->stream_index == 1) return WriteAudio(pkt);
  // Nothing of it would reach the file but an empty sample, and a fragment with an empty
  // sample makes the whole file unreadable.
  if (pkt->size <= 0 || (annexB_ && !AnnexBHasUnit(pkt->data, static_cast<size_t>(pkt->size))))
    return true;
  const bool key = pkt->flags & AV_PKT_FLAG_KEY;
  // RTSP packets carry a presentation time; a packet split off without one (parameter
  // sets) goes with the previous time, or is dropped before the first timed packet.
  int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (dts == AV_NOPTS_VALUE) {
    if (!haveIn_) return true;
    dts = lastInDts_;
  }
  const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : dts;

  bool begins = false;  // a key frame the file holds nothing of the camera's before
  if (!started_) {
    if (!key) return true;
    // A new file starts at the key frame's presentation time: with B-frames it is decoded
    // a little earlier, and the muxer's edit list hides the difference.
    Rebase(dts, haveLast_ ? lastDts_ + frameDuration_ : dts - pts);
    started_ = true;
    restart_ = gap_ = false;
    begins = true;
  } else if (restart_) {
    if (!key) return true;
    // New connection: its clock starts anew; continue one frame after what was written.
    Rebase(dts, lastDts_ + frameDuration_);
    restart_ = gap_ = false;
    begins = true;
  } else {
    if (gap_) {
      if (!key) return true;
      gap_ = false;
      begins = true;
    }
    if (haveIn_) {
      // Decode times, as presentation times step back at every B-frame.
      const int64_t camUs = av_rescale_q(dts - lastInDts_, inTb_, AVRational{1, 1000000});
      const int64_t wallUs = std::max<int64_t>(arrivalUs - lastArrivalUs_, 0);
      if (camUs < 0 || camUs - wallUs > kJumpToleranceUs) {
        // The camera's clock jumped (reboot, reconnect inside the camera, clock set): go on
        // by the time that really passed, in whole frame intervals, as arrival times jitter
        // by tens of milliseconds around the camera's rhythm.
        const int64_t wall = av_rescale_q(wallUs, AVRational{1, 1000000}, inTb_);
        const int64_t frames = std::max<int64_t>((wall + frameDuration_ / 2) / frameDuration_, 1);
        Rebase(dts, lastDts_ + frames * frameDuration_);
        leading_ = false;
      }
    }
    if (key) {
      // The previous fragment is complete: put it on disk before anything else happens.
      if (out_) {
        if (!FlushFragment()) return false;
        if (splitBytes_ > 0 && static_cast<uint64_t>(goodSize_) >= splitBytes_) {
          if (!FinishFile()) return false;
          Rebase(dts, dts - pts);
          haveLast_ = false;
          haveLastAudio_ = false;
          begins = true;
        }
      } else if (!pending_.empty()) {
        if (!Commit()) return false;
      }
    }
  }
  if (key) {
    leading_ = begins;
    keyPts_ = pts;
  } else if (leading_ && pts < keyPts_) {
    // Shown before the key frame that begins the run (an open key-frame group): made from
    // pictures the file does not hold, so no player could show it.
    return true;
  }
  lastInDts_ = dts;
  lastArrivalUs_ = arrivalUs;
  haveIn_ = true;

  TAvPacket copy = RefPacket(pkt);
  if (!copy) return true;
  int64_t outDts = dts - base_ + offset_;
  int64_t outPts = pts - base_ + offset_;
  if (haveLast_ && outDts <= lastDts_) outDts = lastDts_ + 1;
  // A presentation time this far from the decode time is no reordering: the camera stamped
  // the picture before its clock jumped. It is shown where it is decoded.
  const int64_t jumpTicks = av_rescale_q(kJumpToleranceUs, AVRational{1, 1000000}, inTb_);
  if (outPts < outDts || outPts - outDts > jumpTicks) outPts = outDts;
  if (haveLast_ && outDts - lastDts_ < 10 * int64_t{inTb_.den} / std::max(inTb_.num, 1))
    frameDuration_ = std::max<int64_t>(outDts - lastDts_, 1);
  if (key && begins) runStartPts_ = outPts;
  lastDts_ = outDts;
  haveLast_ = true;
  copy->stream_index = 0;
  copy->pts = outPts;
  copy->dts = outDts;
  copy->pos = -1;
  if (!out_) {
    pending_.push_back(std::move(copy));
    if (pending_.size() >= kMaxPendingPackets && !Commit()) return false;
    return true;
  }
  return WriteOut(copy.get());
}

bool TMp4Recorder::WriteAudio(const AVPacket* pkt) {
  // Audio waits for the pictures: a file begins, and a run resumes, with a key frame.
  if (!audioAccepted_ || !started_ || restart_ || gap_ || pkt->size <= 0 ||
      pkt->pts == AV_NOPTS_VALUE)
    return true;
  std::vector<TAvPacket> packets;
  if (transcoder_) {
    if (!transcoder_->Push(pkt, packets)) {
      audioAccepted_ = false;  // the encoder gave up: pictures only from here on
      return true;
    }
  } else if (TAvPacket copy = RefPacket(pkt)) {
    packets.push_back(std::move(copy));
  }
  // The audio's time on the file's time line: moved as the pictures were.
  const int64_t shift = av_rescale_q(base_ - offset_, inTb_, audioTb_);
  const int64_t farTicks = av_rescale_q(kJumpToleranceUs, AVRational{1, 1000000}, inTb_);
  for (TAvPacket& p : packets) {
    const int64_t out = p->pts - shift;
    const int64_t onVideo = av_rescale_q(out, audioTb_, inTb_);
    if (onVideo < runStartPts_ || (haveLastAudio_ && out <= lastAudioDts_) ||
        (haveLast_ && std::llabs(onVideo - lastDts_) > farTicks))
      continue;
    lastAudioDts_ = out;
    haveLastAudio_ = true;
    p->stream_index = 1;
    p->pts = p->dts = out;
    p->pos = -1;
    if (!out_) {
      pending_.push_back(std::move(p));
      continue;
    }
    if (!WriteOut(p.get())) return false;
  }
  return true;
}

void TMp4Recorder::StreamLost() {
  if (failed_ || closed_) return;
  // What was received goes to disk now; a recording of less than one key-frame group
  // that is cut here still gets its file.
  if (out_) {
    FlushFragment();
  } else if (!pending_.empty()) {
    Commit();
  }
  restart_ = true;
  haveIn_ = false;  // the next connection has a clock of its own
}

void TMp4Recorder::StreamBack(const AVCodecParameters* par, AVRational timeBase,
                              const AVCodecParameters* audio) {
  inTb_ = timeBase;
  if (failed_ || closed_ || !par_) return;
  // The file's audio track keeps its format; audio of another one waits for the next file.
  const bool sameAudio = SameAudio(audio, audioIn_.get());
  audioAccepted_ = sameAudio && audioOut_ != nullptr;
  if (par->codec_id != par_->codec_id || par->width != par_->width ||
      par->height != par_->height) {
    // A different picture format needs a file of its own.
    if (!out_ && !pending_.empty() && !Commit()) return;
    if (out_ && !FinishFile()) return;
    par_ = CopyPar(par);
    if (!par_) {
      Fail();
      return;
    }
    annexB_ = IsAnnexB(par_.get());
    started_ = false;
    restart_ = false;
    haveLast_ = false;
    haveIn_ = false;
    if (!sameAudio) (void)SetAudio(audio);
  }
}

void TMp4Recorder::Gap() {
  if (!started_) return;
  gap_ = true;
}

bool TMp4Recorder::Close() {
  if (closed_) return !failed_;
  closed_ = true;
  if (failed_) return false;
  if (!out_ && !pending_.empty()) Commit();
  if (out_) FinishFile();
  pending_.clear();
  return !failed_;
}

void TMp4Recorder::Rebase(int64_t dts, int64_t offset) {
  base_ = dts;
  offset_ = offset;
}

// Prepares the muxer of the next file; the file itself appears with its first fragment.
bool TMp4Recorder::OpenFile() {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0) return false;
  std::unique_ptr<AVFormatContext, TOutputFree> oc(raw);
  AVStream* st = avformat_new_stream(oc.get(), nullptr);
  if (st == nullptr || avcodec_parameters_copy(st->codecpar, par_.get()) < 0) return false;
  st->codecpar->codec_tag = 0;
  st->time_base = inTb_;
  if (audioOut_) {
    AVStream* sound = avformat_new_stream(oc.get(), nullptr);
    if (sound == nullptr || avcodec_parameters_copy(sound->codecpar, audioOut_.get()) < 0)
      return false;
    sound->codecpar->codec_tag = 0;
    sound->time_base = audioTb_;
  }
  constexpr int kIoBufferBytes = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return false;
  oc->pb = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &CollectBytes, nullptr);
  if (oc->pb == nullptr) {
    av_free(buffer);
    return false;
  }
  filePath_ = files_ == 0 ? path_ : RecordingPartPath(path_, static_cast<int>(files_));
  goodSize_ = 0;
  fileFragments_ = 0;
  fragmentPackets_ = 0;
  bytes_.clear();
  AVDictionary* opts = nullptr;
  // A first picture shown later than it is decoded (B-frames) needs an edit list, which the
  // muxer writes only when it holds the first fragment before the header.
  const bool shownLater = !pending_.empty() && pending_.front()->pts != pending_.front()->dts;
  av_dict_set(&opts, "movflags",
              shownLater ? "frag_keyframe+empty_moov+delay_moov+default_base_moof"
                         : "frag_keyframe+empty_moov+default_base_moof",
              0);
  const int rc = avformat_write_header(oc.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return false;
  out_ = std::move(oc);
  return true;
}

// Opens the next file and writes what waited for it as its first fragment.
bool TMp4Recorder::Commit() {
  if (!OpenFile()) {
    Fail();
    return false;
  }
  std::vector<TAvPacket> pending;
  pending.swap(pending_);
  for (TAvPacket& p : pending)
    if (!WriteOut(p.get())) return false;
  return FlushFragment();
}

bool TMp4Recorder::WriteOut(AVPacket* pkt) {
  // Audio of a connection whose format the file was not opened with never comes here.
  if (pkt->stream_index >= static_cast<int>(out_->nb_streams)) return true;
  av_packet_rescale_ts(pkt, pkt->stream_index == 1 ? audioTb_ : inTb_,
                       out_->streams[pkt->stream_index]->time_base);
  if (av_write_frame(out_.get(), pkt) < 0 || out_->pb->error < 0) {
    Fail();
    return false;
  }
  // A camera that sends no key frame for long: the fragment is ended anyway, so neither
  // memory nor the loss on a crash grows without end.
  if (++fragmentPackets_ >= kMaxPendingPackets) return FlushFragment();
  return true;
}

bool TMp4Recorder::FlushFragment() {
  if (!out_ || failed_) return false;
  if (av_write_frame(out_.get(), nullptr) < 0) {
    Fail();
    return false;
  }
  avio_flush(out_->pb);
  fragmentPackets_ = 0;
  return WriteToDisk();
}

// Appends what the muxer produced since the last time to the file, creating it first.
bool TMp4Recorder::WriteToDisk() {
  if (bytes_.empty()) return true;
  if (fd_ < 0) {
    fd_ = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      Fail();
      return false;
    }
    ++files_;
  }
  size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t n = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  goodSize_ += static_cast<int64_t>(bytes_.size());
  bytes_.clear();
  ++fileFragments_;
  ++fragments_;
  return true;
}

bool TMp4Recorder::FinishFile() {
  if (av_write_trailer(out_.get()) < 0) {
    Fail();
    return false;
  }
  avio_flush(out_->pb);
  if (!WriteToDisk()) return false;
  out_.reset();
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    failed_ = true;
    return false;
  }
  return true;
}

// Ends the current file at its last complete fragment, or removes it when it has none.
void TMp4Recorder::Fail() {
  failed_ = true;
  pending_.clear();
  bytes_.clear();
  out_.reset();
  if (fd_ < 0) return;
  // A write that failed half-way may have left part of a fragment: cut it off.
  if (fileFragments_ > 0 && ::ftruncate(fd_, goodSize_) != 0) {
    // Nothing more can be done; players stop at the broken fragment.
  }
  ::close(fd_);
  fd_ = -1;
  if (fileFragments_ == 0) ::unlink(filePath_.c_str());
}

// ---- TRecordWriter -----------------------------------------------------------------------

namespace {

// Owner of every writer thread. A thread marks its entry once its work is over and the
// writer let go; an ended thread is joined by the next Launch or by JoinAll, outside the
// lock (it only returns by then).
class TWriterThreads {
 public:
  void Launch(std::function<void()> work) {
    std::list<TEntry> ended;
    {
      std::lock_guard guard(lock_);
      TakeEnded(ended);
      // Listed only once its thread runs; the element keeps its place when spliced.
      std::list<TEntry> fresh(1);
      TEntry& entry = fresh.front();
      entry.thread = std::thread([this, &entry, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // frees the writer when the thread held it last
        std::lock_guard guard(lock_);
        entry.ended = true;
        endedWake_.notify_all();
      });
      entries_.splice(entries_.end(), fresh);
    }
    for (TEntry& e : ended) e.thread.join();
  }

  bool JoinAll(int timeoutMs) {
    std::list<TEntry> ended;
    bool all = false;
    {
      std::unique_lock guard(lock_);
      all = endedWake_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return std::all_of(entries_.begin(), entries_.end(),
                           [](const TEntry& e) { return e.ended; });
      });
      TakeEnded(ended);
    }
    for (TEntry& e : ended) e.thread.join();
    return all;
  }

 private:
  struct TEntry {
    std::thread thread;
    bool ended = false;  // guarded by lock_
  };

  // Under lock_.
  void TakeEnded(std::list<TEntry>& ended) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), entries_, it);
      it = next;
    }
  }

  std::mutex lock_;
  std::condition_variable endedWake_;
  std::list<TEntry> entries_;  // guarded by lock_; elements stay put while their thread runs
};

// Never destroyed: a thread still held up by a frozen disk when the process leaves must not
// find its owner gone.
TWriterThreads& WriterThreads() {
  static auto* threads = new TWriterThreads;
  return *threads;
}

}  // namespace

std::shared_ptr<TRecordWriter> TRecordWriter::Start(std::unique_ptr<TRecordSink> sink,
                                                    TLimits limits) {
  auto writer = std::make_shared<TRecordWriter>(std::move(sink), limits);
  WriterThreads().Launch([self = writer] { self->Run(); });
  return writer;
}

bool TRecordWriter::JoinThreads(int timeoutMs) { return WriterThreads().JoinAll(timeoutMs); }

TRecordWriter::TRecordWriter(std::unique_ptr<TRecordSink> sink, TLimits limits)
    : sink_(std::move(sink)), limits_(limits) {}

TRecordWriter::~TRecordWriter() = default;

void TRecordWriter::Enqueue(TItem item, size_t bytes) {
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    if (done_ || finishing_) return;
    if (item.kind == TKind::Packet &&
        (bytes_ + bytes > limits_.maxBytes || queue_.size() >= limits_.maxItems)) {
      dropping_ = true;
      ++dropped_;
      return;
    }
    if (dropping_) {
      TItem gap;
      gap.kind = TKind::Gap;
      gap.atUs = item.atUs;
      queue_.push_back(std::move(gap));
      dropping_ = false;
    }
    // The thread is woken in batches: at a key frame (a fragment is complete), for anything
    // but a packet, or once a batch has waited long enough. Waking it for every picture cost
    // more than the remuxing itself; nothing is lost by the wait, as only complete fragments
    // ever reach the disk.
    const bool key = item.pkt && (item.pkt->flags & AV_PKT_FLAG_KEY);
    const bool old = !queue_.empty() && item.atUs - queue_.front().atUs >= kBatchUs;
    if (item.kind != TKind::Packet || key || old || queue_.size() + 1 >= kBatchItems) due_ = true;
    wake = due_;
    bytes_ += bytes;
    queue_.push_back(std::move(item));
  }
  if (wake) wake_.notify_all();  // the thread, or a Drain or Finish waiting
}

void TRecordWriter::Push(const AVPacket* pkt, int64_t arrivalUs) {
  if (failed_) return;
  TItem item;
  item.pkt = RefPacket(pkt);
  if (!item.pkt) return;
  item.atUs = arrivalUs;
  const size_t bytes = static_cast<size_t>(std::max(pkt->size, 0));
  Enqueue(std::move(item), bytes);
}

void TRecordWriter::PushStreamLost() {
  TItem item;
  item.kind = TKind::Lost;
  Enqueue(std::move(item), 0);
}

void TRecordWriter::PushStreamBack(const AVCodecParameters* par, AVRational timeBase,
                                   const AVCodecParameters* audio) {
  TItem item;
  item.kind = TKind::Back;
  item.par = CopyPar(par);
  if (audio != nullptr && !(item.audio = CopyPar(audio))) return;
  item.timeBase = timeBase;
  if (item.par) Enqueue(std::move(item), 0);
}

TRecordWriter::TClock::time_point TRecordWriter::AskToFinish(int timeoutMs) {
  finishing_ = true;
  finishBy_ = std::min(finishBy_, TClock::now() + std::chrono::milliseconds(timeoutMs));
  return finishBy_;
}

void TRecordWriter::RequestFinish(int timeoutMs) {
  {
    std::lock_guard guard(lock_);
    (void)AskToFinish(timeoutMs);
  }
  wake_.notify_all();
}

TRecordWriter::TFinish TRecordWriter::Finish(int timeoutMs) {
  std::unique_lock guard(lock_);
  const TClock::time_point deadline = AskToFinish(timeoutMs);
  wake_.notify_all();
  if (!wake_.wait_until(guard, deadline, [&] { return done_; })) return TFinish::TimedOut;
  return ok_ ? TFinish::Ok : TFinish::Failed;
}

bool TRecordWriter::Drain(int timeoutMs) {
  std::unique_lock guard(lock_);
  due_ = true;
  wake_.notify_all();
  return wake_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                        [&] { return done_ || (queue_.empty() && !busy_); });
}

bool TRecordWriter::Done() const {
  std::lock_guard guard(lock_);
  return done_;
}

TRecordWriterState TRecordWriter::State(int64_t nowUs) const {
  if (failed_) return TRecordWriterState::Failed;
  {
    std::lock_guard guard(lock_);
    for (const TItem& item : queue_) {
      if (item.kind != TKind::Packet) continue;
      if (nowUs - item.atUs > limits_.stallUs) return TRecordWriterState::Failed;
      break;
    }
  }
  return fragments_ > 0 ? TRecordWriterState::Writing : TRecordWriterState::Waiting;
}

void TRecordWriter::Run() {
  bool ok = true;
  for (;;) {
    TItem item;
    {
      std::unique_lock guard(lock_);
      if (busy_) {
        busy_ = false;
        if (queue_.empty()) wake_.notify_all();  // Drain
      }
      if (queue_.empty()) due_ = false;
      wake_.wait(guard, [&] { return (due_ && !queue_.empty()) || finishing_; });
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      if (item.pkt) bytes_ -= static_cast<size_t>(std::max(item.pkt->size, 0));
    }
    switch (item.kind) {
      case TKind::Packet:
        ok = sink_->Write(item.pkt.get(), item.atUs);
        break;
      case TKind::Lost:
        sink_->StreamLost();
        break;
      case TKind::Back:
        sink_->StreamBack(item.par.get(), item.timeBase, item.audio.get());
        break;
      case TKind::Gap:
        sink_->Gap();
        break;
    }
    files_ = sink_->Files();
    fragments_ = sink_->Fragments();
    if (!ok || sink_->Failed()) {
      ok = false;
      break;
    }
  }
  if (!ok) failed_ = true;  // nothing more is queued from here on
  ok = sink_->Close() && ok;
  files_ = sink_->Files();
  fragments_ = sink_->Fragments();
  sink_.reset();
  {
    std::lock_guard guard(lock_);
    queue_.clear();
    bytes_ = 0;
    busy_ = false;
    ok_ = ok;
    done_ = true;
  }
  wake_.notify_all();
}
