/*
 * Checks the tag names of an alarm description, words it as condition text, and writes it to and
 * reads it from an XML element. EventType decides whether DataStr is a tag list, one tag or free
 * text, and so how it is checked, worded and encoded. GetConditionText produces calls such as
 * CHANGED and BECOMEINRANGE, which the function analizer later replaces by values. SaveToString
 * and LoadFromString must stay mirror images, attribute by attribute.
 */
#include "conditions/event_info.h"

#include <string>
#include <vector>

#include "conditions/conditions_text.h"
#include "conditions/number_format.h"
#include "external/scada_runtime/qeb_runtime.h"
#include "settings/text_codec.h"
#include "settings/xml_data.h"

using namespace pvs::conditions;
using pvs::base::HexDigitValue;
using pvs::base::ReplaceAll;

namespace {

constexpr const char* kEmptyName = "Имя тега не может быть пустым.";
constexpr const char* kUnknownTag = " : Тег с таким именем не определен в проекте.";

// Lines as a string list splits them: CR LF, CR or LF end a line; a final line break
// gives no extra empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool ProjectKnowsTag(const std::string& name) {
  // c_str() would end at an embedded zero byte, and a shorter name would be looked up instead.
  if (name.find('\0') != std::string::npos) return false;
  TTagInfoRecord record = MakeTagInfoRecord();
  return JxGetTagInfoByName(name.c_str(), &record) == 0;
}

// The text without its last character (a whole UTF-8 sequence).
std::string DropLastCharacter(std::string_view text) {
  if (text.empty()) return {};
  // Steps back over UTF-8 continuation bytes to the lead byte, so a two-byte Cyrillic letter goes
  // whole instead of leaving half a sequence behind.
  size_t end = text.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Tries the regional separator first, then the other one: where "." is in force, "1,5" is retried
// as "1.5". The "--" that stands for a missing attribute is no number either way and ends as 0.
double ReadRange(const TXMLDataItem& item, const std::string& name) {
  const char separator = RegionalDecimalSeparator();
  std::string text = item.GetAttribute(name, "--");
  std::optional<double> value = ParseRegionalNumber(text, separator);
  if (!value) {
    // Read a file written under the other decimal separator.
    if (text.find(',') != std::string::npos) {
      text = ReplaceAll(text, ",", ".");
    } else {
      text = ReplaceAll(text, ".", ",");
    }
    value = ParseRegionalNumber(text, separator);
  }
  return value.value_or(0.0);
}

}  // namespace

void TEventInfoClass::Clear() {
  EventId.clear();
  EventType = etUserDefine;
  DataStr.clear();
  LowRange = 0;
  UseMinWorkRange = 0;
  HiRange = 0;
  UseMaxWorkRange = 0;
}

// Copies field by field, so a new field has to be added here as well as in Clear, SaveToString,
// LoadFromString and the attribute list of ReadsBackWhole.
void TEventInfoClass::Assign(const TEventInfoClass& source) {
  EventId = source.EventId;
  EventType = source.EventType;
  DataStr = source.DataStr;
  LowRange = source.LowRange;
  UseMinWorkRange = source.UseMinWorkRange;
  HiRange = source.HiRange;
  UseMaxWorkRange = source.UseMaxWorkRange;
}

std::string TEventInfoClass::Validate() const {
  if (EventType == etChanged) {
    // "A;B;" gives A and B without an empty third name, while "A;;B" yields an empty name and is
    // rejected. These names are looked up untrimmed, unlike the single tag below.
    const std::vector<std::string> names = SplitLines(ReplaceAll(DataStr, ";", "\r\n"));
    if (names.empty()) {
      return "Вы должны указать в качестве параметра хотя бы один тег, зарегистрированный в "
             "проекте.";
    }
    for (const std::string& name : names) {
      if (name.empty()) return kEmptyName;
      if (!ProjectKnowsTag(name)) return name + kUnknownTag;
    }
    return {};
  }
  // Relies on the four single-tag kinds having the adjacent values 1 to 4. A user-defined text
  // passes unchecked.
  if (EventType >= etBecomeLower && EventType <= etOutOfRange) {
    const std::string name = Trim(DataStr);
    if (name.empty()) return kEmptyName;
    if (!ProjectKnowsTag(name)) return name + kUnknownTag;
  }
  return {};
}

std::string TEventInfoClass::GetConditionText() const {
  const std::string t = Trim(DataStr);
  const std::string low = UseMinWorkRange != 0 ? "GETMINWORKRANGE( " + t + " )"
                                               : FormatConditionNumber(LowRange);
  const std::string high = UseMaxWorkRange != 0 ? "GETMAXWORKRANGE( " + t + " )"
                                                : FormatConditionNumber(HiRange);
  switch (EventType) {
    case etChanged: {
      // The last character goes whatever it is, so the list must end with ";": "A;B;" becomes
      // "A;B" and then "A, B".
      const std::string list = Trim(ReplaceAll(Trim(DropLastCharacter(t)), ";", ", "));
      return "CHANGED( " + list + " )";
    }
    case etBecomeLower:
      return UseMinWorkRange != 0
                 ? "BECOMELOWERTHAN( " + t + ", GETMINWORKRANGE( " + t + " ))"
                 : "BECOMELOWERTHAN( " + t + ", " + FormatConditionNumber(LowRange) + " )";
    case etBecomeHierThan:
      return UseMaxWorkRange != 0
                 ? "BECOMEHIERTHAN( " + t + ", GETMAXWORKRANGE( " + t + " ))"
                 : "BECOMEHIERTHAN( " + t + ", " + FormatConditionNumber(HiRange) + " )";
    case etInRange:
      return "BECOMEINRANGE( " + t + ", " + low + ", " + high + " )";
    case etOutOfRange:
      return "BECOMEOUTOFRANGE( " + t + ", " + low + ", " + high + " )";
    case etUserDefine:
      // Only the pair CR LF and character 7 become blanks; a lone CR or LF inside the text stays.
      return Trim(ReplaceAll(ReplaceAll(t, "\r\n", " "), "\x07", " "));
    default:
      return {};
  }
}

std::string TEventInfoClass::SaveToString() const {
  std::string data;
  if (EventType == etUserDefine) {
    // The bytes in the code page of the settings file, so other tools read the same text.
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two digits per byte, high half first, so quotes and markup characters need no escaping. The
    // loop variable is unsigned because a negative char would index outside kHex.
    for (unsigned char byte : Utf8ToCp1251(DataStr)) {
      data.push_back(kHex[byte >> 4]);
      data.push_back(kHex[byte & 15]);
    }
  } else {
    data = XmlEscape(DataStr);
  }
  return "<eventinfo eventid=\"" + XmlEscape(EventId) + "\" eventtype=\"" +
         std::to_string(EventType) + "\" datastr=\"" + data + "\" lowrange=\"" +
         FormatRangeNumber(LowRange) + "\" hirange=\"" + FormatRangeNumber(HiRange) +
         "\" useminworkrange=\"" + std::to_string(UseMinWorkRange) + "\" usemaxworkrange=\"" +
         std::to_string(UseMaxWorkRange) + "\" />";
}

bool TEventInfoClass::LoadFromString(std::string_view source) {
  // Clearing first, and filling fields only once the element name is accepted, leaves an empty
  // description behind each false return.
  Clear();
  const std::string text = Trim(source);
  if (text.empty()) return false;
  TXMLDataItem item;
  if (!item.Parse(text)) return false;
  std::string name = item.Name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (name != "eventinfo") return false;

  EventId = XmlUnescape(item.GetAttribute("eventid", ""));
  // Has to be read before datastr, whose encoding depends on it. Only the low byte is kept, so 261
  // reads as 5.
  EventType = static_cast<uint8_t>(item.GetAttributeInt("eventtype", etUserDefine) & 0xFF);
  if (EventType == etUserDefine) {
    const std::string hex = item.GetAttribute("datastr", "");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // Stops at the first pair that is not hexadecimal and keeps the bytes before it; a leftover
    // single digit is ignored, so "41424" gives "AB".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int hi = HexDigitValue(hex[i]);
      const int lo = HexDigitValue(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    DataStr = Cp1251ToUtf8(bytes);
  } else {
    DataStr = XmlUnescape(item.GetAttribute("datastr", ""));
  }
  LowRange = ReadRange(item, "lowrange");
  HiRange = ReadRange(item, "hirange");
  // A missing flag reads as 1, not as the 0 that Clear sets, so an element without it uses the
  // tag's working range.
  UseMinWorkRange = static_cast<uint8_t>(item.GetAttributeInt("useminworkrange", 1) & 0xFF);
  UseMaxWorkRange = static_cast<uint8_t>(item.GetAttributeInt("usemaxworkrange", 1) & 0xFF);
  return true;
}

std::string TEventInfoClass::CheckEventId(std::string_view id) {
  if (id.find_first_of("\">&") == std::string_view::npos) return {};
  return "Идентификатор события не может содержать символы \", > и &: с ними описание "
         "события не удастся прочитать из файла настроек.";
}

bool TEventInfoClass::ReadsBackWhole(std::string_view stored) {
  const std::string text = Trim(stored);
  TXMLDataItem item;
  if (text.empty() || !item.Parse(text)) return false;
  std::string name = item.Name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (name != "eventinfo") return false;
  // A quote inside an attribute ends it early, and the attributes after it are lost.
  static const char* const kAttributes[] = {"eventid",  "eventtype",       "datastr",
                                            "lowrange", "hirange",         "useminworkrange",
                                            "usemaxworkrange"};
  // The marker comes back for a missing attribute, which LoadFromString would silently replace by
  // a default.
  for (const char* a : kAttributes) {
    const std::string marker = "\x01";
    if (item.GetAttribute(a, marker) == marker) return false;
  }
  return true;
}
