#pragma once
// How the live view's reader joins the packets of one picture, kept apart so the fuzz target
// and tests can drive it with synthetic packets. Internal to the camera layer; pure
// functions, any thread.

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

#include "external/camera_sdk/mp4_recorder.h"

// Whether `next` continues the picture in `held`: same time, or `held` carries no picture
// (only parameter sets, SEI or delimiters, see annex_b.h).
bool SameAccessUnit(const AVPacket* held, const AVPacket* next, AVCodecID codec);

// The earlier part followed by the later one, with the later one's times; null when out of
// memory.
TAvPacket MergePackets(const AVPacket* head, const AVPacket* body);
