#pragma once
// 24-bit bitmap files as the capture call writes them.

#include <cstdint>
#include <string>
#include <vector>

#include "external/camera_sdk/frame_sink.h"

// The whole file: 54-byte header, bottom-up rows padded to four bytes. Empty for an
// empty or inconsistent frame.
std::vector<uint8_t> EncodeBmp24(const TVideoFrame& frame);

// Writes the bytes under a temporary name in the target's folder, then renames it over
// the target, so a reader sees either no file or the whole file. false when it failed
// (nothing is left behind then).
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
