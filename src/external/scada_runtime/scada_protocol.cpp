/*
 * Reads the text lines that the runtime sends and turns them into numbers, records and result
 * codes. ParseScadaLine sorts a line into a close event, an answer or unreadable text. The Rest of
 * an answer goes to ScadaAnswerResult first and, when that gives QEB_OK, to the parser that fits
 * the request. The parsers share SplitFields and the two number readers, and nothing is kept
 * between calls.
 */
#include "external/scada_runtime/scada_protocol.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "settings/text_codec.h"

std::string ScadaFoldName(std::string_view utf8) { return AnsiUpperCase(std::string(utf8)); }

// The fields are views into line, so its buffer must outlive them. Runs of separators count as
// one, so no field is ever empty.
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
  // Refuses a lone "+" and also "+-5", which from_chars would read as -5 once the plus is skipped.
  if (first == last || *first == '+' || (*first == '-' && first != field.data())) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", and stops quietly at the x of "1.5x"; both are refused
  // here.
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

TScadaLine ParseScadaLine(std::string_view line) {
  TScadaLine result;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = SplitFields(line);
  if (f.size() == 3 && f[0] == "*" && f[1] == "CLOSE") {
    int64_t wParam;
    if (ParseScadaInt(f[2], wParam) && wParam >= 0) {
      result.Kind = TScadaLine::CloseEvent;
      result.WParam = static_cast<uint64_t>(wParam);
    }
    return result;
  }
  int64_t id;
  if (f.empty() || !ParseScadaInt(f[0], id)) return result;
  result.Kind = TScadaLine::Answer;
  result.ID = static_cast<uint64_t>(id);
  // f[0] points into line, so the difference is the offset just past the ID: "7 OK 3" leaves " OK
  // 3", whose leading blank SplitFields drops.
  result.Rest = line.substr(static_cast<size_t>(f[0].data() + f[0].size() - line.data()));
  return result;
}

int ScadaAnswerResult(std::string_view answer) {
  auto f = SplitFields(answer);
  if (!f.empty() && f[0] == "OK") return QEB_OK;
  int64_t code;
  // "ERR 0" must not pass for success, so a code that isn't negative becomes QEB_ERR_PROTOCOL.
  if (f.size() >= 2 && f[0] == "ERR" && ParseScadaInt(f[1], code) && code < 0 && code > INT32_MIN)
    return static_cast<int>(code);
  return QEB_ERR_PROTOCOL;
}

int ParseHelloAnswer(std::string_view answer, int32_t& connection) {
  auto f = SplitFields(answer);
  int64_t c;
  // Connect returns this number as its result, where a negative one would mean failure.
  if (f.size() != 2 || f[0] != "OK" || !ParseScadaInt(f[1], c) || c < 0 || c > INT32_MAX)
    return QEB_ERR_PROTOCOL;
  connection = static_cast<int32_t>(c);
  return QEB_OK;
}

int ParseInfoAnswer(std::string_view answer, TTagInfoRecord& record) {
  auto f = SplitFields(answer);
  int64_t id, index;
  double v[5];
  if (f.size() != 9 || f[0] != "OK" || !ParseScadaInt(f[1], id) || !ParseScadaInt(f[2], index) ||
      index < 0 || index > INT32_MAX || f[8].size() > kMaxTagNameBytes)
    return QEB_ERR_PROTOCOL;
  // Fields 3 to 7 go to v first, so a bad last number can't leave the record half filled.
  for (int i = 0; i < 5; ++i)
    if (!ParseScadaValue(f[3 + i], v[i])) return QEB_ERR_PROTOCOL;
  record.TagID = id;
  // Zeroing supplies the NUL and clears the rest of a longer earlier name.
  std::memset(record.Name, 0, sizeof record.Name);
  std::memcpy(record.Name, f[8].data(), f[8].size());
  record.Value = v[0];
  record.MinValue = v[1];
  record.MaxValue = v[2];
  record.WorkLow = v[3];
  record.WorkHigh = v[4];
  record.GlobalIndex = static_cast<int32_t>(index);
  return QEB_OK;
}

int ParseValueAnswer(std::string_view answer, double& value) {
  auto f = SplitFields(answer);
  double v;
  if (f.size() != 2 || f[0] != "OK" || !ParseScadaValue(f[1], v)) return QEB_ERR_PROTOCOL;
  value = v;
  return QEB_OK;
}

int ParseListAnswer(std::string_view answer, std::vector<std::string>& names) {
  auto f = SplitFields(answer);
  int64_t count;
  // "OK 2 A 1 B 5" has six fields, and (6 - 2) / 2 matches the count 2. Halving the field count,
  // not doubling count, avoids overflow on a huge count.
  if (f.size() < 2 || f[0] != "OK" || !ParseScadaInt(f[1], count) || count < 0 ||
      static_cast<uint64_t>(count) != (f.size() - 2) / 2 || f.size() % 2 != 0)
    return QEB_ERR_PROTOCOL;
  names.clear();
  // Copies the names, as the views end with answer; the values between them are skipped unread.
  for (int64_t i = 0; i < count; ++i) names.emplace_back(f[2 + 2 * i]);
  return QEB_OK;
}
