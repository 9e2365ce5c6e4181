// The recording pieces with synthetic packets: an MPEG-4 part 2 stream encoded in memory
// (a key frame every 25 frames), given the time stamps and arrival times of each case.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "camera/annex_b.h"
#include "camera/decode_times.h"
#include "camera/mp4_recorder.h"
#include "support/wait_until.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kGop = 25;
constexpr int64_t kFrameTicks = 3600;  // 1/25 s at 90 kHz
constexpr int64_t kFrameUs = 40000;
const AVRational kTb{1, 90000};

struct TCodecCtxFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using TCodecCtx = std::unique_ptr<AVCodecContext, TCodecCtxFree>;

// 200 encoded frames, key frames at 0, 25, 50... MPEG-4 part 2 in presentation order, or H.264
// or H.265 in start-code form with B-frames, as a camera with B-frames sends them: in decode
// order, with the encoder's options (x264-params or x265-params).
class TSyntheticStream {
 public:
  TSyntheticStream(const char* encoder, const char* options) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (codec == nullptr) return;
    TCodecCtx enc(avcodec_alloc_context3(codec));
    enc->width = 64;
    enc->height = 48;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, 25};
    enc->gop_size = kGop;
    const bool annexB = codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC;
    if (annexB) {
      av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
      av_opt_set(enc->priv_data, codec->id == AV_CODEC_ID_HEVC ? "x265-params" : "x264-params",
                 options, 0);
    } else {
      enc->max_b_frames = 0;
      enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return;
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 48;
    frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frame, 0);
    for (int i = 0; i < 200; ++i) {
      av_frame_make_writable(frame);
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + i * 3);
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
          frame->data[1][y * frame->linesize[1] + x] = 128;
          frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + i);
        }
      frame->pts = i;
      // x264 and x265 place their key frames by their options, an open group's B-frames
      // before its key frame.
      frame->pict_type = i % kGop == 0 && !annexB ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      avcodec_send_frame(enc.get(), frame);
      Drain(enc.get());
    }
    avcodec_send_frame(enc.get(), nullptr);
    Drain(enc.get());
    av_frame_free(&frame);
    par_.reset(avcodec_parameters_alloc());
    avcodec_parameters_from_context(par_.get(), enc.get());
    if (annexB && !packets_.empty()) {
      // What the camera's session description carries: the parameter sets, in start-code form.
      const std::vector<uint8_t> sets =
          AnnexBParameterSets(packets_[0]->data, static_cast<size_t>(packets_[0]->size), codec->id);
      par_->extradata =
          static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(sets.begin(), sets.end(), par_->extradata);
      par_->extradata_size = static_cast<int>(sets.size());
    }
  }
  bool Ok() const { return par_ && packets_.size() == 200; }
  const AVCodecParameters* Par() const { return par_.get(); }
  // Frame i (decode order) with the camera times pts and dts (90 kHz).
  TAvPacket Packet(int i, int64_t pts, int64_t dts) const {
    TAvPacket p(av_packet_alloc());
    av_packet_ref(p.get(), packets_[static_cast<size_t>(i) % packets_.size()].get());
    p->pts = pts;
    p->dts = dts;
    p->time_base = kTb;
    return p;
  }
  TAvPacket Packet(int i, int64_t dts) const { return Packet(i, dts, dts); }
  // The place of frame i in presentation order, and whether it is a key frame.
  int Shown(int i) const { return static_cast<int>(packets_[static_cast<size_t>(i)]->pts); }
  bool IsKey(int i) const { return packets_[static_cast<size_t>(i)]->flags & AV_PKT_FLAG_KEY; }
  static bool Key(int i) { return i % kGop == 0; }

 private:
  void Drain(AVCodecContext* enc) {
    TAvPacket p(av_packet_alloc());
    while (avcodec_receive_packet(enc, p.get()) == 0) {
      packets_.emplace_back(av_packet_alloc());
      av_packet_move_ref(packets_.back().get(), p.get());
    }
  }
  TAvCodecPar par_;
  std::vector<TAvPacket> packets_;
};

const TSyntheticStream& Stream() {
  static TSyntheticStream stream("mpeg4", "");
  return stream;
}

// Two B-frames between references, each group closed.
const TSyntheticStream& BFrameStream() {
  static TSyntheticStream stream(
      "libx264", "bframes=2:b-adapt=0:b-pyramid=none:scenecut=0:keyint=25:min-keyint=25");
  return stream;
}

struct TReadBack {
  bool opened = false;
  int frames = 0;
  int decodeErrors = 0;
  double durationS = 0;
  double startS = 0;         // when the first picture is shown
  std::vector<int64_t> pts;  // of each packet, in the stream's time base
  std::vector<int64_t> dts;
  AVRational timeBase{1, 1};
};

// Reads the file as a player would: every packet decoded, the time line from its stamps.
TReadBack Read(const fs::path& path) {
  TReadBack r;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return r;
  if (avformat_find_stream_info(ctx, nullptr) < 0 || ctx->nb_streams != 1) {
    avformat_close_input(&ctx);
    return r;
  }
  r.opened = true;
  const AVStream* st = ctx->streams[0];
  r.timeBase = st->time_base;
  TCodecCtx dec(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  avcodec_open2(dec.get(), dec->codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t first = AV_NOPTS_VALUE, end = 0;
  while (av_read_frame(ctx, pkt) >= 0) {
    ++r.frames;
    r.pts.push_back(pkt->pts);
    r.dts.push_back(pkt->dts);
    first = first == AV_NOPTS_VALUE ? pkt->pts : std::min(first, pkt->pts);
    end = std::max(end, pkt->pts + pkt->duration);
    if (avcodec_send_packet(dec.get(), pkt) < 0) ++r.decodeErrors;
    while (avcodec_receive_frame(dec.get(), frame) == 0) {
      if (frame->decode_error_flags != 0) ++r.decodeErrors;
    }
    av_packet_unref(pkt);
  }
  if (first != AV_NOPTS_VALUE) {
    r.durationS = double(end - first) * av_q2d(st->time_base);
    r.startS = double(first) * av_q2d(st->time_base);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return r;
}

class Mp4Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Stream().Ok()) << "the mpeg4 encoder is missing";
    dir_ = fs::temp_directory_path() / ("pvs_mp4rec_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

// One frame of a case: camera time and arrival time, both relative to the first frame.
struct TStamp {
  int64_t camera;
  int64_t arrivalUs;
};

// 100 frames at 25 per second by the wall clock; the camera clock as the case says.
std::vector<TStamp> Frames(const std::function<int64_t(int i)>& camera) {
  std::vector<TStamp> out;
  for (int i = 0; i < 100; ++i) out.push_back({camera(i), int64_t{i} * kFrameUs});
  return out;
}

// Each case with and without B-frames. The camera stamps the n-th picture it shows with the
// n-th camera time; pictures arrive in decode order at the case's arrival times, with the
// decode times the RTSP client gives them.
TEST_F(Mp4Recorder, DurationFollowsTheWallClockWhateverTheCameraClockDoes) {
  ASSERT_TRUE(BFrameStream().Ok()) << "libx264 is missing";
  struct Case {
    const char* what;
    std::vector<TStamp> frames;
    double seconds;  // the file's duration
    bool ordered;    // the camera clock runs on: the file shows the pictures in its order
    bool even = true;  // every decode time one frame interval after the one before
  };
  const int64_t s = 90000;
  // Pictures that arrive two at once, 80 ms apart: the one after a jump comes with no
  // time passed since the one before.
  std::vector<TStamp> pairs =
      Frames([&](int i) { return i * kFrameTicks - (i >= 61 ? 10 * s : 0); });
  for (int i = 0; i < 100; ++i)
    pairs[static_cast<size_t>(i)].arrivalUs = int64_t{i / 2} * 2 * kFrameUs;
  std::vector<Case> cases = {
      {"steady", Frames([](int i) { return i * kFrameTicks; }), 4.0, true},
      {"camera clock restarts from zero",
       Frames([](int i) { return i < 37 ? 5000 * s + i * kFrameTicks : (i - 37) * kFrameTicks; }),
       4.0, false},
      {"camera clock set back 10 s",
       Frames([&](int i) { return i * kFrameTicks - (i >= 60 ? 10 * s : 0); }), 4.0, false},
      {"camera clock set back 10 s, pictures arriving in pairs", pairs, 4.0, false},
      {"camera clock jumps 60 s ahead",
       Frames([&](int i) { return i * kFrameTicks + (i >= 40 ? 60 * s : 0); }), 4.0, false},
      {"camera clock 2 s ahead (within tolerance)",
       Frames([&](int i) { return i * kFrameTicks + (i >= 40 ? 2 * s : 0); }), 6.0, true, false},
  };
  // The camera sent nothing for 5 s (both clocks ran on): the file keeps the pause.
  std::vector<TStamp> pause;
  for (int i = 0; i < 100; ++i) {
    const int64_t shift = i >= 50 ? 5 : 0;
    pause.push_back({i * kFrameTicks + shift * s, i * kFrameUs + shift * 1000000});
  }
  cases.push_back({"camera paused 5 s", pause, 9.0, true, false});

  for (const bool bframes : {false, true}) {
    const TSyntheticStream& stream = bframes ? BFrameStream() : Stream();
    for (size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      SCOPED_TRACE(std::string(c.what) + (bframes ? ", B-frames" : ""));
      const fs::path path = dir_ / ("case" + std::to_string(n) + ".mp4");
      {
        TMp4Recorder rec(path.string(), 0, stream.Par(), kTb);
        const AVCodecParameters* par = stream.Par();
        TDecodeTimes times(
            ReorderDepth(par->codec_id, par->extradata, static_cast<size_t>(par->extradata_size)),
            90000);
        const int64_t t0 = 1'000'000'000;
        for (int i = 0; i < static_cast<int>(c.frames.size()); ++i) {
          const int64_t pts = c.frames[static_cast<size_t>(stream.Shown(i))].camera;
          TAvPacket p = stream.Packet(i, pts, pts);
          if (bframes) p->dts = times.Next(pts, p->flags & AV_PKT_FLAG_KEY);
          ASSERT_TRUE(rec.Write(p.get(), t0 + c.frames[static_cast<size_t>(i)].arrivalUs));
        }
        ASSERT_TRUE(rec.Close());
      }
      const TReadBack r = Read(path);
      ASSERT_TRUE(r.opened);
      ASSERT_EQ(r.frames, 100);
      EXPECT_EQ(r.decodeErrors, 0);
      EXPECT_NEAR(r.durationS, c.seconds, 0.1);
      EXPECT_EQ(r.startS, 0.0);
      // Pictures stamped before a jump that arrive after it are squeezed in one tick apart
      // with B-frames; without, the decode times keep the camera's rhythm through a jump.
      const int64_t frame = av_rescale_q(kFrameTicks, kTb, r.timeBase);
      for (size_t i = 1; i < r.dts.size(); ++i) {
        const int64_t step = r.dts[i] - r.dts[i - 1];
        if (c.even && !bframes)
          EXPECT_EQ(step, frame) << "decode time step before packet " << i;
        else
          EXPECT_GT(step, 0) << "decode time step before packet " << i;
      }
      // Where a B-frame follows the picture decoded ahead of it, its time goes back.
      int back = 0;
      for (size_t i = 1; i < r.pts.size(); ++i) back += r.pts[i] < r.pts[i - 1];
      EXPECT_EQ(back > 0, bframes) << back << " steps back";
      if (c.ordered) {
        std::vector<std::pair<int64_t, int>> shown;
        for (int i = 0; i < r.frames; ++i)
          shown.emplace_back(r.pts[static_cast<size_t>(i)], stream.Shown(i));
        std::sort(shown.begin(), shown.end());
        for (size_t i = 0; i < shown.size(); ++i)
          EXPECT_EQ(shown[i].second, static_cast<int>(i)) << "picture shown " << i << "th";
      }
    }
  }
}

// An H.265 camera's open key-frame groups: the pictures that follow a key frame but are shown
// before it are made from the group before. A recording that begins at such a key frame
// leaves them out; the rest decodes, and is shown from the start of the file.
TEST_F(Mp4Recorder, PicturesShownBeforeTheKeyFrameARecordingBeginsWithAreLeftOut) {
  static const TSyntheticStream stream(
      "libx265",
      "bframes=4:b-adapt=0:open-gop=1:scenecut=0:keyint=25:min-keyint=25:log-level=none");
  ASSERT_TRUE(stream.Ok()) << "libx265 is missing";
  int begin = 1;
  while (begin < 100 && !stream.IsKey(begin)) ++begin;
  ASSERT_LT(begin, 100);
  int leading = 0;
  for (int i = begin + 1; i < begin + 50; ++i) leading += stream.Shown(i) < stream.Shown(begin);
  ASSERT_GT(leading, 0) << "the key frame opens its group";

  const fs::path path = dir_ / "rec.mp4";
  {
    const AVCodecParameters* par = stream.Par();
    TMp4Recorder rec(path.string(), 0, par, kTb);
    TDecodeTimes times(
        ReorderDepth(par->codec_id, par->extradata, static_cast<size_t>(par->extradata_size)),
        90000);
    for (int i = begin; i < begin + 50; ++i) {
      const int64_t pts = stream.Shown(i) * kFrameTicks;
      TAvPacket p = stream.Packet(i, pts, times.Next(pts, stream.IsKey(i)));
      ASSERT_TRUE(rec.Write(p.get(), i * kFrameUs));
    }
    ASSERT_TRUE(rec.Close());
  }
  const TReadBack r = Read(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.frames, 50 - leading);
  EXPECT_EQ(r.decodeErrors, 0);
  EXPECT_EQ(r.startS, 0.0);
}

TEST_F(Mp4Recorder, FileAppearsWithItsFirstCompleteFragmentAndNeverAsAStub) {
  struct Case {
    const char* what;
    int first;       // index of the first frame given (0 = a key frame)
    int count;       // frames given
    bool fileBeforeClose;
    int framesInFile;  // -1: no file at all
  };
  const Case cases[] = {
      {"never a key frame", 1, 24, false, -1},
      {"a key frame, recording ended within its group", 0, 10, false, 10},
      {"two key frames: the first group is on disk", 0, 30, true, 30},
      {"started mid-group: waits for the key frame", 5, 50, true, 30},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_ / "rec.mp4";
    fs::remove(path);
    TMp4Recorder rec(path.string(), 0, Stream().Par(), kTb);
    for (int i = c.first; i < c.first + c.count; ++i) {
      TAvPacket p = Stream().Packet(i, i * kFrameTicks);
      ASSERT_TRUE(rec.Write(p.get(), i * kFrameUs)) << c.what;
    }
    EXPECT_EQ(fs::exists(path), c.fileBeforeClose) << c.what;
    ASSERT_TRUE(rec.Close()) << c.what;
    if (c.framesInFile < 0) {
      EXPECT_FALSE(fs::exists(path)) << c.what;
      EXPECT_TRUE(Files().empty()) << c.what;
      continue;
    }
    const TReadBack r = Read(path);
    ASSERT_TRUE(r.opened) << c.what;
    EXPECT_EQ(r.frames, c.framesInFile) << c.what;
    EXPECT_EQ(r.decodeErrors, 0) << c.what;
  }
}

// The file system refuses to let the file grow past a limit, as a full disk does.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit saved_{};
  void (*signal_)(int) = nullptr;
};

TEST_F(Mp4Recorder, APacketWithoutAUnitLeavesTheFileReadable) {
  // H.264 in start-code form, as RTSP delivers it. A packet that holds no unit once the
  // muxer has taken it apart became an empty sample, and an empty sample made the whole
  // file unreadable, not just its fragment.
  TAvCodecPar par(avcodec_parameters_alloc());
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = 64;
  par->height = 48;
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
  const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x0c};
  const std::vector<uint8_t> nonReference = {0, 0, 1, 0x01, 0x9a, 0x02};  // header byte 1
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case empties[] = {
      {"nothing", {}},
      {"a start code alone", {0, 0, 0, 1}},
      {"bytes without a start code", {5, 6, 7, 8}},
      {"start codes only", {0, 0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : empties) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / "rec.mp4";
    int withUnits = 0;
    {
      TMp4Recorder rec(path.string(), 0, par.get(), kTb);
      for (int i = 0; i < 60; ++i) {
        const std::vector<uint8_t>& bytes =
            i % 25 == 0 ? idr : i % 7 == 3 ? c.bytes : i % 2 ? nonReference : slice;
        TAvPacket p(av_packet_alloc());
        ASSERT_EQ(av_new_packet(p.get(), static_cast<int>(bytes.size())), 0);
        std::copy(bytes.begin(), bytes.end(), p->data);
        if (i % 25 == 0) p->flags |= AV_PKT_FLAG_KEY;
        p->pts = p->dts = i * kFrameTicks;
        ASSERT_TRUE(rec.Write(p.get(), i * kFrameUs));
        if (&bytes != &c.bytes) ++withUnits;
      }
      ASSERT_TRUE(rec.Close());
    }
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    int read = 0, rc = 0;
    while ((rc = av_read_frame(ctx, pkt)) >= 0) {
      EXPECT_GT(pkt->size, 0);
      ++read;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    EXPECT_EQ(rc, AVERROR_EOF);
    EXPECT_EQ(read, withUnits) << "every packet with a unit is in the file";
    fs::remove(path);
  }
}

TEST_F(Mp4Recorder, AFailedWriteEndsTheFileAtItsLastCompleteFragment) {
  // Size of a complete recording of 200 frames, to put the limit in its middle.
  const fs::path full = dir_ / "full.mp4";
  {
    TMp4Recorder rec(full.string(), 0, Stream().Par(), kTb);
    for (int i = 0; i < 200; ++i) rec.Write(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs);
    ASSERT_TRUE(rec.Close());
  }
  const auto fullSize = fs::file_size(full);
  const fs::path path = dir_ / "cut.mp4";
  int failedAt = -1;
  {
    TFileSizeLimit limit(fullSize / 2);
    TMp4Recorder rec(path.string(), 0, Stream().Par(), kTb);
    for (int i = 0; i < 200 && failedAt < 0; ++i)
      if (!rec.Write(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs)) failedAt = i;
    EXPECT_TRUE(rec.Failed());
    EXPECT_FALSE(rec.Close());
    ASSERT_GT(failedAt, 0);
    EXPECT_FALSE(rec.Write(Stream().Packet(0, 0).get(), 0)) << "a failed recording stays failed";
  }
  EXPECT_LE(fs::file_size(path), fullSize / 2);
  const TReadBack r = Read(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.decodeErrors, 0);
  EXPECT_GT(r.frames, 0);
  EXPECT_EQ(r.frames % kGop, 0) << "only whole key-frame groups: " << r.frames;
  EXPECT_LT(r.frames, failedAt);

  // Nothing fits: no file is left at all.
  const fs::path none = dir_ / "none.mp4";
  {
    TFileSizeLimit limit(100);
    TMp4Recorder rec(none.string(), 0, Stream().Par(), kTb);
    bool ok = true;
    for (int i = 0; i < 60 && ok; ++i) ok = rec.Write(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs);
    EXPECT_FALSE(ok);
    rec.Close();
  }
  EXPECT_FALSE(fs::exists(none));
}

// A sink that blocks in Write while the test holds its gate, like a frozen disk.
class TGatedSink : public TRecordSink {
 public:
  struct TShared {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;  // Write calls begun
    int writes = 0;
    std::vector<std::string> log;
    bool closed = false;
  };
  explicit TGatedSink(std::shared_ptr<TShared> s) : s_(std::move(s)) {}
  bool Write(const AVPacket*, int64_t) override {
    std::unique_lock g(s_->m);
    ++s_->entered;
    s_->cv.notify_all();
    s_->cv.wait(g, [&] { return s_->open; });
    ++s_->writes;
    s_->log.push_back("w");
    return true;
  }
  void StreamLost() override { Note("lost"); }
  void StreamBack(const AVCodecParameters*, AVRational, const AVCodecParameters*) override {
    Note("back");
  }
  void Gap() override { Note("gap"); }
  bool Close() override {
    std::lock_guard g(s_->m);
    s_->closed = true;
    s_->cv.notify_all();
    return true;
  }
  bool Failed() const override { return false; }
  uint32_t Files() const override { return 1; }
  uint64_t Fragments() const override { return 0; }

 private:
  void Note(const char* what) {
    std::lock_guard g(s_->m);
    s_->log.push_back(what);
  }
  std::shared_ptr<TShared> s_;
};

void WaitEntered(TGatedSink::TShared& s) {
  std::unique_lock g(s.m);
  ASSERT_TRUE(s.cv.wait_for(g, 10s, [&] { return s.entered > 0; }));
}

TEST(RecordWriter, AFrozenDiskNeverHoldsUpTheCallerAndTheQueueStaysBounded) {
  ASSERT_TRUE(Stream().Ok());
  auto shared = std::make_shared<TGatedSink::TShared>();
  TRecordWriter::TLimits limits;
  limits.maxItems = 10;
  limits.stallUs = 5'000'000;
  std::weak_ptr<TRecordWriter> weak;
  {
    auto writer = TRecordWriter::Start(std::make_unique<TGatedSink>(shared), limits);
    weak = writer;
    // The first packet blocks the thread in Write; 10 more fill the queue, the rest drop.
    writer->Push(Stream().Packet(0, 0).get(), 0);
    WaitEntered(*shared);
    for (int i = 1; i < 30; ++i) writer->Push(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs);
    EXPECT_EQ(writer->Dropped(), 19u);
    // By the injected clock: a queued packet waits longer than the stall limit.
    EXPECT_EQ(writer->State(29 * kFrameUs), TRecordWriterState::Waiting);
    EXPECT_EQ(writer->State(29 * kFrameUs + 6'000'000), TRecordWriterState::Failed);
    EXPECT_FALSE(writer->Drain(50));
    EXPECT_EQ(writer->Finish(100), TRecordWriter::TFinish::TimedOut);
    EXPECT_FALSE(writer->Done());
    // The owner lets go while the thread is still inside the sink.
  }
  EXPECT_FALSE(weak.expired()) << "the thread keeps its writer";
  {
    std::lock_guard g(shared->m);
    shared->open = true;
    shared->cv.notify_all();
  }
  {
    std::unique_lock g(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(g, 10s, [&] { return shared->closed; }));
    // What was queued before the end reached the sink; the dropped packets are a gap.
    EXPECT_EQ(shared->writes, 11);
  }
  EXPECT_TRUE(pvs::test::WaitUntil([&] { return weak.expired(); }))
      << "the writer is freed when its thread ends";
}

// Shutdown of several cameras: every recording is asked to close, nobody waits for any one
// file, and the writer threads are joined together once the files are complete.
TEST_F(Mp4Recorder, RecordingsAskedToCloseTogetherEndWithEveryFileComplete) {
  constexpr int kCameras = 4;
  constexpr int kFrames = 60;
  std::vector<std::shared_ptr<TRecordWriter>> writers;
  for (int n = 0; n < kCameras; ++n) {
    const fs::path path = dir_ / ("cam" + std::to_string(n) + ".mp4");
    writers.push_back(TRecordWriter::Start(
        std::make_unique<TMp4Recorder>(path.string(), 0, Stream().Par(), kTb), {}));
    for (int i = 0; i < kFrames; ++i)
      writers.back()->Push(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs);
  }
  for (const auto& w : writers) w->RequestFinish(10000);
  ASSERT_TRUE(TRecordWriter::JoinThreads(10000));
  for (int n = 0; n < kCameras; ++n) {
    EXPECT_TRUE(writers[static_cast<size_t>(n)]->Done()) << n;
    const TReadBack r = Read(dir_ / ("cam" + std::to_string(n) + ".mp4"));
    ASSERT_TRUE(r.opened) << n;
    EXPECT_EQ(r.frames, kFrames) << n;
    EXPECT_EQ(r.decodeErrors, 0) << n;
  }
}

// Frozen disks: once every recording was asked to close within a bound, ending them one after
// another takes one wait in all, not one each, whatever each end would allow on its own. The
// threads finish when the disks thaw and are joined then.
TEST(RecordWriter, AnEndAskedForEarlierBoundsEveryLaterWait) {
  ASSERT_TRUE(Stream().Ok());
  constexpr int kCameras = 3;
  constexpr int kHour = 3'600'000;
  std::vector<std::shared_ptr<TGatedSink::TShared>> disks;
  std::vector<std::shared_ptr<TRecordWriter>> writers;
  for (int n = 0; n < kCameras; ++n) {
    disks.push_back(std::make_shared<TGatedSink::TShared>());
    writers.push_back(TRecordWriter::Start(std::make_unique<TGatedSink>(disks.back()), {}));
    writers.back()->Push(Stream().Packet(0, 0).get(), 0);
    WaitEntered(*disks.back());
  }
  // The bound has passed as soon as it is set: no end below may wait at all.
  for (const auto& w : writers) w->RequestFinish(0);
  for (const auto& w : writers) EXPECT_EQ(w->Finish(kHour), TRecordWriter::TFinish::TimedOut);
  EXPECT_FALSE(TRecordWriter::JoinThreads(0));
  for (const auto& disk : disks) {
    std::lock_guard g(disk->m);
    disk->open = true;
    disk->cv.notify_all();
  }
  ASSERT_TRUE(TRecordWriter::JoinThreads(10000));
  for (int n = 0; n < kCameras; ++n) {
    EXPECT_TRUE(writers[static_cast<size_t>(n)]->Done()) << n;
    std::lock_guard g(disks[static_cast<size_t>(n)]->m);
    EXPECT_TRUE(disks[static_cast<size_t>(n)]->closed) << n;
  }
}

TEST(RecordWriter, APacketAfterDroppedOnesComesAfterAGap) {
  ASSERT_TRUE(Stream().Ok());
  auto shared = std::make_shared<TGatedSink::TShared>();
  TRecordWriter::TLimits limits;
  limits.maxItems = 3;
  auto writer = TRecordWriter::Start(std::make_unique<TGatedSink>(shared), limits);
  writer->Push(Stream().Packet(0, 0).get(), 0);
  WaitEntered(*shared);
  for (int i = 1; i < 6; ++i) writer->Push(Stream().Packet(i, i * kFrameTicks).get(), i * kFrameUs);
  EXPECT_EQ(writer->Dropped(), 2u);
  {
    std::lock_guard g(shared->m);
    shared->open = true;
    shared->cv.notify_all();
  }
  ASSERT_TRUE(writer->Drain(10000));
  writer->PushStreamLost();
  writer->Push(Stream().Packet(6, 6 * kFrameTicks).get(), 6 * kFrameUs);
  EXPECT_EQ(writer->Finish(10000), TRecordWriter::TFinish::Ok);
  std::lock_guard g(shared->m);
  EXPECT_EQ(shared->log, (std::vector<std::string>{"w", "w", "w", "w", "gap", "lost", "w"}));
}

}  // namespace

// Every writer thread the tests started is joined before the program ends.
class TJoinWriterThreads : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(TRecordWriter::JoinThreads(10000)); }
};
const auto* const kJoinWriterThreads =
    ::testing::AddGlobalTestEnvironment(new TJoinWriterThreads);  // owned by gtest
