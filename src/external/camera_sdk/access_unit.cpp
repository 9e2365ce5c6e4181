/*
 * Tests whether two encoded packets belong to one picture and joins such a pair into a new packet.
 */
#include "external/camera_sdk/access_unit.h"

#include <cstring>

#include "external/camera_sdk/annex_b.h"

bool SameAccessUnit(const AVPacket* held, const AVPacket* next, AVCodecID codec) {
  // Two packets without a time would compare equal, so AV_NOPTS_VALUE is ruled out first.
  if (held->pts != AV_NOPTS_VALUE && held->pts == next->pts) return true;
  return held->size > 0 &&
         AnnexBParameterSetsOnly(held->data, static_cast<size_t>(held->size), codec);
}

TAvPacket MergePackets(const AVPacket* head, const AVPacket* body) {
  TAvPacket out(av_packet_alloc());
  if (!out || av_new_packet(out.get(), head->size + body->size) < 0) return nullptr;
  std::memcpy(out->data, head->data, static_cast<size_t>(head->size));
  std::memcpy(out->data + head->size, body->data, static_cast<size_t>(body->size));
  if (av_packet_copy_props(out.get(), body) < 0) return nullptr;
  // Copying the properties has replaced the flags with those of body, so the key flag of head is
  // added afterwards.
  out->flags |= head->flags & AV_PKT_FLAG_KEY;
  out->stream_index = body->stream_index;
  return out;
}
