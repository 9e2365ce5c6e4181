#include "settings/xml_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using pvs::base::TrimView;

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

using std::string_view;

string_view TrimV(string_view text) { return TrimView(text, IsBlankOrControl); }

// text.find(pattern, from) for a walk whose from only grows: the last answer is reused
// while it still lies ahead, and a search that stopped at a limit goes on from there, so
// the whole walk reads the text about once.
class TForwardFind {
 public:
  TForwardFind(string_view text, std::string pattern) : text_(text), pattern_(std::move(pattern)) {}
  // The first match at or after from that starts before limit, or npos.
  size_t From(size_t from, size_t limit = npos) {
    limit = std::min(limit, text_.size());
    if (from < searchedFrom_ || (at_ != npos && at_ < from)) {
      searchedFrom_ = scannedTo_ = from;
      at_ = npos;
    }
    if (at_ == npos && scannedTo_ < limit) {
      // No match starts in [searchedFrom_, scannedTo_): go on from there up to limit.
      const size_t start = std::max(from, scannedTo_);
      const size_t window = std::min(text_.size(), limit + pattern_.size() - 1);
      at_ = text_.substr(0, window).find(pattern_, start);
      scannedTo_ = at_ == npos ? limit : at_;
    }
    return at_ != npos && at_ < limit ? at_ : npos;
  }

 private:
  string_view text_;
  std::string pattern_;
  size_t searchedFrom_ = 0;
  size_t scannedTo_ = 0;
  size_t at_ = npos;
};

// Openings "<name " or "<name>" of one element name, in increasing order, passing over
// self-closing ones (IsSelfClosingAt).
class TOpenings {
 public:
  TOpenings(string_view text, string_view name)
      : text_(text), blank_(text, "<" + std::string(name) + " "),
        gt_(text, "<" + std::string(name) + ">"), close_(text, ">") {}
  // The first opening at or after from that starts before limit, or npos.
  size_t From(size_t from, size_t limit) {
    while (from < limit) {
      const size_t open = std::min(blank_.From(from, limit), gt_.From(from, limit));
      if (open == npos) return npos;
      const size_t gt = close_.From(open);
      if (gt == npos || text_[gt - 1] != '/') return open;
      from = open + 1;
    }
    return npos;
  }

 private:
  string_view text_;
  TForwardFind blank_;
  TForwardFind gt_;
  TForwardFind close_;
};

// ExtractNextElement on a view: text loses the element (and the comments and blanks
// before and after it); element is empty when there is none.
void CutElement(string_view& text, string_view& element) {
  element = {};
  text = TrimV(text);
  while (text.starts_with("<!--")) {
    const size_t end = text.find("-->");
    if (end == npos) return;  // an unclosed comment stays in the text
    text = TrimV(text.substr(end + 3));
  }
  if (text.size() <= 2 || text[0] != '<') return;
  const size_t gt = text.find('>');
  if (gt == npos) return;
  if (text[gt - 1] == '/') {
    element = TrimV(text.substr(0, gt + 1));
    text = TrimV(text.substr(gt + 1));
    return;
  }
  // Only a blank before the first '>' ends the name.
  const size_t sp = text.substr(0, gt).find(' ');
  const size_t nameEnd = sp != npos ? sp : gt;
  if (nameEnd <= 1) return;
  const string_view name = TrimV(text.substr(1, nameEnd - 1));
  const std::string close = "</" + std::string(name) + ">";
  TForwardFind closings(text, close);
  size_t closePos = closings.From(0);
  if (closePos == npos) return;

  // Openings of the same name inside the element push its end to a later closing tag.
  // Only openings before the closing found so far matter, so no search runs past it.
  TOpenings openings(text, name);
  size_t open = openings.From(1, closePos);
  while (open != npos) {
    closePos = closings.From(closePos + 1);
    if (closePos == npos) break;
    open = openings.From(open + 1, closePos);
  }
  // Out of closing tags: what is cut is a fragment that no parse accepts.
  const size_t count = closePos == npos ? close.size() - 1 : closePos + close.size();
  element = TrimV(text.substr(0, count));
  text = TrimV(text.substr(count));
}

// ParseAttributes on a view; entries are appended to attributes unless it is null (a
// check of the form only).
bool ScanAttributes(string_view text, std::vector<std::string>* attributes) {
  text = TrimV(text);
  while (!text.empty()) {
    const size_t eq = text.find('=');
    if (eq == npos) return true;  // a rest without '=' is ignored
    const string_view attrName = TrimV(text.substr(0, eq));
    text = TrimV(text.substr(eq + 1));
    if (attrName.empty() || text.empty()) return false;
    const char q = text[0];
    if (q != '"' && q != '\'') return false;
    text.remove_prefix(1);
    const size_t end = text.find(q);
    if (end == npos) return false;
    if (attributes != nullptr) {
      std::string entry(attrName);
      entry += "=\"";
      entry += text.substr(0, end);
      entry += '"';
      attributes->push_back(std::move(entry));
    }
    text = TrimV(text.substr(end + 1));
  }
  return true;
}

// ParseElement on a view: name and inner point into text.
bool SplitElement(string_view text, std::vector<std::string>* attributes, string_view& name,
                  string_view& inner) {
  name = {};
  inner = {};
  if (attributes != nullptr) attributes->clear();
  text = TrimV(text);
  if (text.size() <= 2) return false;
  if (text.front() != '<' && text.back() != '>') return false;
  text.remove_prefix(1);
  bool selfClosing = false;
  if (text.size() >= 2 && text[text.size() - 2] == '/') {
    text.remove_suffix(2);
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
    return ScanAttributes(TrimV(text.substr(sp + 1)), attributes);
  }
  string_view after;
  if (gt != npos && (sp == npos || gt < sp)) {
    name = text.substr(0, gt);
    after = text.substr(gt + 1);
  } else if (sp != npos && gt != npos && sp < gt) {
    name = text.substr(0, sp);
    const string_view rest = TrimV(text.substr(sp + 1));
    const size_t gt2 = rest.find('>');
    if (gt2 == npos) return false;
    if (!ScanAttributes(rest.substr(0, gt2), attributes)) return false;
    after = rest.substr(gt2 + 1);
  } else {
    return false;
  }
  if (!(after.size() >= name.size() + 3 && after.ends_with(">") &&
        after.substr(after.size() - name.size() - 3, 2) == "</" &&
        after.substr(after.size() - name.size() - 1, name.size()) == name))
    return false;
  inner = TrimV(after.substr(0, after.size() - name.size() - 3));
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends chunk with every line end (CR LF, LF or CR) made CR LF; afterCr carries a CR at
// the end of one chunk over to the next.
void AppendCrLfLines(std::string& out, string_view chunk, bool& afterCr) {
  for (const char c : chunk) {
    if (c == '\n') {
      if (!afterCr) out += "\r\n";
    } else if (c == '\r') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
    afterCr = c == '\r';
  }
}

// The last line ends like the others.
void EndCrLfLines(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += "\r\n";
}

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
  string_view rest = text;
  string_view cut;
  CutElement(rest, cut);
  element.assign(cut);
  text = std::string(rest);
}

bool ParseAttributes(std::string text, std::vector<std::string>& attributes) {
  return ScanAttributes(text, &attributes);
}

bool ParseElement(std::string text, std::vector<std::string>& attributes, std::string& name,
                  std::string& inner) {
  string_view n, i;
  const bool ok = SplitElement(text, &attributes, n, i);
  name.assign(n);
  inner.assign(i);
  return ok;
}

bool NextElement(std::string_view& text, std::string_view& name, std::string_view& inner,
                 bool& parsed) {
  string_view element;
  CutElement(text, element);
  if (element.empty()) return false;
  parsed = SplitElement(element, nullptr, name, inner);
  return true;
}

void TXMLDataItem::Clear() {
  Name.clear();
  Text.clear();
  Attributes.clear();
}

bool TXMLDataItem::Parse(const std::string& text) {
  Clear();
  if (TrimV(text).empty()) return true;
  string_view name, inner;
  const bool ok = SplitElement(text, &Attributes, name, inner);
  Name.assign(name);
  Text.assign(inner);
  return ok;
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

bool SameTextAZ(std::string_view a, std::string_view b) { return pvs::base::SameTextAZ(a, b); }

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

TFileTextRead ReadSettingsFileText(const std::string& path, std::string& text) {
  text.clear();
  const pvs::base::TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return TFileTextRead::Unreadable;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return TFileTextRead::Unreadable;
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) return TFileTextRead::TooLarge;
  // Line ends become CR LF while reading (the bytes are the same in both code pages), so
  // the file is held once in each code page and never as a list of lines.
  std::string raw;
  raw.reserve(static_cast<size_t>(st.st_size) + static_cast<size_t>(st.st_size) / 8 + 2);
  char buf[65536];
  bool afterCr = false;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TFileTextRead::Unreadable;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // A file that grew while being read is held to the same limit.
    if (total > kMaxSettingsFileBytes) return TFileTextRead::TooLarge;
    AppendCrLfLines(raw, string_view(buf, static_cast<size_t>(n)), afterCr);
  }
  EndCrLfLines(raw);
  text = Cp1251ToUtf8(raw);
  return TFileTextRead::Read;
}

std::string SettingsTextFromBytes(std::string_view bytes) {
  std::string raw;
  bool afterCr = false;
  AppendCrLfLines(raw, bytes, afterCr);
  EndCrLfLines(raw);
  return Cp1251ToUtf8(raw);
}

bool ReadCp1251Lines(const std::string& path, std::vector<std::string>& lines) {
  std::string text;
  if (ReadSettingsFileText(path, text) != TFileTextRead::Read) return false;
  lines.clear();
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return true;
}
