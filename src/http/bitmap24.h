#pragma once
// 24-bit pictures as the snapshot path uses them: rows top-down, three bytes per pixel in
// blue, green, red order, no row padding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Leaves new bytes uninitialised: picture buffers are overwritten whole right away, and
// zeroing megabytes per snapshot costs as much as a good part of the scaling.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TNoInitAllocator<U>;
  };
  TNoInitAllocator() = default;
  template <class U>
  TNoInitAllocator(const TNoInitAllocator<U>&) {}
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

using TPixelBuffer = std::vector<uint8_t, TNoInitAllocator<uint8_t>>;

struct TBitmap24 {
  int32_t Width = 0;
  int32_t Height = 0;
  TPixelBuffer Pixels;  // Height rows of Width * 3 bytes

  // Black picture of that size.
  void SetSize(int32_t width, int32_t height);
  // Picture of that size whose bytes the caller overwrites.
  void SetSizeUncleared(int32_t width, int32_t height);
  uint8_t* ScanLine(int32_t row) { return Pixels.data() + static_cast<size_t>(row) * Width * 3; }
  const uint8_t* ScanLine(int32_t row) const {
    return Pixels.data() + static_cast<size_t>(row) * Width * 3;
  }
};

// Read-only rows of a 24-bit picture that live elsewhere (a bitmap, a mapped file).
// Row y starts at Row0 + y * Stride; Stride is negative for bottom-up files.
struct TBitmapView {
  int32_t Width = 0;
  int32_t Height = 0;
  const uint8_t* Row0 = nullptr;
  ptrdiff_t Stride = 0;
  const uint8_t* ScanLine(int32_t row) const { return Row0 + row * Stride; }
};

TBitmapView ViewOf(const TBitmap24& bitmap);

// Largest width or height the loader accepts; keeps the scaler's 16.16 positions in range.
constexpr int32_t kMaxBitmapSide = 30000;

// Reads an uncompressed Windows bitmap (8-bit palette, 24 or 32 bits per pixel, bottom-up
// or top-down) into a 24-bit picture. False on anything else, on truncated data or on
// sizes beyond kMaxBitmapSide; the picture is then left empty.
bool LoadBitmapFromMemory(const uint8_t* data, size_t size, TBitmap24& bitmap);
bool LoadBitmapFromFile(const std::string& fileName, TBitmap24& bitmap);
// A view straight onto the pixel rows of a complete, uncompressed 24-bit bitmap file image,
// without copying. False for every other layout (LoadBitmapFromMemory reads those).
bool ViewBitmapInMemory(const uint8_t* data, size_t size, TBitmapView& view);

// Writes a bottom-up 24-bit bitmap file image (used by tests, benchmarks and fakes).
std::string SaveBitmapToMemory(const TBitmap24& bitmap);

// Bytes a complete bitmap file needs according to its headers: 0 while fewer bytes than a
// header are given, SIZE_MAX when the header is not a bitmap header at all.
size_t BitmapFileSizeNeeded(const uint8_t* data, size_t size);

namespace pvs::http {
// a * b / c rounded to the nearest integer, halves away from zero, with a 64-bit
// intermediate; -1 when c is 0 or the result leaves 32 bits (as the Windows call does).
int32_t MulDiv(int32_t a, int32_t b, int32_t c);
}  // namespace pvs::http

// 16.16 fixed-point steps of ScaleBitmapSmooth for a source of srcWidth x srcHeight scaled
// to width x height (both non-zero).
void ScaleBitmapSteps(int32_t srcWidth, int32_t srcHeight, uint16_t width, uint16_t height,
                      int32_t& xstep, int32_t& ystep);

// Bilinear scaling in 16.16 fixed point, integer arithmetic only. width or height 0, or the
// source's own size, copies the source. Every rounding step is part of the output format:
// the pictures must match byte for byte, so keep the arithmetic as it is.
void ScaleBitmapSmooth(uint16_t width, uint16_t height, const TBitmap24& source, TBitmap24& target);
void ScaleBitmapSmooth(uint16_t width, uint16_t height, const TBitmapView& source,
                       TBitmap24& target);
// The same scaling written pixel by pixel as the arithmetic reads: the reference the fast
// form above must match byte for byte (tests and benchmarks use it).
void ScaleBitmapSmoothPlain(uint16_t width, uint16_t height, const TBitmapView& source,
                            TBitmap24& target);
