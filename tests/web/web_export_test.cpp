// Where an export of a span cuts the camera's files: whole groups of pictures around the span.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "web/web_export.h"

namespace {

struct TCutCase {
  const char* Name;
  // Pictures in decode order: "K" key frame or "P" other, then the presentation time in ms.
  const char* Pictures;
  int64_t From, To;
  const char* Kept;  // presentation times of the pictures kept, in order
  size_t Taken;      // pictures taken before the cut said it was over (all of them: none)
};

TEST(ExportCut, WholeGroupsAroundTheSpan) {
  const TCutCase cases[] = {
      {"starts at the key frame before, ends before the first one at or after the end",
       "K0 P40 K100 P140 K200 P240 K300 P340", 120, 210, "100 140 200 240", 6},
      {"a start on a key frame begins there; an end on one leaves it out",
       "K0 P40 K100 P140 K200 P240", 100, 200, "100 140", 4},
      {"pictures before the file's first key frame cannot be decoded", "P0 P40 K80 P120", 0, 1000,
       "80 120", 4},
      {"a span inside the last group: the file's end releases it", "K0 P40 K100 P140", 150, 1000,
       "100 140", 4},
      {"a span inside one group: that group alone", "K0 P40 P80 K100 P140", 50, 70, "0 40 80", 3},
      {"pictures shown out of order go with their group", "K0 P120 P40 P80 K160 P280 P200", 130,
       170, "0 120 40 80 160 280 200", 7},
      {"a span that ends before the file's first key frame takes nothing", "P0 K100 P140", 0, 50,
       "", 1},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyFrameCut<int64_t> cut(c.From, c.To);
    std::vector<int64_t> kept;
    std::istringstream in(c.Pictures);
    std::string word;
    size_t taken = 0;
    bool over = false;
    while (in >> word) {
      const int64_t t = std::stoll(word.substr(1));
      if (!cut.Take(t, t, word[0] == 'K', kept)) {
        over = true;
        break;
      }
      ++taken;
    }
    if (!over) cut.Finish(kept);
    std::string keptText;
    for (const int64_t t : kept) keptText += (keptText.empty() ? "" : " ") + std::to_string(t);
    EXPECT_EQ(keptText, c.Kept);
    EXPECT_EQ(taken, c.Taken);
    std::vector<int64_t> after;
    EXPECT_FALSE(cut.Take(1000000, 1000000, true, after)) << "a cut that is over took more";
    EXPECT_TRUE(after.empty());
  }
}

// The first file is entered at the span's start, later ones from their beginning; every one
// is cut at the span's end in its own time, so a file still growing is not read beyond it.
TEST(ExportCut, PiecesInTheFilesOwnTime) {
  const int64_t from = 1'000'000, to = 1'200'000;
  std::vector<TWebSpan> spans(3);
  spans[0] = {"a.mp4", from, from + 50'000, 30'000, false};
  spans[1] = {"b.mp4", from + 60'000, from + 120'000, 0, false};
  spans[2] = {"c.mp4", from + 150'000, to, 0, true};
  const std::vector<TExportPiece> pieces = PlanExport(spans, from, to);
  ASSERT_EQ(pieces.size(), 3u);
  const struct {
    const char* File;
    int64_t FileStart, From, To;
  } expected[] = {{"a.mp4", from - 30'000, 30'000, 230'000},
                  {"b.mp4", from + 60'000, 0, 140'000},
                  {"c.mp4", from + 150'000, 0, 50'000}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].File);
    EXPECT_EQ(pieces[i].FileName, expected[i].File);
    EXPECT_EQ(pieces[i].FileStartMs, expected[i].FileStart);
    EXPECT_EQ(pieces[i].FromMs, expected[i].From);
    EXPECT_EQ(pieces[i].ToMs, expected[i].To);
  }
}

TEST(ExportCut, FileNameIsSafe) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-18 14:32:00 UTC and ten minutes later.
  const int64_t from = 1797604320000, to = from + 600000;
  EXPECT_EQ(ExportFileName("Boiler 1", from, to),
            "Boiler_1_2026-12-18_14-32-00_2026-12-18_14-42-00.mp4");
  EXPECT_EQ(ExportFileName("../\"x\";\r\n", from, to),
            "____x_____2026-12-18_14-32-00_2026-12-18_14-42-00.mp4");
  EXPECT_EQ(
      ExportFileName("Котёл", from, to)
          .find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
      std::string::npos);
}

}  // namespace
