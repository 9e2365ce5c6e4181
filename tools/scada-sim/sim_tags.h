#pragma once
// The simulator's tags: loaded from a tag file, looked up without letter case.
//
// Tag file (UTF-8): one tag per line, fields separated by blanks or tabs:
//   NAME VALUE [MIN MAX [WORK_LOW WORK_HIGH]]
// MIN and MAX default to 0 and 100, the working range to MIN..MAX. "#" starts a comment
// (to the end of the line); blank lines are skipped. Numbers use "." as decimal separator.
// Names may be Cyrillic; two names that differ only in letter case are one name twice.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct TSimTag {
  std::string Name;
  double Value, MinValue, MaxValue, WorkLow, WorkHigh;
};

class TSimTagStore {
 public:
  // Replaces the tags with those of the text. false: nothing changed, error says
  // "line N: ..." for the first malformed line.
  bool Parse(const std::string& text, std::string& error);
  bool LoadFile(const std::string& path, std::string& error);

  size_t Count() const { return tags_.size(); }
  const TSimTag& At(size_t index) const { return tags_[index]; }
  // Index of the tag, or -1.
  int Find(const std::string& name) const;
  bool SetValue(size_t index, double value);

  // Identifiers for writes: 2^32 + index + 1 (above 32 bits on purpose, never 0).
  static int64_t TagIDOf(size_t index) { return (int64_t{1} << 32) + int64_t(index) + 1; }
  // Index for a tag identifier, or -1.
  int IndexOfTagID(int64_t tagID) const;

 private:
  std::vector<TSimTag> tags_;
  std::unordered_map<std::string, int> byKey_;
};
