/*
 * Fixes the rule that a camera's name must be exactly one folder name, because its archive path is
 * built from it. CameraNameProblem returns the reason for a refusal or an empty text; a refused
 * name gets no archive folder and its camera does not run. The printable form lets such a name
 * still appear in messages on one line.
 */
#include "settings/camera_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts pieces, not bytes: 101 times "ж" is 202 bytes but 101 characters.
std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct TNameCase {
  std::string Name;
  std::string Problem;  // "" = accepted
};

TEST(CameraName, RefusesWhatIsNotExactlyOneFolderName) {
  const std::string separators = "имя камеры не может содержать «/» и «\\»";
  const std::string dots = "имя камеры не может быть «.» или «..»";
  const std::string control = "имя камеры не может содержать управляющие символы";
  const std::string tooLong = "имя камеры длиннее 100 символов";
  const TNameCase cases[] = {
      {"Cam1", ""},
      {"Камера у ворот", ""},
      {"...", ""},
      {".hidden", ""},
      {"a..b", ""},
      {"Cam:1 *?\"<>|", ""},
      {Repeat("a", 100), ""},
      // 100 characters of two bytes each: the limit counts characters.
      {Repeat("ж", 100), ""},
      {"", "имя камеры пустое"},
      {".", dots},
      {"..", dots},
      {"../x", separators},
      {"../../x", separators},
      {"a/b", separators},
      {"/abs", separators},
      {"x/", separators},
      {"..\\x", separators},
      {"a\\b", separators},
      {std::string("a\0b", 3), control},
      {"a\tb", control},
      {"a\nb", control},
      {"a\rb", control},
      {"a\x1fz", control},
      {"a\x7fz", control},
      {Repeat("a", 101), tooLong},
      {Repeat("ж", 101), tooLong},
  };
  for (const TNameCase& c : cases) EXPECT_EQ(CameraNameProblem(c.Name), c.Problem) << c.Name;
}

TEST(CameraName, PrintableFormKeepsOneLineAndTheLimit) {
  EXPECT_EQ(PrintableCameraName("Камера 1"), "Камера 1");
  // The backslash is doubled, so a name that really contains the text \x0A cannot be mistaken for
  // an escaped line break.
  EXPECT_EQ(PrintableCameraName("a\nb\x7fz\\d"), "a\\x0Ab\\x7Fz\\\\d");
  EXPECT_EQ(PrintableCameraName(Repeat("ж", 100)), Repeat("ж", 100));
  // The ellipsis comes on top of the 100 characters kept.
  EXPECT_EQ(PrintableCameraName(Repeat("ж", 101)), Repeat("ж", 100) + "…");
}

TEST(CameraName, ARefusedNameHasNoArchiveFolderAndDoesNotRun) {
  EXPECT_EQ(CameraArchiveFolder("/data/VideoData/", "Cam1"), "/data/VideoData/Cam1/");
  for (const char* name : {"..", "../x", "a/b", ""})
    EXPECT_EQ(CameraArchiveFolder("/data/VideoData/", name), "") << name;

  THikVisionCAMSettings camera;
  camera.name = "Cam1";
  EXPECT_TRUE(CameraRuns(camera));
  // The name is still valid here, so the flag alone stops the camera.
  camera.enabled = false;
  EXPECT_FALSE(CameraRuns(camera));
  camera.enabled = true;
  camera.name = "..";
  EXPECT_FALSE(CameraRuns(camera));
}

}  // namespace
