#pragma once
// G.711 (A-law, µ-law) into AAC for a recording: browsers play AAC in MP4, not G.711. The
// samples are expanded by a table and encoded by FFmpeg's own AAC encoder with its fast coder,
// at the camera's rate (8 kHz, one channel), so that the cost per camera stays small. Runs on
// the recording's writer thread only.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <memory>
#include <vector>

#include "camera/mp4_recorder.h"

class TG711ToAac {
 public:
  // g711: pcm_alaw or pcm_mulaw, one channel; time base 1/sample rate. nullptr when that is
  // not it or the encoder cannot be opened.
  static std::unique_ptr<TG711ToAac> Open(const AVCodecParameters* g711);
  ~TG711ToAac();
  TG711ToAac(const TG711ToAac&) = delete;
  TG711ToAac& operator=(const TG711ToAac&) = delete;

  // The AAC stream's parameters (with its decoder configuration); time base 1/sample rate.
  const AVCodecParameters* Par() const { return par_.get(); }

  // Takes a packet of G.711 samples whose pts counts samples; appends the AAC packets that
  // are complete to out, pts in samples. A short gap (up to a second) is filled with silence;
  // a longer one or a step back starts the time line anew at this packet.
  bool Push(const AVPacket* g711, std::vector<TAvPacket>& out);

 private:
  struct TCodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };

  TG711ToAac() = default;
  bool EncodeFrame(std::vector<TAvPacket>& out);
  void Append(float sample);

  const float* table_ = nullptr;  // the 256 samples of the code bytes
  std::unique_ptr<AVCodecContext, TCodecFree> encoder_;
  std::unique_ptr<AVFrame, TFrameFree> frame_;
  TAvCodecPar par_;
  int frameSamples_ = 1024;
  int filled_ = 0;        // samples in frame_ so far
  int64_t framePts_ = 0;  // pts of frame_'s first sample
  bool started_ = false;
};
