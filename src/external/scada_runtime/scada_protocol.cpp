#include "external/scada_runtime/scada_protocol.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "settings/text_codec.h"

std::string ScadaFoldName(std::string_view utf8) { return AnsiUpperCase(std::string(utf8)); }

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string FormatScadaValue(double value) { return fmt::format("{}", value); }

bool ParseScadaValue(std::string_view field, double& value) {
  if (field.empty()) return false;
  const char* first = field.data();
  const char* last = first + field.size();
  if (*first == '+') ++first;  // from_chars rejects a leading plus
  if (first == last || *first == '+' || (*first == '-' && first != field.data())) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool ParseScadaInt(std::string_view field, int64_t& value) {
  if (field.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || ptr != field.data() + field.size()) return false;
  value = v;
  return true;
}
