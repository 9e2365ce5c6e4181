#include "http/bitmap24.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "base/handles.h"

void TBitmap24::SetSize(int32_t width, int32_t height) {
  Width = width;
  Height = height;
  Pixels.assign(static_cast<size_t>(width) * height * 3, 0);
}

void TBitmap24::SetSizeUncleared(int32_t width, int32_t height) {
  Width = width;
  Height = height;
  Pixels.resize(static_cast<size_t>(width) * height * 3);
}

TBitmapView ViewOf(const TBitmap24& bitmap) {
  return TBitmapView{bitmap.Width, bitmap.Height, bitmap.Pixels.data(),
                     static_cast<ptrdiff_t>(bitmap.Width) * 3};
}

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr size_t kFileHeader = 14;

// What the headers say; Valid only when the layout is one the loader can read.
struct TBmpLayout {
  bool Valid = false;
  int32_t Width = 0;
  int32_t Height = 0;  // always positive here
  bool TopDown = false;
  uint32_t BitCount = 0;
  uint64_t Stride = 0;
  uint64_t PixelOffset = 0;
  uint64_t PaletteOffset = 0;
  uint32_t PaletteCount = 0;
  uint32_t PaletteEntrySize = 4;
  uint64_t HeaderEnd = 0;  // end of headers, masks and palette
  uint64_t PixelEnd = 0;   // end of the last pixel byte
};

// needMore receives the bytes a header needs when size is too short to decide.
TBmpLayout ParseLayout(const uint8_t* d, size_t size, size_t& needMore) {
  TBmpLayout l;
  needMore = 0;
  if (size < 2) {
    needMore = 2;
    return l;
  }
  if (d[0] != 'B' || d[1] != 'M') return l;
  if (size < kFileHeader + 4) {
    needMore = kFileHeader + 4;
    return l;
  }
  const uint32_t offBits = U32(d + 10);
  const uint32_t infoSize = U32(d + 14);
  uint32_t compression = kBiRgb;
  uint32_t clrUsed = 0;
  int64_t width = 0;
  int64_t height = 0;
  if (infoSize == 12) {
    if (size < kFileHeader + 12) {
      needMore = kFileHeader + 12;
      return l;
    }
    width = U16(d + 18);
    height = U16(d + 20);
    l.BitCount = U16(d + 24);
    l.PaletteEntrySize = 3;
  } else if (infoSize >= 40 && infoSize <= 4096) {
    if (size < kFileHeader + 40) {
      needMore = kFileHeader + 40;
      return l;
    }
    width = static_cast<int32_t>(U32(d + 18));
    height = static_cast<int32_t>(U32(d + 22));
    l.BitCount = U16(d + 28);
    compression = U32(d + 30);
    clrUsed = U32(d + 46);
  } else {
    return l;
  }
  if (height < 0) {
    l.TopDown = true;
    height = -height;
  }
  if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) return l;
  l.Width = static_cast<int32_t>(width);
  l.Height = static_cast<int32_t>(height);

  uint64_t afterInfo = kFileHeader + infoSize;
  switch (l.BitCount) {
    case 1:
    case 4:
    case 8:
      if (compression != kBiRgb) return l;
      l.PaletteCount = clrUsed != 0 ? clrUsed : (1u << l.BitCount);
      if (l.PaletteCount > 256) return l;
      break;
    case 24:
      if (compression != kBiRgb) return l;
      break;
    case 32:
      if (compression == kBiBitfields) {
        // Only the plain layout (blue in the low byte) is accepted.
        uint64_t maskAt = infoSize == 40 ? afterInfo : kFileHeader + 40;
        if (infoSize == 40) afterInfo += 12;
        if (size < maskAt + 12) {
          needMore = static_cast<size_t>(maskAt + 12);
          return l;
        }
        if (U32(d + maskAt) != 0xFF0000 || U32(d + maskAt + 4) != 0xFF00 ||
            U32(d + maskAt + 8) != 0xFF)
          return l;
      } else if (compression != kBiRgb) {
        return l;
      }
      break;
    default:
      return l;
  }
  l.PaletteOffset = afterInfo;
  l.HeaderEnd = afterInfo + static_cast<uint64_t>(l.PaletteCount) * l.PaletteEntrySize;
  l.PixelOffset = offBits;
  if (l.PixelOffset < afterInfo) return l;  // pixels overlapping the headers
  l.Stride = ((static_cast<uint64_t>(l.Width) * l.BitCount + 31) / 32) * 4;
  const uint64_t lastRow = (static_cast<uint64_t>(l.Width) * l.BitCount + 7) / 8;
  l.PixelEnd = l.PixelOffset + (static_cast<uint64_t>(l.Height) - 1) * l.Stride + lastRow;
  l.Valid = true;
  return l;
}

}  // namespace

size_t BitmapFileSizeNeeded(const uint8_t* data, size_t size) {
  size_t needMore = 0;
  TBmpLayout l = ParseLayout(data, size, needMore);
  if (needMore != 0) return needMore;
  if (!l.Valid) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(std::max(l.PixelEnd, l.HeaderEnd));
}

bool LoadBitmapFromMemory(const uint8_t* d, size_t size, TBitmap24& bitmap) {
  bitmap = TBitmap24{};
  size_t needMore = 0;
  TBmpLayout l = ParseLayout(d, size, needMore);
  if (!l.Valid || l.PixelEnd > size || l.HeaderEnd > size) return false;

  uint8_t palette[256][3] = {};
  for (uint32_t i = 0; i < l.PaletteCount; ++i) {
    const uint8_t* e = d + l.PaletteOffset + static_cast<uint64_t>(i) * l.PaletteEntrySize;
    palette[i][0] = e[0];
    palette[i][1] = e[1];
    palette[i][2] = e[2];
  }

  bitmap.SetSize(l.Width, l.Height);
  for (int32_t y = 0; y < l.Height; ++y) {
    const int32_t fileRow = l.TopDown ? y : l.Height - 1 - y;
    const uint8_t* src = d + l.PixelOffset + static_cast<uint64_t>(fileRow) * l.Stride;
    uint8_t* dst = bitmap.ScanLine(y);
    switch (l.BitCount) {
      case 24:
        std::memcpy(dst, src, static_cast<size_t>(l.Width) * 3);
        break;
      case 32:
        for (int32_t x = 0; x < l.Width; ++x) {
          dst[3 * x] = src[4 * x];
          dst[3 * x + 1] = src[4 * x + 1];
          dst[3 * x + 2] = src[4 * x + 2];
        }
        break;
      default: {
        const uint32_t bits = l.BitCount;
        const uint32_t mask = (1u << bits) - 1;
        for (int32_t x = 0; x < l.Width; ++x) {
          const uint64_t bit = static_cast<uint64_t>(x) * bits;
          const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
          const uint32_t index = (src[bit / 8] >> shift) & mask;
          // An index past the palette reads as black, as the usual viewers show it.
          if (index < l.PaletteCount) std::memcpy(dst + 3 * x, palette[index], 3);
        }
        break;
      }
    }
  }
  return true;
}

bool ViewBitmapInMemory(const uint8_t* d, size_t size, TBitmapView& view) {
  view = TBitmapView{};
  size_t needMore = 0;
  TBmpLayout l = ParseLayout(d, size, needMore);
  if (!l.Valid || l.BitCount != 24 || l.PixelEnd > size || l.HeaderEnd > size) return false;
  const uint8_t* first = d + l.PixelOffset;
  view.Width = l.Width;
  view.Height = l.Height;
  view.Stride = static_cast<ptrdiff_t>(l.Stride);
  view.Row0 = first;
  if (!l.TopDown) {
    view.Row0 = first + static_cast<ptrdiff_t>(l.Height - 1) * view.Stride;
    view.Stride = -view.Stride;
  }
  return true;
}

bool LoadBitmapFromFile(const std::string& fileName, TBitmap24& bitmap) {
  bitmap = TBitmap24{};
  const pvs::base::TUniqueFile f(std::fopen(fileName.c_str(), "rb"));
  if (!f) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f.get());
  if (size <= 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (std::fread(data.data(), 1, data.size(), f.get()) != data.size()) return false;
  return LoadBitmapFromMemory(data.data(), data.size(), bitmap);
}

std::string SaveBitmapToMemory(const TBitmap24& b) {
  const uint32_t stride = ((static_cast<uint32_t>(b.Width) * 24 + 31) / 32) * 4;
  const uint32_t imageSize = stride * static_cast<uint32_t>(b.Height);
  std::string s;
  s.reserve(54 + imageSize);
  s += "BM";
  Put32(s, 54 + imageSize);
  Put32(s, 0);
  Put32(s, 54);
  Put32(s, 40);
  Put32(s, static_cast<uint32_t>(b.Width));
  Put32(s, static_cast<uint32_t>(b.Height));
  Put16(s, 1);
  Put16(s, 24);
  Put32(s, kBiRgb);
  Put32(s, imageSize);
  Put32(s, 2835);
  Put32(s, 2835);
  Put32(s, 0);
  Put32(s, 0);
  const std::string pad(stride - static_cast<uint32_t>(b.Width) * 3, '\0');
  for (int32_t y = b.Height - 1; y >= 0; --y) {
    s.append(reinterpret_cast<const char*>(b.ScanLine(y)), static_cast<size_t>(b.Width) * 3);
    s += pad;
  }
  return s;
}

int32_t pvs::http::MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t n = static_cast<int64_t>(a) * b;
  const bool negative = (n < 0) != (c < 0);
  const uint64_t un = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t uc =
      c < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(c)) : static_cast<uint64_t>(c);
  uint64_t q = un / uc;
  if (2 * (un % uc) >= uc) ++q;
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (q > limit) return -1;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(q)) : static_cast<int32_t>(q);
}

void ScaleBitmapSteps(int32_t srcWidth, int32_t srcHeight, uint16_t width, uint16_t height,
                      int32_t& xstep, int32_t& ystep) {
  xstep = pvs::http::MulDiv(srcWidth - 1, 65536, width);
  ystep = pvs::http::MulDiv(srcHeight - 1, 65536, height);
}

namespace {

// Copies the source when no scaling is asked for; false when there is scaling to do.
bool CopyWhenNotScaling(uint16_t width, uint16_t height, const TBitmapView& source,
                        TBitmap24& target) {
  if (!(width == 0 || height == 0 || (source.Width == width && source.Height == height) ||
        source.Width <= 0 || source.Height <= 0))
    return false;
  TBitmap24 copy;
  copy.Width = std::max(source.Width, 0);
  copy.Height = std::max(source.Height, 0);
  copy.SetSizeUncleared(copy.Width, copy.Height);
  for (int32_t y = 0; y < copy.Height; ++y)
    std::memcpy(copy.ScanLine(y), source.ScanLine(y), static_cast<size_t>(copy.Width) * 3);
  target = std::move(copy);
  return true;
}

// The column side of one scaling size, worked out once: per target column the byte offset
// of its left source column, and per target byte (three per column) the column's fraction.
// Scratch rows for the gathered source rows live here too, so a thread that scales
// picture after picture of one size allocates nothing.
struct TScalePlan {
  int32_t SourceWidth = 0;
  int32_t SourceHeight = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  int32_t XStep = 0;
  int32_t YStep = 0;
  std::vector<uint32_t> LeftOffset;  // per target column: 3 * left source column
  std::vector<uint16_t> Fraction;    // per target byte: fx of its column
  uint32_t WideLoads = 0;            // leading columns whose 8-byte read stays in the row
  // Two gathered source rows: per target byte, the byte of the left (A) and right (B)
  // column. One spare byte each for the overlapping 4-byte stores.
  struct TGathered {
    int32_t Row = -1;
    std::vector<uint8_t> A, B;
  } Slots[2];

  void Prepare(int32_t sw, int32_t sh, uint16_t width, uint16_t height) {
    if (sw == SourceWidth && sh == SourceHeight && width == Width && height == Height) {
      Slots[0].Row = Slots[1].Row = -1;
      return;
    }
    SourceWidth = sw;
    SourceHeight = sh;
    Width = width;
    Height = height;
    ScaleBitmapSteps(sw, sh, width, height, XStep, YStep);
    LeftOffset.resize(width);
    Fraction.resize(static_cast<size_t>(width) * 3);
    WideLoads = 0;
    const uint32_t rowBytes = static_cast<uint32_t>(sw) * 3;
    uint32_t x = static_cast<uint32_t>(XStep);
    for (uint32_t j = 0; j < width; ++j, x += static_cast<uint32_t>(XStep)) {
      int32_t col = std::max(static_cast<int32_t>(x >> 16) - 1, 0);
      if (col >= sw - 1) col = sw - 2;  // sw >= 2 here
      LeftOffset[j] = static_cast<uint32_t>(col) * 3;
      const auto fx = static_cast<uint16_t>(x & 0xFFFF);
      Fraction[3 * j] = Fraction[3 * j + 1] = Fraction[3 * j + 2] = fx;
      // Offsets never decrease, so the columns safe for a wide read are a prefix.
      if (LeftOffset[j] + 8 <= rowBytes) WideLoads = j + 1;
    }
    for (auto& slot : Slots) {
      slot.Row = -1;
      slot.A.resize(static_cast<size_t>(width) * 3 + 1);
      slot.B.resize(static_cast<size_t>(width) * 3 + 1);
    }
  }

  // Spreads one source row into the A and B bytes of every target byte: one 8-byte read
  // holds both neighbours of a column.
  void Gather(const uint8_t* row, TGathered& slot) const {
    uint8_t* a = slot.A.data();
    uint8_t* b = slot.B.data();
    uint32_t j = 0;
    for (; j < WideLoads; ++j) {
      uint64_t v;
      std::memcpy(&v, row + LeftOffset[j], 8);
      const auto lo = static_cast<uint32_t>(v);
      const auto hi = static_cast<uint32_t>(v >> 24);
      std::memcpy(a + 3 * j, &lo, 4);
      std::memcpy(b + 3 * j, &hi, 4);
    }
    for (; j < Width; ++j)
      for (uint32_t c = 0; c < 3; ++c) {
        a[3 * j + c] = row[LeftOffset[j] + c];
        b[3 * j + c] = row[LeftOffset[j] + 3 + c];
      }
  }

  // The gathered form of source rows r1 and r2, reusing what the previous target row had.
  void Rows(const TBitmapView& source, int32_t r1, int32_t r2, const TGathered*& g1,
            const TGathered*& g2) {
    auto find = [&](int32_t r) -> TGathered* {
      for (auto& slot : Slots)
        if (slot.Row == r) return &slot;
      return nullptr;
    };
    TGathered* s1 = find(r1);
    TGathered* s2 = find(r2);
    if (s1 == nullptr) {
      s1 = (s2 == &Slots[0]) ? &Slots[1] : &Slots[0];
      Gather(source.ScanLine(r1), *s1);
      s1->Row = r1;
    }
    if (s2 == nullptr) {
      s2 = (s1 == &Slots[0]) ? &Slots[1] : &Slots[0];
      Gather(source.ScanLine(r2), *s2);
      s2->Row = r2;
    }
    g1 = s1;
    g2 = s2;
  }
};

// One target row, byte by byte with the weights of the plain form; straight-line code over
// contiguous arrays, so the compiler vectorises it (with AVX-512 and AVX2 variants beside the
// baseline one, picked at load time).
// ThreadSanitizer's start-up cannot run the variant resolver (it runs before the runtime is
// ready), so that build keeps the baseline variant only.
#if defined(__SANITIZE_THREAD__)
#define PVS_ROW_VARIANTS
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PVS_ROW_VARIANTS
#endif
#endif
#ifndef PVS_ROW_VARIANTS
#define PVS_ROW_VARIANTS __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

PVS_ROW_VARIANTS void BlendRow(
    const uint8_t* __restrict a1, const uint8_t* __restrict b1, const uint8_t* __restrict a2,
    const uint8_t* __restrict b2, const uint16_t* __restrict fraction, uint32_t wa, uint32_t wb,
    uint8_t* __restrict dst, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t fx = fraction[k];
    const uint32_t w2 = (fx * wa + 32768) >> 16;
    const uint32_t w1 = wa - w2;
    const uint32_t w4 = (fx * wb + 32768) >> 16;
    const uint32_t w3 = wb - w4;
    dst[k] = static_cast<uint8_t>((a1[k] * w1 + b1[k] * w2 + a2[k] * w3 + b2[k] * w4) >> 16);
  }
}

}  // namespace

void ScaleBitmapSmooth(uint16_t width, uint16_t height, const TBitmap24& source,
                       TBitmap24& target) {
  if (&target == &source) {
    const TBitmap24 copy = source;
    ScaleBitmapSmooth(width, height, ViewOf(copy), target);
  } else {
    ScaleBitmapSmooth(width, height, ViewOf(source), target);
  }
}

void ScaleBitmapSmooth(uint16_t width, uint16_t height, const TBitmapView& source,
                       TBitmap24& target) {
  if (CopyWhenNotScaling(width, height, source, target)) return;
  // A source one pixel wide has no right neighbour to read; the plain form handles it.
  if (source.Width < 2) {
    ScaleBitmapSmoothPlain(width, height, source, target);
    return;
  }
  // Kept per thread: request threads scale one camera size after another.
  thread_local TScalePlan plan;
  plan.Prepare(source.Width, source.Height, width, height);
  const int32_t sh = source.Height;

  TBitmap24 out;
  out.SetSizeUncleared(width, height);
  const uint32_t rowBytes = static_cast<uint32_t>(width) * 3;
  uint32_t y = static_cast<uint32_t>(plan.YStep);
  for (int32_t i = 0; i < height; ++i, y += static_cast<uint32_t>(plan.YStep)) {
    const int32_t r = static_cast<int32_t>(y >> 16);
    int32_t row1, row2;
    if (r < sh - 1) {
      row1 = std::max(r - 1, 0);
      row2 = row1 + 1;
    } else {
      row1 = std::max(sh - 2, 0);
      row2 = sh - 1;
    }
    const uint32_t fy = y & 0xFFFF;
    const TScalePlan::TGathered* g1 = nullptr;
    const TScalePlan::TGathered* g2 = nullptr;
    plan.Rows(source, row1, row2, g1, g2);
    BlendRow(g1->A.data(), g1->B.data(), g2->A.data(), g2->B.data(), plan.Fraction.data(),
             65536 - fy, fy + 1, out.ScanLine(i), rowBytes);
  }
  target = std::move(out);
}

void ScaleBitmapSmoothPlain(uint16_t width, uint16_t height, const TBitmapView& source,
                            TBitmap24& target) {
  if (CopyWhenNotScaling(width, height, source, target)) return;
  const int32_t sw = source.Width;
  const int32_t sh = source.Height;
  int32_t xstep = 0;
  int32_t ystep = 0;
  ScaleBitmapSteps(sw, sh, width, height, xstep, ystep);

  TBitmap24 out;
  out.SetSizeUncleared(width, height);

  // Per target column: byte offsets of the two source columns and the fraction. A source
  // one pixel wide uses its only column twice instead of reading before the row.
  std::vector<uint32_t> colA(width), colB(width), fxs(width);
  uint32_t x = static_cast<uint32_t>(xstep);
  for (uint32_t j = 0; j < width; ++j, x += static_cast<uint32_t>(xstep)) {
    int32_t col = std::max(static_cast<int32_t>(x >> 16) - 1, 0);
    if (col >= sw - 1) col = std::max(sw - 2, 0);
    colA[j] = static_cast<uint32_t>(col) * 3;
    colB[j] = static_cast<uint32_t>(std::min(col + 1, sw - 1)) * 3;
    fxs[j] = x & 0xFFFF;
  }

  uint32_t y = static_cast<uint32_t>(ystep);
  for (int32_t i = 0; i < height; ++i, y += static_cast<uint32_t>(ystep)) {
    const int32_t r = static_cast<int32_t>(y >> 16);
    int32_t row1, row2;
    if (r < sh - 1) {
      row1 = std::max(r - 1, 0);
      row2 = row1 + 1;
    } else {
      // A source one row high uses its only row twice.
      row1 = std::max(sh - 2, 0);
      row2 = sh - 1;
    }
    const uint32_t fy = y & 0xFFFF;
    const uint32_t wb = fy + 1;
    const uint32_t wa = 65536 - fy;
    const uint8_t* p1 = source.ScanLine(row1);
    const uint8_t* p2 = source.ScanLine(row2);
    uint8_t* dst = out.ScanLine(i);
    for (uint32_t j = 0; j < width; ++j, dst += 3) {
      const uint32_t fx = fxs[j];
      // MulDiv(fx, w, 65536) for non-negative operands; fx * w + 32768 stays below 2^32.
      const uint32_t w2 = (fx * wa + 32768) >> 16;
      const uint32_t w1 = wa - w2;
      const uint32_t w4 = (fx * wb + 32768) >> 16;
      const uint32_t w3 = wb - w4;
      const uint8_t* a1 = p1 + colA[j];
      const uint8_t* b1 = p1 + colB[j];
      const uint8_t* a2 = p2 + colA[j];
      const uint8_t* b2 = p2 + colB[j];
      for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<uint8_t>((a1[c] * w1 + b1[c] * w2 + a2[c] * w3 + b2[c] * w4) >> 16);
    }
  }
  target = std::move(out);
}
