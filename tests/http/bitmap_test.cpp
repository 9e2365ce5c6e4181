#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "http/bitmap24.h"

namespace {

// A 3 x 2 picture with distinct bytes everywhere (row 0 on top, B G R per pixel).
TBitmap24 Sample() {
  TBitmap24 b;
  b.SetSize(3, 2);
  for (size_t i = 0; i < b.Pixels.size(); ++i) b.Pixels[i] = static_cast<uint8_t>(10 + 13 * i);
  return b;
}

void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Header fields of a test file; the setters keep the case tables short.
struct TBmpLayout {
  uint32_t infoSize = 40;
  int32_t width = 3;
  int32_t height = 2;  // negative: top-down
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  uint32_t clrUsed = 0;
  std::string extra;  // masks and palette, between the headers and the pixels
  int64_t offBitsDelta = 0;

  TBmpLayout& Info(uint32_t v) {
    infoSize = v;
    return *this;
  }
  TBmpLayout& Size(int32_t w, int32_t h) {
    width = w;
    height = h;
    return *this;
  }
  TBmpLayout& Bits(uint16_t v) {
    bitCount = v;
    return *this;
  }
  TBmpLayout& Compression(uint32_t v) {
    compression = v;
    return *this;
  }
  TBmpLayout& Colours(uint32_t v) {
    clrUsed = v;
    return *this;
  }
  TBmpLayout& Extra(std::string v) {
    extra = std::move(v);
    return *this;
  }
  TBmpLayout& OffBitsDelta(int64_t v) {
    offBitsDelta = v;
    return *this;
  }
};

// Builds a file around already laid-out pixel rows.
std::string BuildBmp(const TBmpLayout& layout, const std::string& rows) {
  std::string info;
  if (layout.infoSize == 12) {
    Put32(info, 12);
    Put16(info, static_cast<uint32_t>(layout.width));
    Put16(info, static_cast<uint32_t>(layout.height));
    Put16(info, 1);
    Put16(info, layout.bitCount);
  } else {
    Put32(info, layout.infoSize);
    Put32(info, static_cast<uint32_t>(layout.width));
    Put32(info, static_cast<uint32_t>(layout.height));
    Put16(info, 1);
    Put16(info, layout.bitCount);
    Put32(info, layout.compression);
    Put32(info, static_cast<uint32_t>(rows.size()));
    Put32(info, 0);
    Put32(info, 0);
    Put32(info, layout.clrUsed);
    Put32(info, 0);
    info.resize(layout.infoSize, '\0');
  }
  const uint32_t off =
      static_cast<uint32_t>(14 + info.size() + layout.extra.size() + layout.offBitsDelta);
  std::string s = "BM";
  Put32(s, static_cast<uint32_t>(off + rows.size()));
  Put32(s, 0);
  Put32(s, off);
  return s + info + layout.extra + rows;
}

// Rows of the sample in file order, each pixel written by `pixel`, padded to 4 bytes.
template <class F>
std::string Rows(const TBitmap24& b, bool topDown, F pixel) {
  std::string out;
  for (int32_t i = 0; i < b.Height; ++i) {
    const int32_t y = topDown ? i : b.Height - 1 - i;
    std::string row;
    for (int32_t x = 0; x < b.Width; ++x) row += pixel(b.ScanLine(y) + 3 * x, x);
    while (row.size() % 4) row.push_back('\0');
    out += row;
  }
  return out;
}

std::string Bgr(const uint8_t* p, int) { return std::string(reinterpret_cast<const char*>(p), 3); }
std::string Bgrx(const uint8_t* p, int) { return Bgr(p, 0) + '\x7f'; }

bool Load(const std::string& file, TBitmap24& out) {
  return LoadBitmapFromMemory(reinterpret_cast<const uint8_t*>(file.data()), file.size(), out);
}

TEST(BitmapLoader, ReadsEveryLayoutIntoTheSamePicture) {
  const TBitmap24 want = Sample();
  std::string masks;
  Put32(masks, 0xFF0000);
  Put32(masks, 0xFF00);
  Put32(masks, 0xFF);
  // Palette pictures: the palette holds the sample's six colours, pixel x of row y is y*3+x.
  std::string palette;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) palette += Bgr(want.ScanLine(y) + 3 * x, 0) + '\0';
  std::string rows8;
  for (int y : {1, 0}) rows8 += std::string{char(y * 3), char(y * 3 + 1), char(y * 3 + 2), '\0'};
  std::string core = palette;  // 3-byte entries for the old header
  std::string corePalette;
  for (size_t i = 0; i < core.size(); i += 4) corePalette += core.substr(i, 3);
  corePalette.resize(256 * 3, '\0');

  struct TCase {
    const char* name;
    TBmpLayout layout;
    std::string rows;
  };
  const TCase cases[] = {
      {"24 bit bottom-up", TBmpLayout(), Rows(want, false, Bgr)},
      {"24 bit top-down", TBmpLayout().Size(3, -2), Rows(want, true, Bgr)},
      {"32 bit", TBmpLayout().Bits(32), Rows(want, false, Bgrx)},
      {"32 bit bit fields", TBmpLayout().Bits(32).Compression(3).Extra(masks),
       Rows(want, false, Bgrx)},
      {"8 bit palette", TBmpLayout().Bits(8).Colours(6).Extra(palette), rows8},
      {"V5 header", TBmpLayout().Info(124), Rows(want, false, Bgr)},
      {"gap before pixels", TBmpLayout().Extra("gap!"), Rows(want, false, Bgr)},
      {"old 12-byte header, 8 bit", TBmpLayout().Info(12).Bits(8).Extra(corePalette), rows8},
  };
  for (const TCase& c : cases) {
    TBitmap24 got;
    ASSERT_TRUE(Load(BuildBmp(c.layout, c.rows), got)) << c.name;
    EXPECT_EQ(got.Width, 3) << c.name;
    EXPECT_EQ(got.Height, 2) << c.name;
    EXPECT_EQ(got.Pixels, want.Pixels) << c.name;
  }
}

TEST(BitmapLoader, OneBitRowsAndIndexesPastThePalette) {
  // 10 x 1, 1 bit: palette black and white; bits 1011000011 -> W B W W B B B B W W.
  std::string palette = std::string("\0\0\0\0", 4) + std::string("\xff\xff\xff\0", 4);
  std::string rows = std::string{'\xb0', '\xc0', '\0', '\0'};
  TBitmap24 got;
  ASSERT_TRUE(Load(BuildBmp(TBmpLayout().Size(10, 1).Bits(1).Extra(palette), rows), got));
  const char* expect = "WBWWBBBBWW";
  for (int x = 0; x < 10; ++x)
    EXPECT_EQ(got.Pixels[3 * x], expect[x] == 'W' ? 255 : 0) << "pixel " << x;

  // 8 bit with two palette entries: index 5 reads as black.
  palette = std::string("\x10\x20\x30\0\x40\x50\x60\0", 8);
  rows = std::string{'\x01', '\x05', '\0', '\0'};
  ASSERT_TRUE(Load(BuildBmp(TBmpLayout().Size(2, 1).Bits(8).Colours(2).Extra(palette), rows), got));
  EXPECT_EQ(got.Pixels, (TPixelBuffer{0x40, 0x50, 0x60, 0, 0, 0}));
}

TEST(BitmapLoader, RejectsWhatItCannotReadSafely) {
  const std::string rows = Rows(Sample(), false, Bgr);
  std::string oddMasks;
  Put32(oddMasks, 0xFF);
  Put32(oddMasks, 0xFF00);
  Put32(oddMasks, 0xFF0000);
  struct TCase {
    const char* name;
    std::string file;
  };
  std::string good = BuildBmp(TBmpLayout(), rows);
  std::string notBm = good;
  notBm[0] = 'X';
  const TCase cases[] = {
      {"empty", ""},
      {"one pixel byte short", good.substr(0, good.size() - 4)},  // the last row needs 9 of 12
      {"header only", good.substr(0, 54)},
      {"not BM", notBm},
      {"width 0", BuildBmp(TBmpLayout().Size(0, 2), rows)},
      {"height 0", BuildBmp(TBmpLayout().Size(3, 0), rows)},
      {"negative width", BuildBmp(TBmpLayout().Size(-3, 2), rows)},
      {"too wide", BuildBmp(TBmpLayout().Size(kMaxBitmapSide + 1, 1), rows)},
      {"huge height, little data", BuildBmp(TBmpLayout().Size(3, 20000), rows)},
      {"run-length compressed", BuildBmp(TBmpLayout().Bits(8).Compression(1), rows)},
      {"16 bit", BuildBmp(TBmpLayout().Bits(16), rows)},
      {"bit fields in another order",
       BuildBmp(TBmpLayout().Bits(32).Compression(3).Extra(oddMasks), rows)},
      {"unknown header size", BuildBmp(TBmpLayout().Info(20), rows)},
      {"pixels inside the headers", BuildBmp(TBmpLayout().OffBitsDelta(-30), rows)},
      {"palette larger than 256", BuildBmp(TBmpLayout().Bits(8).Colours(300), rows)},
  };
  for (const TCase& c : cases) {
    TBitmap24 got;
    got.SetSize(1, 1);
    EXPECT_FALSE(Load(c.file, got)) << c.name;
    EXPECT_EQ(got.Width, 0) << c.name;
    EXPECT_TRUE(got.Pixels.empty()) << c.name;
  }
}

TEST(BitmapLoader, SavedFilesReadBackAndTellTheirSize) {
  const TBitmap24 want = Sample();
  const std::string file = SaveBitmapToMemory(want);
  EXPECT_EQ(file.size(), 54u + 2 * 12);  // rows of 9 bytes padded to 12
  TBitmap24 got;
  ASSERT_TRUE(Load(file, got));
  EXPECT_EQ(got.Pixels, want.Pixels);

  const auto* d = reinterpret_cast<const uint8_t*>(file.data());
  struct TCase {
    size_t available;
    size_t need;
  };
  // The pixels end after one padded row and the nine bytes of the last one.
  const size_t pixelsEnd = 54 + 12 + 9;
  const TCase cases[] = {{0, 2},   {1, 2},          {10, 18},
                         {20, 54}, {54, pixelsEnd}, {file.size(), pixelsEnd}};
  for (const TCase& c : cases)
    EXPECT_EQ(BitmapFileSizeNeeded(d, c.available), c.need) << c.available << " bytes";
  const uint8_t junk[] = {'G', 'I', 'F', '8'};
  EXPECT_EQ(BitmapFileSizeNeeded(junk, sizeof(junk)), std::numeric_limits<size_t>::max());
}

TEST(MulDiv, RoundsHalvesAwayFromZero) {
  struct TCase {
    int32_t a, b, c, want;
  };
  const TCase cases[] = {
      {5, 1, 2, 3},
      {-5, 1, 2, -3},
      {7, 1, -2, -4},
      {-7, 1, -2, 4},
      {1, 1, 3, 0},
      {2, 1, 3, 1},
      {703, 65536, 640, 71987},
      {575, 65536, 480, 78507},
      {1, 1, 0, -1},
      {65536, 65536, 1, -1},
      {-65536, 32768, 1, std::numeric_limits<int32_t>::min()},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(pvs::http::MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(ScaleBitmapSmooth, StepsOfTheCommonCameraSize) {
  int32_t xstep = 0, ystep = 0;
  ScaleBitmapSteps(704, 576, 640, 480, xstep, ystep);
  EXPECT_EQ(xstep, 71987);  // 703 * 65536 / 640 = 71987.2
  EXPECT_EQ(ystep, 78507);  // 575 * 65536 / 480 = 78506.67, rounded up
}

TEST(ScaleBitmapSmooth, FirstPixelOfTheCommonCameraSizeBlendsTheTopLeftSquare) {
  TBitmap24 s;
  s.SetSize(704, 576);
  std::fill(s.Pixels.begin(), s.Pixels.end(), 255);
  // Blue channel only; green and red stay 255 everywhere.
  s.ScanLine(0)[0] = 200;
  s.ScanLine(0)[3] = 100;
  s.ScanLine(1)[0] = 50;
  s.ScanLine(1)[3] = 0;
  TBitmap24 t;
  ScaleBitmapSmooth(640, 480, s, t);
  ASSERT_EQ(t.Width, 640);
  ASSERT_EQ(t.Height, 480);
  // x = 71987: column 1 - 1 = 0, fx = 6451; y = 78507: row 0, fy = 12971, wa = 52565,
  // wb = 12972. w2 = MulDiv(6451, 52565, 65536) = 5174, w1 = 47391,
  // w4 = MulDiv(6451, 12972, 65536) = 1277, w3 = 11695.
  // (200*47391 + 100*5174 + 50*11695 + 0*1277) >> 16 = 10580350 >> 16 = 161.
  EXPECT_EQ(t.ScanLine(0)[0], 161);
  // Weights add up to 65537: a flat 255 stays 255, never wraps.
  EXPECT_EQ(t.ScanLine(0)[1], 255);
  EXPECT_EQ(t.ScanLine(479)[3 * 639 + 2], 255);
}

TEST(ScaleBitmapSmooth, FourByFourToTwoByTwoByHand) {
  // Grey source (all three bytes equal).
  const int v[4][4] = {
      {10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 255}};
  TBitmap24 s;
  s.SetSize(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) std::memset(s.ScanLine(y) + 3 * x, v[y][x], 3);
  TBitmap24 t;
  ScaleBitmapSmooth(2, 2, s, t);
  // xstep = ystep = MulDiv(3, 65536, 2) = 98304.
  // Row 0: y = 98304, r = 1 -> rows 0 and 1, fy = 32768, wa = 32768, wb = 32769.
  //   (0,0): x = 98304 -> col 0, fx = 32768: w1 = w2 = 16384, w4 = 16385 (16384.5), w3 = 16384:
  //          (10+20+50)*16384 + 60*16385 = 2293820 >> 16 = 35
  //   (0,1): x = 196608 -> c = 3, col 2, fx = 0: 30*32768 + 70*32769 = 3276870 >> 16 = 50
  // Row 1: y = 196608, r = 3 = height-1 -> rows 2 and 3, fy = 0, wa = 65536, wb = 1.
  //   (1,0): w1 = w2 = 32768, w4 = MulDiv(32768, 1, 65536) = 1 (0.5), w3 = 0:
  //          (90+100)*32768 + 140 = 6226060 >> 16 = 95
  //   (1,1): 110*65536 + 150 >> 16 = 110
  const int want[2][2] = {{35, 50}, {95, 110}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(t.ScanLine(y)[3 * x + c], want[y][x]) << y << "," << x;
}

TEST(ScaleBitmapSmooth, CopiesWhenNoSizeOrTheSameSizeIsAsked) {
  const TBitmap24 s = Sample();
  struct TCase {
    uint16_t w, h;
  };
  for (const TCase& c : {TCase{0, 0}, TCase{0, 480}, TCase{640, 0}, TCase{3, 2}}) {
    TBitmap24 t;
    ScaleBitmapSmooth(c.w, c.h, s, t);
    EXPECT_EQ(t.Width, 3) << c.w << "x" << c.h;
    EXPECT_EQ(t.Height, 2) << c.w << "x" << c.h;
    EXPECT_EQ(t.Pixels, s.Pixels) << c.w << "x" << c.h;
  }
}

TEST(ScaleBitmapSmooth, SingleRowOrColumnSourcesStayInside) {
  // A one-pixel-wide or one-pixel-high source has no second column or row to blend with;
  // every target pixel is a blend of that line alone.
  struct TCase {
    int32_t sw, sh;
    uint16_t w, h;
  };
  for (const TCase& c : {TCase{1, 1, 4, 3}, TCase{1, 5, 3, 2}, TCase{5, 1, 2, 3}}) {
    TBitmap24 s;
    s.SetSize(c.sw, c.sh);
    std::fill(s.Pixels.begin(), s.Pixels.end(), 77);
    TBitmap24 t;
    ScaleBitmapSmooth(c.w, c.h, s, t);
    ASSERT_EQ(t.Pixels.size(), static_cast<size_t>(c.w) * c.h * 3);
    for (uint8_t p : t.Pixels) ASSERT_EQ(p, 77) << c.sw << "x" << c.sh;
  }
}

TEST(ScaleBitmapSmooth, FastFormMatchesThePlainFormByteForByte) {
  // Random pictures through both forms: shrinking, enlarging, one-pixel lines, odd widths
  // (rows not a multiple of four bytes), bottom-up views as files give them, and one size
  // scaled twice in a row so the kept per-size tables are reused.
  struct TCase {
    int32_t sw, sh;
    uint16_t w, h;
  };
  const TCase cases[] = {
      {704, 576, 640, 480}, {704, 576, 640, 480}, {704, 576, 1280, 960}, {1920, 1080, 640, 480},
      {2, 2, 1, 1},         {2, 2, 7, 5},         {1, 1, 4, 3},          {1, 7, 5, 2},
      {9, 1, 4, 3},         {3, 2, 1, 1},         {5, 3, 640, 1},        {333, 3, 2, 333},
      {17, 13, 16, 12},     {17, 13, 18, 14},     {640, 480, 704, 576},  {101, 99, 1, 50},
  };
  std::mt19937 random(12345);
  for (const TCase& c : cases) {
    TBitmap24 s;
    s.SetSize(c.sw, c.sh);
    for (auto& p : s.Pixels) p = static_cast<uint8_t>(random());
    const std::string file = SaveBitmapToMemory(s);
    TBitmapView fileView;
    ASSERT_TRUE(ViewBitmapInMemory(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                   fileView));
    for (const TBitmapView& view : {ViewOf(s), fileView}) {
      TBitmap24 plain, fast;
      ScaleBitmapSmoothPlain(c.w, c.h, view, plain);
      ScaleBitmapSmooth(c.w, c.h, view, fast);
      ASSERT_EQ(plain.Width, c.w);
      ASSERT_EQ(plain.Height, c.h);
      ASSERT_EQ(fast.Width, c.w);
      ASSERT_EQ(fast.Height, c.h);
      ASSERT_TRUE(fast.Pixels == plain.Pixels)
          << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h
          << (view.Stride < 0 ? " (bottom-up view)" : "");
    }
  }
}

}  // namespace
