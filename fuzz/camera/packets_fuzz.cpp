// A camera's pictures, as the live view receives them from the RTSP client, into the MP4
// recorder, which writes real files into a folder of its own under /tmp for each input.
// After each input: the recording ended, no descriptor is left open, the files are the ones
// the recorder reports, each reads back as MP4 to its end, and the folder is removed.
// FUZZ_CAMERA_VERBOSE=1 prints what each input recorded.
//   fuzz_camera_packets fuzz/camera/corpus
//
// Input: a header byte (bit 0: H.265 instead of H.264; bits 1-2: part size none, 1 byte,
// 4 KiB, 64 KiB; bit 3: time base 1/1000 instead of 1/90000; bit 4: a length byte and
// codec extradata follow), then records until the input ends. A record byte with both top
// bits set is an event (low bits: 0 stream lost, 1 stream back, 2 stream back with another
// picture size, 3 gap); otherwise it describes a packet: bit 0 key frame, bit 1 no pts,
// bit 2 no dts, bit 3 dts before pts, bit 4 a 4-byte time step instead of 2 bytes; a signed
// time step in ticks, an arrival step byte (x 10 ms), a length byte and the packet's bytes.
#include <dirent.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "camera/mp4_recorder.h"
#include "external/camera_sdk/rtsp_backend.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_camera_packets: %s\n", what);
    std::abort();
  }
}

class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t Bits(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  size_t Take(uint8_t* out, size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    if (n > 0) std::memcpy(out, p_, n);
    p_ += n;
    return n;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      out.insert(name);
    }
    ::closedir(d);
  }
  return out;
}

size_t OpenDescriptors() { return Entries("/proc/self/fd").size(); }

// Demuxes a file to its end: AVERROR_EOF, or the error that stopped it.
int ReadToTheEnd(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (const int rc = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr); rc < 0) return rc;
  AVPacket* pkt = av_packet_alloc();
  int rc = 0;
  while ((rc = av_read_frame(ctx, pkt)) >= 0) av_packet_unref(pkt);
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return rc;
}

TAvPacket Packet(uint8_t flags, TReader& in, AVRational tb, int64_t& clock, int64_t& arrivalUs) {
  const int64_t step =
      (flags & 0x10) ? static_cast<int32_t>(in.Bits(4)) : static_cast<int16_t>(in.Bits(2));
  clock += step;
  arrivalUs += int64_t{in.Byte()} * 10'000;
  const size_t size = in.Byte();
  TAvPacket pkt(av_packet_alloc());
  Require(pkt && av_new_packet(pkt.get(), static_cast<int>(size)) == 0, "out of memory");
  pkt->size = static_cast<int>(in.Take(pkt->data, size));
  if (flags & 0x01) pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->pts = (flags & 0x02) ? AV_NOPTS_VALUE : clock;
  if (flags & 0x04) {
    pkt->dts = AV_NOPTS_VALUE;
  } else {
    pkt->dts = (flags & 0x08) ? clock - av_rescale_q(1, AVRational{1, 25}, tb) : clock;
  }
  return pkt;
}

TAvCodecPar Parameters(AVCodecID codec, int width, const std::string& extradata) {
  TAvCodecPar par(avcodec_parameters_alloc());
  Require(par != nullptr, "out of memory");
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec;
  par->width = width;
  par->height = 240;
  if (!extradata.empty()) {
    par->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    Require(par->extradata != nullptr, "out of memory");
    std::memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = static_cast<int>(extradata.size());
  }
  return par;
}

void Run(const uint8_t* data, size_t size, const std::string& folder) {
  const std::string path = folder + "/rec.mp4";
  TReader in(data, size);
  const uint8_t head = in.Byte();
  const AVCodecID codec = (head & 0x01) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  static constexpr uint64_t kSplits[] = {0, 1, 4096, 65536};
  const uint64_t split = kSplits[(head >> 1) & 3];
  const AVRational tb = (head & 0x08) ? AVRational{1, 1000} : AVRational{1, 90000};
  std::string extradata;
  if (head & 0x10) {
    extradata.resize(in.Byte());
    extradata.resize(in.Take(reinterpret_cast<uint8_t*>(extradata.data()), extradata.size()));
  }
  int width = 320;
  TAvCodecPar par = Parameters(codec, width, extradata);
  TMp4Recorder recorder(path, split, par.get(), tb);

  int64_t clock = 0;
  int64_t arrivalUs = 0;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    if ((op & 0xC0) == 0xC0) {
      switch (op & 3) {
        case 0:
          recorder.StreamLost();
          break;
        case 1:
        case 2: {
          if ((op & 3) == 2) width = width == 320 ? 640 : 320;
          TAvCodecPar back = Parameters(codec, width, extradata);
          recorder.StreamBack(back.get(), tb, nullptr);
          break;
        }
        default:
          recorder.Gap();
          break;
      }
      continue;
    }
    const TAvPacket pkt = Packet(op, in, tb, clock, arrivalUs);
    recorder.Write(pkt.get(), arrivalUs);
  }
  const bool ok = recorder.Close();
  Require(ok == !recorder.Failed(), "Close and Failed disagree");
  Require(recorder.Fragments() >= recorder.Files(), "a file without a fragment");
  // A recording that never failed leaves exactly the files it reports, each readable.
  const std::set<std::string> files = Entries(folder);
  if (std::getenv("FUZZ_CAMERA_VERBOSE") != nullptr)
    std::fprintf(stderr, "files %u fragments %llu failed %d\n", recorder.Files(),
                 static_cast<unsigned long long>(recorder.Fragments()), recorder.Failed());
  if (ok) Require(files.size() == recorder.Files(), "files on disk differ from those reported");
  Require(files.size() <= recorder.Files(), "more files than reported");
  for (const std::string& f : files) {
    const std::string full = folder + "/" + f;
    const int rc = ok ? ReadToTheEnd(full) : AVERROR_EOF;
    if (rc != AVERROR_EOF) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(rc, text, sizeof text);
      std::fprintf(stderr, "%s: %s\n", f.c_str(), text);
      Require(false, "a recorded file does not read to its end");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  const size_t fds = OpenDescriptors();
  char folder[] = "/tmp/pvs-fuzz-camera-XXXXXX";
  Require(::mkdtemp(folder) != nullptr, "cannot create a temporary folder");
  Run(data, size, folder);
  for (const std::string& f : Entries(folder)) ::unlink((std::string(folder) + "/" + f).c_str());
  ::rmdir(folder);
  Require(OpenDescriptors() == fds, "a file descriptor was left open");
  return 0;
}
