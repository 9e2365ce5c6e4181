#include "web/web_export.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/handles.h"

std::vector<TExportPiece> PlanExport(const std::vector<TWebSpan>& spans, int64_t fromMs,
                                     int64_t toMs) {
  std::vector<TExportPiece> pieces;
  for (const TWebSpan& s : spans) {
    TExportPiece p;
    p.FileName = s.FileName;
    p.FileStartMs = s.StartMs - s.OffsetMs;
    p.FromMs = std::max<int64_t>(0, fromMs - p.FileStartMs);
    // The end as the file's own time: beyond a finished file's end it cuts nothing, and a
    // file still growing is not read past the span.
    p.ToMs = toMs - p.FileStartMs;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::string ExportFileName(const std::string& camera, int64_t fromMs, int64_t toMs) {
  auto local = [](int64_t ms) {
    const auto t = static_cast<time_t>(ms / 1000);
    tm l{};
    localtime_r(&t, &l);
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", l.tm_year + 1900, l.tm_mon + 1,
                       l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec);
  };
  std::string name;
  for (const char c : camera) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    name += safe ? c : '_';
  }
  return name + "_" + local(fromMs) + "_" + local(toMs) + ".mp4";
}

namespace {

struct TInputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct TIoFree {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using TInput = std::unique_ptr<AVFormatContext, TInputFree>;
using TIo = std::unique_ptr<AVIOContext, TIoFree>;
struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using TPacket = std::unique_ptr<AVPacket, TPacketFree>;

constexpr int kIoBufferBytes = 64 * 1024;

// A recording read through the descriptor the folder's listing opened, so that no link is
// followed and a file purged meanwhile stays readable to the end.
struct TFileReader {
  pvs::base::TUniqueFd Fd;

  static int Read(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<TFileReader*>(opaque);
    for (;;) {
      const ssize_t n = ::read(self->Fd.Get(), data, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<TFileReader*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st;
      return ::fstat(self->Fd.Get(), &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(self->Fd.Get(), offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

// One piece: its demuxer and the video stream the export takes, while it is open.
struct TOpened {
  TExportPiece Piece;
  std::unique_ptr<TFileReader> Reader;
  TIo Io;
  TInput Input;
  int Stream = -1;
  // The first picture's presentation time: the file's time 0.
  int64_t Origin = AV_NOPTS_VALUE;

  void Close() {
    Input.reset();
    Io.reset();
    Reader.reset();
    Stream = -1;
  }
};

bool OpenPiece(const std::string& folder, TOpened& o) {
  uint64_t size = 0;
  const int fd = OpenListedRecording(folder, o.Piece.FileName, size);
  if (fd < 0) return false;
  o.Reader = std::make_unique<TFileReader>();
  o.Reader->Fd = pvs::base::TUniqueFd(fd);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return false;
  o.Io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, o.Reader.get(), &TFileReader::Read,
                                nullptr, &TFileReader::Seek));
  if (!o.Io) {
    av_free(buffer);
    return false;
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return false;
  raw->pb = o.Io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  if (avformat_open_input(&raw, nullptr, mp4, nullptr) < 0) return false;  // frees raw
  o.Input.reset(raw);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      o.Stream = static_cast<int>(i);
      break;
    }
  }
  return o.Stream >= 0;
}

bool SameVideo(const AVCodecParameters* a, const AVCodecParameters* b) {
  return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height;
}

}  // namespace

struct TSpanExport::TState {
  std::string Folder;
  // Only the first file and the one being read are kept open, so an export of many files
  // holds a few descriptors.
  std::vector<TOpened> Files;
  size_t Current = 0;
  std::unique_ptr<TKeyFrameCut<TPacket>> Cut;
  AVRational OutTb{1, 90000};
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> Out{nullptr, nullptr};
  std::string Bytes;  // what the muxer wrote, not yet handed out
  bool Started = false;
  int64_t OriginWallMs = 0;  // the wall time of the export's first picture
  // Added to the current file's times (OutTb) to place them; min: not known yet.
  int64_t FileOffset = std::numeric_limits<int64_t>::min();
  int64_t LastDts = std::numeric_limits<int64_t>::min();
  // Written one behind, so that its duration reaches the next picture: the muxer starts each
  // fragment where the last one's last picture ends, so this is what keeps a gap a gap.
  TPacket Pending;
  bool Ended = false;

  static int Collect(void* opaque, uint8_t* data, int size) {
    static_cast<TState*>(opaque)->Bytes.append(reinterpret_cast<const char*>(data),
                                               static_cast<size_t>(size));
    return size;
  }

  // Opens the current file, or the next that can still be read, and sets its cut (times from
  // its first picture); its place on the time line is found with its first picture written.
  void BeginFile() {
    for (; Current < Files.size(); ++Current) {
      TOpened& f = Files[Current];
      if (f.Input) break;
      if (OpenPiece(Folder, f) &&
          SameVideo(Out->streams[0]->codecpar, f.Input->streams[f.Stream]->codecpar))
        break;
      f.Close();  // purged meanwhile
    }
    if (Current >= Files.size()) return;
    TOpened& f = Files[Current];
    const AVRational tb = f.Input->streams[f.Stream]->time_base;
    FileOffset = std::numeric_limits<int64_t>::min();
    Cut = std::make_unique<TKeyFrameCut<TPacket>>(av_rescale_q(f.Piece.FromMs, {1, 1000}, tb),
                                                  av_rescale_q(f.Piece.ToMs, {1, 1000}, tb));
  }

  // Places a picture of the current file on the export's time line and writes the one
  // before it.
  bool Write(TPacket p) {
    TOpened& f = Files[Current];
    const AVRational tb = f.Input->streams[f.Stream]->time_base;
    if (!Started) {
      Started = true;
      OriginWallMs = f.Piece.FileStartMs + av_rescale_q(p->pts - f.Origin, tb, {1, 1000});
    }
    av_packet_rescale_ts(p.get(), tb, OutTb);
    if (FileOffset == std::numeric_limits<int64_t>::min()) {
      FileOffset = av_rescale_q(f.Piece.FileStartMs - OriginWallMs, {1, 1000}, OutTb) -
                   av_rescale_q(f.Origin, tb, OutTb);
    }
    p->pts += FileOffset;
    p->dts += FileOffset;
    // Recordings that overlap, or a file whose start was guessed late: moved on so the time
    // line never goes back.
    if (LastDts != std::numeric_limits<int64_t>::min() && p->dts <= LastDts) {
      const int64_t shift = LastDts + 1 - p->dts;
      FileOffset += shift;
      p->pts += shift;
      p->dts += shift;
    }
    LastDts = p->dts;
    p->stream_index = 0;
    p->pos = -1;
    if (Pending) {
      Pending->duration = p->dts - Pending->dts;
      if (av_write_frame(Out.get(), Pending.get()) < 0) return false;
    }
    Pending = std::move(p);
    return true;
  }

  bool Finish() {
    if (Pending && av_write_frame(Out.get(), Pending.get()) < 0) return false;
    Pending.reset();
    if (av_write_trailer(Out.get()) < 0) return false;
    avio_flush(Out->pb);
    return true;
  }
};

TSpanExport::TSpanExport(std::unique_ptr<TState> state) : FState(std::move(state)) {}
TSpanExport::~TSpanExport() = default;

std::shared_ptr<TSpanExport> TSpanExport::Open(const std::string& folder,
                                               const std::vector<TExportPiece>& pieces, int& status,
                                               std::string& error) {
  auto state = std::make_unique<TState>();
  state->Folder = folder;
  for (const TExportPiece& piece : pieces) {
    TOpened o;
    o.Piece = piece;
    // A file purged meanwhile, or one just begun with no picture yet, is left out.
    if (!OpenPiece(folder, o)) continue;
    if (!state->Files.empty() &&
        !SameVideo(state->Files.front().Input->streams[state->Files.front().Stream]->codecpar,
                   o.Input->streams[o.Stream]->codecpar)) {
      status = 400;
      error =
          "Отрезок захватывает смену кодека или размера кадра: выберите отрезок до неё или "
          "после.";
      return nullptr;
    }
    if (!state->Files.empty()) o.Close();  // opened again when its turn comes
    state->Files.push_back(std::move(o));
  }
  if (state->Files.empty()) {
    status = 404;
    error = "Нет записей за этот отрезок.";
    return nullptr;
  }
  status = 500;
  error = "Не удалось подготовить файл отрезка.";
  const TOpened& first = state->Files.front();
  const AVStream* in = first.Input->streams[first.Stream];
  state->OutTb = in->time_base;
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0) return nullptr;
  state->Out = {raw, [](AVFormatContext* c) {
                  if (c->pb) {
                    av_freep(&c->pb->buffer);
                    avio_context_free(&c->pb);
                  }
                  avformat_free_context(c);
                }};
  AVStream* st = avformat_new_stream(raw, nullptr);
  if (st == nullptr || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) return nullptr;
  st->codecpar->codec_tag = 0;
  st->time_base = in->time_base;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return nullptr;
  raw->pb = avio_alloc_context(buffer, kIoBufferBytes, 1, state.get(), nullptr, &TState::Collect,
                               nullptr);
  if (raw->pb == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  AVDictionary* opts = nullptr;
  // Fragments, each written out whole as soon as the next key frame comes, and a header that
  // needs nothing from the end: the answer can go out while it is made. The header waits for
  // the first fragment, as a first picture shown later than it is decoded (B-frames) needs
  // an edit list.
  av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
  const int rc = avformat_write_header(raw, &opts);
  av_dict_free(&opts);
  if (rc < 0) return nullptr;
  state->OutTb = st->time_base;  // the muxer may have chosen another
  state->BeginFile();
  status = 200;
  error.clear();
  return std::shared_ptr<TSpanExport>(new TSpanExport(std::move(state)));
}

THttpStep TSpanExport::Next(std::string& chunk) {
  TState& s = *FState;
  std::vector<TPacket> ready;
  while (s.Bytes.empty() && !s.Ended) {
    if (s.Current >= s.Files.size()) {
      if (!s.Finish()) return THttpStep::Failed;
      s.Ended = true;
      break;
    }
    TOpened& f = s.Files[s.Current];
    TPacket p(av_packet_alloc());
    if (!p) return THttpStep::Failed;
    bool goesOn = false;
    if (av_read_frame(f.Input.get(), p.get()) >= 0) {
      if (p->stream_index != f.Stream) continue;
      if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts;
      if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
      if (f.Origin == AV_NOPTS_VALUE) f.Origin = p->pts;
      const int64_t t = p->pts - f.Origin;
      const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
      goesOn = s.Cut->Take(std::move(p), t, key, ready);
    } else {
      // The file's end, or as far as a file still being written is on disk.
      s.Cut->Finish(ready);
    }
    for (TPacket& q : ready)
      if (!s.Write(std::move(q))) return THttpStep::Failed;
    ready.clear();
    if (!goesOn) {
      f.Close();
      ++s.Current;
      s.BeginFile();
    }
  }
  chunk += s.Bytes;
  s.Bytes.clear();
  return s.Ended ? THttpStep::End : THttpStep::More;
}
