#pragma once
// A camera's alarm description: one of six event kinds with its tag(s) and bounds. It is
// stored as one "eventinfo" element (the camera's conditions setting) and turned into a
// condition text for the decoder. Each holder owns its own instance; not shared.

#include <cstdint>
#include <string>
#include <string_view>

enum TEventType : uint8_t {
  etChanged = 0,         // DataStr: tag names, each followed by ";"
  etBecomeLower = 1,     // DataStr: one tag name; LowRange or the working-range minimum
  etBecomeHierThan = 2,  // DataStr: one tag name; HiRange or the working-range maximum
  etInRange = 3,         // DataStr: one tag name; both bounds
  etOutOfRange = 4,      // DataStr: one tag name; both bounds
  etUserDefine = 5,      // DataStr: a condition text, line breaks stored as character 7
};

class TEventInfoClass {
 public:
  TEventInfoClass() { Clear(); }
  virtual ~TEventInfoClass() = default;

  // An empty user-defined description.
  virtual void Clear();
  void Assign(const TEventInfoClass& source);

  // Empty when the tag names are known to the SCADA project, else the text to show.
  // Asks the runtime's variable library (JxGetTagInfoByName).
  std::string Validate() const;
  // The condition text for the decoder; numbers always with ".". Never fails.
  std::string GetConditionText() const;
  // The one-line eventinfo element; bounds with the regional decimal separator.
  std::string SaveToString() const;
  // Clears, then reads an eventinfo element; false (and cleared) when text is empty or
  // not such an element. Damaged numbers read as 0; never throws.
  bool LoadFromString(std::string_view text);

  // The settings file escapes a stored description once more and never escapes "&", so an
  // identifier holding '"', '>' or '&' cannot be read back. Empty when id is fine, else
  // the message to show.
  static std::string CheckEventId(std::string_view id);
  // True when a stored description (a camera's conditions setting, trimmed) reads back
  // whole: an eventinfo element with all seven attributes of SaveToString.
  static bool ReadsBackWhole(std::string_view stored);

  std::string EventId;
  uint8_t EventType = etUserDefine;
  std::string DataStr;
  double LowRange = 0;
  uint8_t UseMinWorkRange = 0;  // non-zero: the tag's working-range minimum, not LowRange
  double HiRange = 0;
  uint8_t UseMaxWorkRange = 0;  // non-zero: the tag's working-range maximum, not HiRange
};
