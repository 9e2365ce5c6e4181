#pragma once
// Read-only INI file: [section] headers, key=value lines, ';' or '#' comments. Section and
// key names are compared without regard to ASCII case; the first occurrence wins; values
// are trimmed and one pair of surrounding quotes is removed. The file may be UTF-8 (with or
// without BOM) or Windows-1251; values come back as UTF-8. A missing file reads as empty.

#include <cstdint>
#include <map>
#include <string>

class TIniFile {
 public:
  explicit TIniFile(const std::string& path);

  bool Exists() const { return exists_; }
  // The value, or defaultValue when the section or key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // A decimal integer (optional sign) that fits 32 bits, or defaultValue.
  int32_t ReadInteger(const std::string& section, const std::string& key,
                      int32_t defaultValue) const;

 private:
  bool exists_ = false;
  std::map<std::string, std::string> values_;  // "section\nkey" (lower case) -> value
};
