#include "settings/xml_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "base/handles.h"
#include "base/text.h"
#include "settings/text_codec.h"

namespace {

using pvs::base::IsBlankOrControl;
using pvs::base::ReplaceAll;
using pvs::base::Trim;

constexpr size_t npos = std::string::npos;

using TReplacement = std::pair<std::string_view, std::string_view>;

// The file's escapes, applied in this order; reading also takes "&ldquo" for a double quote.
constexpr TReplacement kEscapes[] = {{"\"", "&quot"}, {"'", "&bdquo"}, {">", "&gt"},
                                     {"<", "&lt"},     {"\r", "&cr"},  {"\n", "&fl"}};
constexpr TReplacement kUnescapes[] = {{"&quot", "\""}, {"&bdquo", "'"}, {"&ldquo", "\""},
                                       {"&gt", ">"},    {"&lt", "<"},    {"&cr", "\r"},
                                       {"&fl", "\n"}};

template <size_t N>
std::string ReplaceEach(std::string text, const TReplacement (&table)[N]) {
  for (const auto& [from, to] : table) text = ReplaceAll(text, from, to);
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Next opening "<name " or "<name>" at or after from, passing over self-closing ones.
size_t NextOpening(const std::string& text, const std::string& name, size_t from) {
  const std::string withBlank = "<" + name + " ";
  const std::string withGt = "<" + name + ">";
  while (from < text.size()) {
    const size_t a = text.find(withBlank, from);
    const size_t b = text.find(withGt, from);
    const size_t open = a < b ? a : b;
    if (open == npos || !IsSelfClosingAt(text, open)) return open;
    from = open + 1;
  }
  return npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string XmlEscape(const std::string& text) { return ReplaceEach(text, kEscapes); }

std::string XmlUnescape(const std::string& text) { return ReplaceEach(text, kUnescapes); }

std::string XmlTrim(const std::string& text) { return Trim(text, IsBlankOrControl); }

bool IsSelfClosingAt(const std::string& text, size_t position) {
  if (position >= text.size()) return false;
  const size_t gt = text.find('>', position);
  return gt != npos && gt > 0 && text[gt - 1] == '/';
}

void ExtractNextElement(std::string& text, std::string& element) {
  element.clear();
  text = XmlTrim(text);
  while (text.rfind("<!--", 0) == 0) {
    const size_t end = text.find("-->");
    if (end == npos) return;  // an unclosed comment stays in the text
    text.erase(0, end + 3);
    text = XmlTrim(text);
  }
  if (text.size() <= 2 || text[0] != '<') return;
  const size_t gt = text.find('>');
  if (gt == npos) return;
  if (text[gt - 1] == '/') {
    element = XmlTrim(text.substr(0, gt + 1));
    text.erase(0, gt + 1);
    text = XmlTrim(text);
    return;
  }
  const size_t sp = text.find(' ');
  const size_t nameEnd = (sp != npos && sp <= gt) ? sp : gt;
  if (nameEnd <= 1) return;
  const std::string name = XmlTrim(text.substr(1, nameEnd - 1));
  const std::string close = "</" + name + ">";
  size_t closePos = text.find(close);
  if (closePos == npos) return;

  // Openings of the same name inside the element push its end to a later closing tag.
  size_t open = NextOpening(text, name, 1);
  while (open != npos && closePos != npos && open < closePos) {
    closePos = text.find(close, closePos + 1);
    open = NextOpening(text, name, open + 1);
  }
  // Out of closing tags: what is cut is a fragment that no parse accepts.
  const size_t count = closePos == npos ? close.size() - 1 : closePos + close.size();
  element = XmlTrim(text.substr(0, count));
  text.erase(0, count);
  text = XmlTrim(text);
}

bool ParseAttributes(std::string text, std::vector<std::string>& attributes) {
  text = XmlTrim(text);
  while (!text.empty()) {
    const size_t eq = text.find('=');
    if (eq == npos) return true;  // a rest without '=' is ignored
    const std::string attrName = XmlTrim(text.substr(0, eq));
    text = XmlTrim(text.substr(eq + 1));
    if (attrName.empty() || text.empty()) return false;
    const char q = text[0];
    if (q != '"' && q != '\'') return false;
    text.erase(0, 1);
    const size_t end = text.find(q);
    if (end == npos) return false;
    attributes.push_back(attrName + "=\"" + text.substr(0, end) + "\"");
    text = XmlTrim(text.substr(end + 1));
  }
  return true;
}

bool ParseElement(std::string text, std::vector<std::string>& attributes, std::string& name,
                  std::string& inner) {
  name.clear();
  inner.clear();
  attributes.clear();
  text = XmlTrim(text);
  if (text.size() <= 2) return false;
  if (text.front() != '<' && text.back() != '>') return false;
  text.erase(0, 1);
  bool selfClosing = false;
  if (text.size() >= 2 && text[text.size() - 2] == '/') {
    text.resize(text.size() - 2);
    selfClosing = true;
  }
  const size_t sp = text.find(' ');
  const size_t gt = text.find('>');
  if (selfClosing && sp == npos && gt == npos) {
    name = text;
    return true;
  }
  if (selfClosing && sp != npos && gt == npos) {
    name = text.substr(0, sp);
    return ParseAttributes(XmlTrim(text.substr(sp + 1)), attributes);
  }
  if (gt != npos && (sp == npos || gt < sp)) {
    name = text.substr(0, gt);
    const std::string rest = text.substr(gt + 1);
    const std::string closing = "</" + name + ">";
    if (!EndsWith(rest, closing)) return false;
    inner = XmlTrim(rest.substr(0, rest.size() - closing.size()));
    return true;
  }
  if (sp != npos && gt != npos && sp < gt) {
    name = text.substr(0, sp);
    const std::string rest = XmlTrim(text.substr(sp + 1));
    const size_t gt2 = rest.find('>');
    if (gt2 == npos) return false;
    if (!ParseAttributes(rest.substr(0, gt2), attributes)) return false;
    const std::string after = rest.substr(gt2 + 1);
    const std::string closing = "</" + name + ">";
    if (!EndsWith(after, closing)) return false;
    inner = XmlTrim(after.substr(0, after.size() - closing.size()));
    return true;
  }
  return false;
}

void TXMLDataItem::Clear() {
  Name.clear();
  Text.clear();
  Attributes.clear();
}

bool TXMLDataItem::Parse(const std::string& text) {
  Clear();
  const std::string t = XmlTrim(text);
  if (t.empty()) return true;
  return ParseElement(t, Attributes, Name, Text);
}

namespace {

// The first entry name="value" whose remainder is quoted; entries failing the quote test
// are passed over.
bool FindAttribute(const std::vector<std::string>& attributes, const std::string& name,
                   std::string& value) {
  const std::string prefix = name + "=";
  for (const auto& entry : attributes) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t len = entry.size() - prefix.size();
    if (len > 1 && entry[prefix.size()] == '"' && entry.back() == '"') {
      value = entry.substr(prefix.size() + 1, len - 2);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TXMLDataItem::GetAttribute(const std::string& name,
                                       const std::string& defaultValue) const {
  std::string value;
  return FindAttribute(Attributes, name, value) ? value : defaultValue;
}

int32_t TXMLDataItem::GetAttributeInt(const std::string& name, int32_t defaultValue) const {
  std::string value;
  int32_t result = defaultValue;
  if (!FindAttribute(Attributes, name, value)) return defaultValue;
  return TryTextToInt32(value, result) ? result : defaultValue;
}

bool SameTextAZ(const std::string& a, const std::string& b) { return pvs::base::SameTextAZ(a, b); }

bool TryTextToInt32(const std::string& text, int32_t& value) {
  const std::string t = XmlTrim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
    v = v * 10 + (t[i] - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool TryTextToBool(const std::string& text, bool& value) {
  const std::string t = XmlTrim(text);
  if (SameTextAZ(t, "TRUE")) {
    value = true;
    return true;
  }
  if (SameTextAZ(t, "FALSE")) {
    value = false;
    return true;
  }
  // A number: optional sign, digits, optional fraction; zero means false.
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  bool anyDigit = false;
  bool nonZero = false;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (IsDigit(t[i])) {
      anyDigit = true;
      nonZero = nonZero || t[i] != '0';
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!anyDigit) return false;
  value = nonZero;
  return true;
}

bool ReadCp1251Lines(const std::string& path, std::vector<std::string>& lines) {
  const pvs::base::TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }

  const std::string text = Cp1251ToUtf8(raw);
  lines.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return true;
}
