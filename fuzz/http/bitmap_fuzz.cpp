// Bitmap files as a camera might write them, damaged in every way: the reader, the
// completeness check and the scaler behind them must stay inside their buffers.
//   fuzz_http_bitmap fuzz/http/corpus/bitmap
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "http/bitmap24.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the target size (small, so runs stay fast), the rest is the file.
  if (size < 2) return 0;
  const uint16_t w = data[0] % 48;
  const uint16_t h = data[1] % 48;
  data += 2;
  size -= 2;

  const size_t need = BitmapFileSizeNeeded(data, size);
  TBitmap24 picture;
  const bool loaded = LoadBitmapFromMemory(data, size, picture);
  // Whatever loads must be complete by the completeness check.
  if (loaded && need != std::numeric_limits<size_t>::max() && need > size) __builtin_trap();
  if (loaded) {
    if (picture.Pixels.size() != static_cast<size_t>(picture.Width) * picture.Height * 3)
      __builtin_trap();
    TBitmap24 scaled;
    ScaleBitmapSmooth(w, h, picture, scaled);
  }
  TBitmapView view;
  if (ViewBitmapInMemory(data, size, view)) {
    // The view and the copy must agree.
    if (!loaded || view.Width != picture.Width || view.Height != picture.Height) __builtin_trap();
    for (int32_t y = 0; y < view.Height; ++y)
      if (std::memcmp(view.ScanLine(y), picture.ScanLine(y), static_cast<size_t>(view.Width) * 3) !=
          0)
        __builtin_trap();
    // Straight from the file's rows (the wide reads end inside the buffer), and the same
    // bytes as the plain form.
    TBitmap24 scaled, plain;
    ScaleBitmapSmooth(w, h, view, scaled);
    ScaleBitmapSmoothPlain(w, h, view, plain);
    if (scaled.Pixels != plain.Pixels) __builtin_trap();
  }
  return 0;
}
