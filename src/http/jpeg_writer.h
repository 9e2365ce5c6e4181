#pragma once
// JPEG encoding of snapshots through the libjpeg API.

#include <string>

#include "http/bitmap24.h"

constexpr int kSnapshotJpegQuality = 90;

// Baseline colour JPEG of the picture, appended to out. False (out unchanged, error set to
// libjpeg's message) when the encoder fails or the picture is empty; never exits.
bool EncodeJpeg(const TBitmap24& bitmap, int quality, std::string& out, std::string* error);
