#pragma once
// The small element reader of the settings file and the event description. It is not an
// XML parser: it cuts elements out of a text by matching tag names and knows no
// declaration, entities, CDATA or namespaces. Blanks in these functions are the characters
// of code 32 or below; positions are 0-based. Stateless and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Replaces, in this order: " -> &quot, ' -> &bdquo, > -> &gt, < -> &lt, CR -> &cr,
// LF -> &fl (no semicolons; '&' itself is left alone), so the text fits on one line.
std::string XmlEscape(const std::string& text);
// Replaces, in this order and case-sensitively: &quot -> ", &bdquo -> ', &ldquo -> ",
// &gt -> >, &lt -> <, &cr -> CR, &fl -> LF.
std::string XmlUnescape(const std::string& text);

// Removes leading and trailing characters of code 32 or below.
std::string XmlTrim(const std::string& text);

// True when position < text.size() and the first '>' at or after position is preceded
// by '/'.
bool IsSelfClosingAt(const std::string& text, size_t position);

// Cuts the next whole element (leading comments skipped) off the front of text. element is
// empty when there is none; text then keeps what could not be cut.
void ExtractNextElement(std::string& text, std::string& element);

// Splits one element into its name, attributes ("name=\"value\"" entries) and trimmed
// inner text. False when it is not a well-formed element of this reader.
bool ParseElement(std::string text, std::vector<std::string>& attributes, std::string& name,
                  std::string& inner);

// Cuts the next element off the front of text as ExtractNextElement does and splits it as
// ParseElement does, without copying: name and inner point into text. False when there is
// no further element; parsed is false when the element cut is not well-formed. The
// attributes are checked, not kept. A walk over a text with it takes time linear in the
// text's size, however deep its elements nest.
bool NextElement(std::string_view& text, std::string_view& name, std::string_view& inner,
                 bool& parsed);

// Parses name="value" / name='value' pairs, appending name="value" entries. A trailing
// rest without '=' is ignored; an unquoted value gives false.
bool ParseAttributes(std::string text, std::vector<std::string>& attributes);

class TXMLDataItem {
 public:
  std::string Name;                     // element name as written
  std::vector<std::string> Attributes;  // name="raw value", in order of appearance
  std::string Text;                     // inner text, trimmed; empty when self-closing

  TXMLDataItem() = default;
  virtual ~TXMLDataItem() = default;
  virtual void Clear();

  // Clear, then parse text; empty text gives true with an empty item.
  bool Parse(const std::string& text);
  // Value of the first attribute name="..." (case as written); defaultValue when absent.
  std::string GetAttribute(const std::string& name, const std::string& defaultValue) const;
  // GetAttribute read as a decimal 32-bit integer; defaultValue when absent or not a number.
  int32_t GetAttributeInt(const std::string& name, int32_t defaultValue) const;
};

// A–Z compared without case, every other byte exactly; strings of different length differ.
bool SameTextAZ(std::string_view a, std::string_view b);

// Value conversions of the settings file (text is trimmed first). Each returns false when
// the text does not convert, leaving value untouched.
// Boolean: "True"/"False" (A-Z in any case) or a number, zero meaning false.
bool TryTextToBool(const std::string& text, bool& value);
// A decimal integer (optional sign) that fits 32 bits signed.
bool TryTextToInt32(const std::string& text, int32_t& value);

// The largest settings file read. Other tools of the SCADA family write a few kilobytes; a
// bigger file is refused whole rather than read for long at start-up.
constexpr uint64_t kMaxSettingsFileBytes = uint64_t{16} << 20;

enum class TFileTextRead {
  Read,
  Unreadable,  // missing, not a regular file, or a read error
  TooLarge,    // over kMaxSettingsFileBytes; nothing read
};

// Reads a Windows-1251 settings file into UTF-8 text in which every line ends in CR LF
// (the file's CR LF, LF or CR ends alike), the text ReadFromStrings reads when given the
// file's lines.
TFileTextRead ReadSettingsFileText(const std::string& path, std::string& text);
// The same for bytes already read.
std::string SettingsTextFromBytes(std::string_view bytes);

// Reads a Windows-1251 text file (up to kMaxSettingsFileBytes) into UTF-8 lines (CR LF,
// LF or CR line ends). False when the file cannot be opened or read, or is larger.
bool ReadCp1251Lines(const std::string& path, std::vector<std::string>& lines);
