/*
 * Reads the whole file once, in the constructor, into a map; later lookups work from memory.
 * Loader and readers both build their keys with MapKey, which is what makes names match regardless
 * of ASCII case and outer blanks.
 */
#include "settings/ini_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/text_codec.h"
#include "settings/xml_data.h"

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

std::string MapKey(const std::string& section, const std::string& key) {
  // Lines are split at '\n', so no name from the file can hold one, and the pairs "a"+"bc" and
  // "ab"+"c" stay distinct.
  return LowerAscii(XmlTrim(section)) + '\n' + LowerAscii(XmlTrim(key));
}

}  // namespace

TIniFile::TIniFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  exists_ = true;
  // Left in place, the BOM would hide a '[' at the start of the first line.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!IsValidUtf8(text)) text = Cp1251ToUtf8(text);

  std::string section;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = XmlTrim(line);  // also drops the CR of CR LF files
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      // A header without ']' takes the rest of the line: "[Main" opens section "Main".
      section = end == std::string::npos ? line.substr(1) : line.substr(1, end - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = XmlTrim(line.substr(eq + 1));
    // The size test keeps a single quote character from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values_.emplace(MapKey(section, line.substr(0, eq)), value);  // first one wins
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const auto it = values_.find(MapKey(section, key));
  return it == values_.end() ? defaultValue : it->second;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t defaultValue) const {
  const auto it = values_.find(MapKey(section, key));
  int32_t value = defaultValue;
  // Returns defaultValue itself, whatever a failed conversion left in value.
  if (it == values_.end() || !TryTextToInt32(it->second, value)) return defaultValue;
  return value;
}
