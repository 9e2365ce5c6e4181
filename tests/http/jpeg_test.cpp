/*
 * Encodes small in-memory bitmaps with EncodeJpeg and reads the result back in two ways:
 * ReadJpegInfo looks at the frame header alone, while DecodeRgb runs libjpeg to recover the
 * pixels. Input is written in blue, green, red order and decoded as red, green, blue, so the
 * comparisons cross the two orders. Refused input must show up as a false return with the output
 * string left alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
// jpeglib.h needs stdio.h first.
#include <jpeglib.h>

#include "http/jpeg_writer.h"
#include "jpeg_test_util.h"

namespace {

TBitmap24 Flat(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  TBitmap24 bmp;
  bmp.SetSize(w, h);
  for (size_t i = 0; i < bmp.Pixels.size(); i += 3) {
    bmp.Pixels[i] = b;
    bmp.Pixels[i + 1] = g;
    bmp.Pixels[i + 2] = r;
  }
  return bmp;
}

// Decodes to RGB with libjpeg; the data is known to be valid here.
std::vector<uint8_t> DecodeRgb(const std::string& data, int& w, int& h) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be set before jpeg_create_decompress, which may already report
  // through it; the standard one exits the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // Has to follow jpeg_read_header, which fills in the default output space, and precede
  // jpeg_start_decompress, which acts on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  w = static_cast<int>(cinfo.output_width);
  h = static_cast<int>(cinfo.output_height);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

TEST(JpegWriter, BaselineColourPictureWithTheSourceColours) {
  struct TCase {
    uint8_t b, g, r;
  };
  // Pure colours catch a swapped channel order.
  for (const TCase& c :
       {TCase{255, 0, 0}, TCase{0, 255, 0}, TCase{0, 0, 255}, TCase{40, 120, 200}}) {
    std::string jpeg;
    ASSERT_TRUE(EncodeJpeg(Flat(33, 17, c.b, c.g, c.r), kSnapshotJpegQuality, jpeg, nullptr));
    const TJpegInfo info = ReadJpegInfo(jpeg);
    ASSERT_TRUE(info.Valid);
    EXPECT_TRUE(info.Baseline);
    EXPECT_EQ(info.Components, 3);
    EXPECT_EQ(info.Width, 33);
    EXPECT_EQ(info.Height, 17);
    int w = 0, h = 0;
    const std::vector<uint8_t> rgb = DecodeRgb(jpeg, w, h);
    ASSERT_EQ(w * h, 33 * 17);
    // Row 8, column 16 is the centre of the 33 by 17 picture: (8 * 33 + 16) * 3 = 840, the offset
    // of its red byte.
    const int mid = (8 * w + 16) * 3;
    EXPECT_NEAR(rgb[mid], c.r, 4);
    EXPECT_NEAR(rgb[mid + 1], c.g, 4);
    EXPECT_NEAR(rgb[mid + 2], c.b, 4);
  }
}

TEST(JpegWriter, QualityNinetyIsUsed) {
  // A noisy picture: a lower quality would give a clearly smaller file.
  TBitmap24 noise;
  noise.SetSize(64, 64);
  uint32_t seed = 12345;
  for (auto& p : noise.Pixels) {
    // The fixed seed gives the same picture on every run, so the size comparison below cannot
    // vary.
    seed = seed * 1103515245 + 12345;
    p = static_cast<uint8_t>(seed >> 24);
  }
  std::string q90, q75;
  ASSERT_TRUE(EncodeJpeg(noise, kSnapshotJpegQuality, q90, nullptr));
  ASSERT_TRUE(EncodeJpeg(noise, 75, q75, nullptr));
  EXPECT_EQ(kSnapshotJpegQuality, 90);
  EXPECT_GT(q90.size(), q75.size() * 5 / 4);
}

TEST(JpegWriter, FailuresComeBackAsValues) {
  std::string out = "kept";
  std::string error;
  // libjpeg refuses sides above 65500; its error must not end the process.
  EXPECT_FALSE(EncodeJpeg(Flat(70000, 1, 1, 2, 3), 90, out, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(EncodeJpeg(TBitmap24{}, 90, out, &error));
  EXPECT_EQ(out, "kept");
}

}  // namespace
