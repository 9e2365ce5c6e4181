/*
 * Checks the start-of-image marker, then hops from segment to segment until a frame header yields
 * the picture's properties; data that breaks off earlier leaves Valid false.
 */
#pragma once
// Reading back the JPEGs the service writes.

#include <cstdint>
#include <string>

struct TJpegInfo {
  bool Valid = false;
  int Width = 0;
  int Height = 0;
  int Components = 0;
  bool Baseline = false;  // SOF0
};

// Walks the markers up to the frame header.
inline TJpegInfo ReadJpegInfo(const std::string& data) {
  TJpegInfo info;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return info;
  size_t i = 2;
  while (i + 4 <= data.size() && byte(i) == 0xFF) {
    const uint8_t marker = byte(i + 1);
    const size_t length = (byte(i + 2) << 8) | byte(i + 3);
    // C4, C8 and CC lie in this range but do not start a frame.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (i + 10 > data.size()) return info;
      info.Height = (byte(i + 5) << 8) | byte(i + 6);
      info.Width = (byte(i + 7) << 8) | byte(i + 8);
      info.Components = byte(i + 9);
      info.Baseline = marker == 0xC0;
      info.Valid = true;
      return info;
    }
    // The length counts its own two bytes but not the marker's: 16 at offset 2 leads to 20.
    i += 2 + length;
  }
  return info;
}
