#include "conditions/conditions_text.h"

#include <cstring>

#include "settings/text_codec.h"

namespace pvs::conditions {

std::string UpperAnsi(std::string_view text) { return AnsiUpperCase(std::string(text)); }

bool IsTokenDelimiter(char c) {
  switch (c) {
    case '<': case '>': case ':': case '=': case '/': case '*': case '^':
    case '%': case '+': case '-': case '(': case ')': case ' ':
      return true;
    default:
      return false;
  }
}

std::string_view NextToken(std::string_view& text) {
  text = TrimView(text);
  if (text.empty()) return {};
  size_t p = 0;
  while (p < text.size() && !IsTokenDelimiter(text[p])) ++p;
  std::string_view token;
  if (p == 0) {
    token = text.substr(0, 1);
    text.remove_prefix(1);
  } else {
    token = text.substr(0, p);
    text.remove_prefix(p);
  }
  text = TrimView(text);
  return TrimView(token);
}

std::string NextToken(std::string& text) {
  std::string_view view(text);
  std::string token(NextToken(view));
  text = std::string(view);
  return token;
}

void ReplaceByBlank(std::string_view pattern, std::string& text) {
  if (pattern.empty() || text.empty()) return;
  if (pattern == " ") {  // replacing a blank by a blank would never end
    text = Trim(text);
    return;
  }
  // Replacing the first occurrence again and again equals this left-to-right pass:
  // an occurrence can only be completed at the end of what is already rewritten, and a
  // replacement blank may complete the next one, which the loop checks at once.
  std::string out;
  out.reserve(text.size());
  auto endsWithPattern = [&] {
    return out.size() >= pattern.size() &&
           std::string_view(out).substr(out.size() - pattern.size()) == pattern;
  };
  for (char c : text) {
    out.push_back(c);
    while (endsWithPattern()) {
      out.resize(out.size() - pattern.size());
      out.push_back(' ');
    }
  }
  text = Trim(out);
}

namespace {

// One pass equals the repeated deletion: a deletion stops before CR or LF, so it never
// joins letters into a new marker, and the text before the first marker has none.
void StripMarker(std::string_view marker, std::string& text) {
  if (text.find(marker) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, marker.size(), marker) == 0) {
      while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    } else {
      out.push_back(text[i++]);
    }
  }
  text = std::move(out);
}

}  // namespace

void StripComments(std::string& text) {
  StripMarker("REM", text);
  StripMarker("//", text);
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace pvs::conditions
