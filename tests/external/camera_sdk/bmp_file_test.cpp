/*
 * Checks the 24-bit bitmap encoder byte by byte and the file writer against a temporary directory.
 * The encoder takes rows from the top down, with a stride that may exceed the pixels, and answers
 * an inconsistent frame with an empty vector.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "external/camera_sdk/bmp_file.h"

namespace fs = std::filesystem;

namespace {

// Reads n little-endian bytes, at most 4. Widening before the shift keeps the top byte out of a
// sign bit.
uint32_t LE(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

TEST(Bmp24, HeaderPaddingAndBottomUpRows) {
  struct Case {
    int w, h, stride;
  };
  for (Case c : {Case{1, 1, 3}, Case{3, 2, 12}, Case{5, 3, 16}, Case{704, 576, 704 * 3}}) {
    std::vector<uint8_t> px(static_cast<size_t>(c.stride) * c.h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 31 + 7);
    auto bmp = EncodeBmp24({c.w, c.h, c.stride, px.data()});
    // Rows in the file are padded to a multiple of 4: a width of 5 gives 15 bytes, (15 + 3) / 4 *
    // 4 = 16.
    const size_t row = (static_cast<size_t>(c.w) * 3 + 3) / 4 * 4;
    ASSERT_EQ(bmp.size(), 54 + row * c.h) << c.w;
    EXPECT_EQ(LE(bmp, 2, 4), bmp.size());
    EXPECT_EQ(LE(bmp, 10, 4), 54u);
    EXPECT_EQ(LE(bmp, 18, 4), static_cast<uint32_t>(c.w));
    EXPECT_EQ(LE(bmp, 22, 4), static_cast<uint32_t>(c.h));
    EXPECT_EQ(LE(bmp, 28, 2), 24u);
    EXPECT_EQ(LE(bmp, 30, 4), 0u);  // uncompressed
    for (int y = 0; y < c.h; ++y) {
      // The file stores the bottom row first, so picture row 0 is the last one in it.
      const uint8_t* file = bmp.data() + 54 + row * (c.h - 1 - y);
      ASSERT_EQ(std::memcmp(file, px.data() + static_cast<size_t>(y) * c.stride, c.w * 3), 0)
          << c.w << "x" << c.h << " row " << y;
      for (size_t pad = c.w * 3; pad < row; ++pad) EXPECT_EQ(file[pad], 0);
    }
  }
}

TEST(Bmp24, RejectsInconsistentFrames) {
  uint8_t px[12] = {};
  EXPECT_TRUE(EncodeBmp24({0, 2, 0, px}).empty());
  EXPECT_TRUE(EncodeBmp24({2, 2, 5, px}).empty());  // stride shorter than a row
  EXPECT_TRUE(EncodeBmp24({2, 2, 6, nullptr}).empty());
}

TEST(Bmp24, AtomicWriteReplacesWholeOrLeavesNothing) {
  fs::path dir = fs::temp_directory_path() / ("pvs_bmp_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "a.bmp";
  std::ofstream(file) << "old";
  ASSERT_TRUE(WriteFileAtomically(file, {1, 2, 3, 4}));
  EXPECT_EQ(fs::file_size(file), 4u);
  // A single entry means that no temporary file stayed behind; the count after the failed write
  // below shows the same.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(WriteFileAtomically((dir / "missing" / "b.bmp").string(), {1}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
