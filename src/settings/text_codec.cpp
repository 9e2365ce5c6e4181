/*
 * Converts text between UTF-8 and Windows-1251 and upper-cases UTF-8 text. Both conversions run
 * through Convert, which feeds iconv in a loop and asks its caller how many input bytes one '?'
 * stands for. Utf8SequenceLength is the shared judge of well-formed UTF-8: the conversion to
 * Windows-1251, the validity check and the upper-casing step through text by its answer. No state
 * outlives a call, as each conversion opens its own iconv descriptor.
 */
#include "settings/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

struct TIconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using TIconvHandle = std::unique_ptr<void, TIconvCloser>;

TIconvHandle OpenIconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1, not null. Turning it into an empty handle makes the caller's
  // !cd test work and keeps iconv_close from being called on -1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return TIconvHandle();
  return TIconvHandle(cd);
}

// Length of the UTF-8 sequence starting at s[i] when it is well-formed, else 0.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are refused because they could only begin overlong ASCII: C1 81 would decode to
  // 0x41, 'A'.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Converts with iconv; whenever iconv refuses input, writes '?' and skips `skip(pos)` bytes.
template <typename Skip>
std::string Convert(const char* to, const char* from, const std::string& in, Skip skip) {
  std::string out;
  if (in.empty()) return out;
  TIconvHandle cd = OpenIconv(to, from);
  if (!cd) {
    // Without a converter keep ASCII and mark everything else, never emitting bad bytes.
    for (unsigned char c : in) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[4096];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    // iconv moves src and srcLeft past what it converted, so the next round resumes there, after
    // success and failure alike.
    const size_t r = iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, sizeof buf - dstLeft);
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer was full; its bytes are already in out, so the loop goes on with an empty one.
    if (errno == E2BIG) continue;
    // EILSEQ / EINVAL: the character at src cannot be converted.
    const size_t pos = static_cast<size_t>(src - in.data());
    size_t n = skip(pos);
    // At least one byte and at most srcLeft is skipped, so the loop must end and srcLeft cannot
    // wrap below zero.
    if (n == 0) n = 1;
    if (n > srcLeft) n = srcLeft;
    out.push_back('?');
    src += n;
    srcLeft -= n;
    // Puts the descriptor back in its initial state before it resumes after the skipped bytes.
    iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example 0x0416 gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x16 = 0x96.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Checks nothing itself: len must be a non-zero result of Utf8SequenceLength for the same i.
uint32_t DecodeUtf8(const std::string& s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// Upper-case partner within Windows-1251, or cp itself.
uint32_t UpperCp1251(uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 0x20;
  if (cp >= 0x0430 && cp <= 0x044F) return cp - 0x20;  // а-я
  // 0x045D is left out because Windows-1251 has no such letter. Example: 0x0451 - 0x50 = 0x0401.
  if (cp >= 0x0451 && cp <= 0x045F && cp != 0x045D)
    return cp - 0x50;               // ё ђ ѓ є ѕ і ї ј љ њ ћ ќ ў џ
  if (cp == 0x0491) return 0x0490;  // ґ
  return cp;
}

}  // namespace

std::string Utf8ToCp1251(const std::string& utf8) {
  return Convert("WINDOWS-1251", "UTF-8", utf8, [&](size_t pos) {
    // A well-formed character is skipped whole, so three bytes such as E6 BC A2 give one '?'; a
    // malformed sequence is skipped byte by byte.
    const size_t n = Utf8SequenceLength(utf8, pos);
    return n == 0 ? size_t{1} : n;
  });
}

std::string Cp1251ToUtf8(const std::string& cp1251) {
  return Convert("UTF-8", "WINDOWS-1251", cp1251, [](size_t) { return size_t{1}; });
}

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string AnsiUpperCase(std::string utf8) {
  std::string out;
  // Each upper-case partner takes as many UTF-8 bytes as its lower-case letter, so the result is
  // exactly as long as the input.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = Utf8SequenceLength(utf8, i);
    if (n == 0) {
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    AppendUtf8(out, UpperCp1251(DecodeUtf8(utf8, i, n)));
    i += n;
  }
  return out;
}
