/*
 * Turns tag file text into an indexed list of tags and looks them up by name or numeric
 * identifier. LoadFile hands a file's bytes to Parse, which fills local containers and swaps them
 * in at the end. A tag's index is its position in tags_; byKey_ maps the folded name to that
 * index, so both must change together.
 */
#include "sim_tags.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "external/scada_runtime/scada_protocol.h"
#include "settings/text_codec.h"

bool TSimTagStore::Parse(const std::string& text, std::string& error) {
  std::vector<TSimTag> tags;
  std::unordered_map<std::string, int> byKey;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, so rest would never
    // shrink and the loop never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](const std::string& why) {
      error = fmt::format("line {}: {}", lineNo, why);
      return false;
    };
    auto f = SplitFields(line);
    if (f.empty()) continue;
    if (f.size() != 2 && f.size() != 4 && f.size() != 6)
      return fail(fmt::format("expected NAME VALUE [MIN MAX [WORK_LOW WORK_HIGH]], found {} fields",
                              f.size()));
    std::string name(f[0]);
    if (!IsValidUtf8(name)) return fail("the name is not UTF-8 text");
    if (name.size() > kMaxTagNameBytes)
      return fail(fmt::format("the name is longer than {} bytes", kMaxTagNameBytes));
    // Unsigned, because the bytes of Cyrillic letters could be negative as plain char and count as
    // below 0x20.
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7F) return fail("the name holds a control character");
    double v[5] = {0, 0, 100, 0, 0};
    static const char* const kWhat[] = {"VALUE", "MIN", "MAX", "WORK_LOW", "WORK_HIGH"};
    for (size_t i = 1; i < f.size(); ++i)
      if (!ParseScadaValue(f[i], v[i - 1]))
        return fail(fmt::format("{} is not a number: \"{}\"", kWhat[i - 1], f[i]));
    // "T 5 10 20" leaves v as 5, 10, 20, 10, 20.
    if (f.size() < 6) {
      v[3] = v[1];
      v[4] = v[2];
    }
    if (v[1] > v[2]) return fail("MIN is above MAX");
    if (v[3] > v[4]) return fail("WORK_LOW is above WORK_HIGH");
    std::string key = ScadaFoldName(name);
    if (auto it = byKey.find(key); it != byKey.end())
      return fail(fmt::format("tag {} is already defined as {}", name, tags[it->second].Name));
    byKey.emplace(std::move(key), static_cast<int>(tags.size()));
    tags.push_back({std::move(name), v[0], v[1], v[2], v[3], v[4]});
  }
  // Reached only when every line passed, so a failed reload keeps the old tags.
  tags_ = std::move(tags);
  byKey_ = std::move(byKey);
  return true;
}

bool TSimTagStore::LoadFile(const std::string& path, std::string& error) {
  // Binary mode keeps the bytes as they are; Parse strips "\r" itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot open the tag file {}", path);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!Parse(text.str(), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

int TSimTagStore::Find(const std::string& name) const {
  auto it = byKey_.find(ScadaFoldName(name));
  return it == byKey_.end() ? -1 : it->second;
}

// Stores the value as given, without clamping it to MinValue..MaxValue.
bool TSimTagStore::SetValue(size_t index, double value) {
  if (index >= tags_.size()) return false;
  tags_[index].Value = value;
  return true;
}

int TSimTagStore::IndexOfTagID(int64_t tagID) const {
  // 2^32 + 3 gives index 2; 2^32 gives -1 and is rejected.
  int64_t i = tagID - TagIDOf(0);
  if (i < 0 || i >= static_cast<int64_t>(tags_.size())) return -1;
  return static_cast<int>(i);
}
