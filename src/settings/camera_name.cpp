/*
 * Decides whether a camera name can be one folder name, and builds archive paths and log text from
 * names. CameraRuns and CameraArchiveFolder both ask CameraNameProblem, so a camera that runs also
 * has a non-empty archive folder.
 */
#include "settings/camera_name.h"

#include <fmt/format.h>

namespace {

bool IsControl(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast and pass as
  // control codes.
  const auto code = static_cast<unsigned char>(c);
  return code < 32 || code == 127;
}

// UTF-8 continuation bytes do not begin a character.
bool BeginsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += BeginsCharacter(c) ? 1 : 0;
  return count;
}

}  // namespace

std::string CameraNameProblem(const std::string& name) {
  if (name.empty()) return "имя камеры пустое";
  if (name == "." || name == "..") return "имя камеры не может быть «.» или «..»";
  if (name.find_first_of("/\\") != std::string::npos)
    return "имя камеры не может содержать «/» и «\\»";
  for (char c : name)
    if (IsControl(c)) return "имя камеры не может содержать управляющие символы";
  if (CharacterCount(name) > kMaxCameraNameCharacters)
    return fmt::format("имя камеры длиннее {} символов", kMaxCameraNameCharacters);
  return {};
}

std::string PrintableCameraName(const std::string& name) {
  std::string out;
  size_t characters = 0;
  for (char c : name) {
    // Tested only where a character begins, so the cut cannot split one: the 100th character's
    // remaining bytes still go out, and the 101st stops the loop.
    if (BeginsCharacter(c) && ++characters > kMaxCameraNameCharacters) {
      out += "…";
      break;
    }
    if (IsControl(c))
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

bool CameraRuns(const THikVisionCAMSettings& camera) {
  return camera.enabled && CameraNameProblem(camera.name).empty();
}

std::string CameraArchiveFolder(const std::string& baseFolder, const std::string& name) {
  if (!CameraNameProblem(name).empty()) return {};
  return baseFolder + name + "/";
}
