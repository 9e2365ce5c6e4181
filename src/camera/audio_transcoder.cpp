/*
 * Turns mono G.711 packets into AAC packets on a time line counted in samples. Open picks the
 * expansion table and sets up the encoder, its parameters and one reusable frame; Push then looks
 * up the code bytes, and Append fills the frame until EncodeFrame has to hand it over. framePts_
 * plus filled_ is the pts expected next, which Push compares with a packet's own pts to find gaps.
 */
#include "camera/audio_transcoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <array>

namespace {

using TTable = std::array<float, 256>;

// G.711's expansion of a code byte to a 16-bit sample, scaled to [-1, 1).
int ALawSample(uint8_t code) {
  // 0xD5 becomes 0x80, segment 0, and gives 8; 0xAA becomes 0xFF, segment 7, and gives (240 + 264)
  // << 6 = 32256.
  code ^= 0x55;
  int t = (code & 0x0F) << 4;
  const int segment = (code & 0x70) >> 4;
  t += segment == 0 ? 8 : 0x108;
  if (segment > 1) t <<= segment - 1;
  return (code & 0x80) ? t : -t;
}

int MuLawSample(uint8_t code) {
  // The bias 0x84 is added before the shift and taken off after it: 0xFF gives 0, and 0x00 gives
  // 132 - (252 << 7) = -32124.
  code = static_cast<uint8_t>(~code);
  int t = ((code & 0x0F) << 3) + 0x84;
  t <<= (code & 0x70) >> 4;
  return (code & 0x80) ? 0x84 - t : t - 0x84;
}

template <int (*Sample)(uint8_t)>
const TTable& Table() {
  // Built once per expansion function, on first use, and kept until the program ends, so table_
  // may point into it.
  static const TTable table = [] {
    TTable t{};
    for (int i = 0; i < 256; ++i)
      t[i] = static_cast<float>(Sample(static_cast<uint8_t>(i))) / 32768;
    return t;
  }();
  return table;
}

constexpr int kBitRate = 32000;  // plenty for speech at 8 kHz

}  // namespace

std::unique_ptr<TG711ToAac> TG711ToAac::Open(const AVCodecParameters* g711) {
  if (g711 == nullptr || g711->sample_rate <= 0 || g711->ch_layout.nb_channels != 1) return {};
  if (g711->codec_id != AV_CODEC_ID_PCM_ALAW && g711->codec_id != AV_CODEC_ID_PCM_MULAW) return {};
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return {};
  std::unique_ptr<TG711ToAac> t(new TG711ToAac);
  t->table_ =
      (g711->codec_id == AV_CODEC_ID_PCM_ALAW ? Table<ALawSample>() : Table<MuLawSample>()).data();
  t->encoder_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = t->encoder_.get();
  if (c == nullptr) return {};
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = g711->sample_rate;
  c->time_base = AVRational{1, g711->sample_rate};
  c->bit_rate = kBitRate;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the configuration goes into the file's header
  av_channel_layout_default(&c->ch_layout, 1);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "aac_coder", "fast", 0);
  // Noise substitution and temporal noise shaping cost time and do little for speech at
  // this rate.
  av_dict_set(&opts, "aac_pns", "0", 0);
  av_dict_set(&opts, "aac_tns", "0", 0);
  const int rc = avcodec_open2(c, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return {};
  // Set only once the encoder is open; the parameters copied below need the open encoder too, for
  // its configuration.
  t->frameSamples_ = c->frame_size > 0 ? c->frame_size : 1024;
  t->par_.reset(avcodec_parameters_alloc());
  if (!t->par_ || avcodec_parameters_from_context(t->par_.get(), c) < 0) return {};
  t->frame_.reset(av_frame_alloc());
  if (!t->frame_) return {};
  AVFrame* f = t->frame_.get();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->nb_samples = t->frameSamples_;
  f->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
    return {};
  return t;
}

TG711ToAac::~TG711ToAac() = default;

bool TG711ToAac::Push(const AVPacket* g711, std::vector<TAvPacket>& out) {
  // False is kept for encoder failures, so a packet without samples or time counts as success.
  if (g711->size <= 0 || g711->pts == AV_NOPTS_VALUE) return true;
  if (!started_) {
    started_ = true;
    framePts_ = g711->pts;
  }
  // With framePts_ 8000 and filled_ 160, a packet at 8480 leaves a gap of 320 samples to fill.
  const int64_t gap = g711->pts - (framePts_ + filled_);
  if (gap < 0 || gap > encoder_->sample_rate) {
    // A new time line: what is buffered is let go, the encoder's delay ends with it.
    filled_ = 0;
    framePts_ = g711->pts;
  } else {
    for (int64_t i = 0; i < gap; ++i) {
      Append(0.0f);
      if (filled_ == frameSamples_ && !EncodeFrame(out)) return false;
    }
  }
  for (int i = 0; i < g711->size; ++i) {
    Append(table_[g711->data[i]]);
    if (filled_ == frameSamples_ && !EncodeFrame(out)) return false;
  }
  return true;
}

void TG711ToAac::Append(float sample) {
  reinterpret_cast<float*>(frame_->data[0])[filled_++] = sample;
}

bool TG711ToAac::EncodeFrame(std::vector<TAvPacket>& out) {
  frame_->pts = framePts_;
  // Moving framePts_ on by what filled_ loses keeps their sum, so Push sees no gap after a full
  // frame.
  framePts_ += filled_;
  filled_ = 0;
  if (avcodec_send_frame(encoder_.get(), frame_.get()) < 0) return false;
  for (;;) {
    TAvPacket pkt(av_packet_alloc());
    if (!pkt) return false;
    const int rc = avcodec_receive_packet(encoder_.get(), pkt.get());
    // The encoder wants more input; the first frames may yield no packet.
    if (rc == AVERROR(EAGAIN)) break;
    if (rc < 0) return false;
    out.push_back(std::move(pkt));
  }
  // The encoder may still hold the frame's buffer: the next samples go into a fresh one.
  return av_frame_make_writable(frame_.get()) >= 0;
}
