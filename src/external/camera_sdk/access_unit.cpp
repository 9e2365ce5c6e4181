#include "external/camera_sdk/access_unit.h"

#include <cstring>

bool IsParameterSetsOnly(const AVPacket* pkt, AVCodecID codec) {
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return false;
  const uint8_t* d = pkt->data;
  const int n = pkt->size;
  int units = 0;
  for (int i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const uint8_t header = d[i + 3];
    const int type = codec == AV_CODEC_ID_H264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
    const bool config = codec == AV_CODEC_ID_H264
                            ? (type == 6 || type == 7 || type == 8 || type == 9)
                            : (type >= 32 && type <= 35) || type == 39 || type == 40;
    if (!config) return false;
    ++units;
    i += 3;
  }
  return units > 0;
}

bool SameAccessUnit(const AVPacket* held, const AVPacket* next, AVCodecID codec) {
  if (held->pts != AV_NOPTS_VALUE && held->pts == next->pts) return true;
  return IsParameterSetsOnly(held, codec);
}

TAvPacket MergePackets(const AVPacket* head, const AVPacket* body) {
  TAvPacket out(av_packet_alloc());
  if (!out || av_new_packet(out.get(), head->size + body->size) < 0) return nullptr;
  std::memcpy(out->data, head->data, static_cast<size_t>(head->size));
  std::memcpy(out->data + head->size, body->data, static_cast<size_t>(body->size));
  if (av_packet_copy_props(out.get(), body) < 0) return nullptr;
  out->flags |= head->flags & AV_PKT_FLAG_KEY;
  out->stream_index = body->stream_index;
  return out;
}
