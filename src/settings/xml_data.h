#pragma once
// The small element reader of the settings file and the event description. It is not an
// XML parser: it cuts elements out of a text by matching tag names and knows no
// declaration, entities, CDATA or namespaces. Blanks in these functions are the characters
// of code 32 or below; positions are 0-based. Stateless and thread-safe.

#include <cstdint>
#include <string>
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
bool SameTextAZ(const std::string& a, const std::string& b);

// Value conversions of the settings file (text is trimmed first). Each returns false when
// the text does not convert, leaving value untouched.
// Boolean: "True"/"False" (A-Z in any case) or a number, zero meaning false.
bool TryTextToBool(const std::string& text, bool& value);
// A decimal integer (optional sign) that fits 32 bits signed.
bool TryTextToInt32(const std::string& text, int32_t& value);

// Reads a Windows-1251 text file into UTF-8 lines (CR LF, LF or CR line ends). False when
// the file cannot be opened or read.
bool ReadCp1251Lines(const std::string& path, std::vector<std::string>& lines);
