#pragma once
// Scanning of H.264/H.265 packets in Annex B form (units behind 00 00 01 start codes), as
// RTSP cameras send them. Pure functions over the packet's bytes: any thread, no state,
// never reads outside [data, data + size); a packet without a start code holds no unit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/codec_par.h>
}

// Whether the stream's packets come in Annex B form: H.264/H.265 whose parameter sets are
// absent or not in the length-prefixed form (which begins with version byte 1). Null: false.
bool IsAnnexB(const AVCodecParameters* par);

// Whether the bytes hold at least one byte of a unit behind a start code (zeros that lead
// straight into the next start code are padding, not a unit).
bool AnnexBHasUnit(const uint8_t* data, size_t size);

// Calls unit(begin, size) for each unit, in their order: the bytes behind its start code up to
// the next one, without the zeros that lead into it. Empty units are left out.
void ForEachAnnexBUnit(const uint8_t* data, size_t size,
                       const std::function<void(const uint8_t*, size_t)>& unit);

// The parameter sets among the packet's units (H.264 SPS/PPS, H.265 VPS/SPS/PPS), each behind
// 00 00 00 01, in their order; empty when there are none or for another codec.
std::vector<uint8_t> AnnexBParameterSets(const uint8_t* data, size_t size, AVCodecID codec);
