/*
 * Turns text sent by a client into plain strings and compares credentials, with no state kept
 * between calls. Authorization decoding trims the header, checks the scheme, decodes the base64
 * and splits the result at a colon. The outputs are cleared before parsing and filled only once
 * the input has passed, so a false return leaves them empty.
 */
#include "http/request_parsing.h"

#include <cstdint>

#include "base/text.h"

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Padding is optional, but nothing may follow it.
  size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  // A single leftover character carries 6 bits, too few for a byte, so that length is refused; two
  // leftover characters give one byte and three give two.
  if (in.size() - end > 2 || end % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = Base64Value(static_cast<unsigned char>(in[i]));
    if (v < 0) return false;
    // For "TW" the values 19 and 22 make 1238 in 12 bits; shifting out the 4 spare bits gives 77,
    // the letter "M". Older bits may run off the top, as the mask below keeps only the newest
    // byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

using pvs::base::IsBlankOrTab;

// The scheme name is compared without regard to the case of ASCII letters.
bool IsBasicScheme(std::string_view word) { return pvs::base::SameTextAZ(word, "basic"); }

}  // namespace

bool DecodeBasicAuthorization(std::string_view header, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  header = pvs::base::TrimView(header, IsBlankOrTab);
  if (header.size() < 6 || !IsBasicScheme(header.substr(0, 5)) || !IsBlankOrTab(header[5]))
    return false;
  header = pvs::base::TrimView(header.substr(6), IsBlankOrTab);
  std::string decoded;
  if (!DecodeBase64(header, decoded)) return false;
  // The first colon splits, so a password may contain more: "a:b:c" gives user "a" and password
  // "b:c".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the longer text in full so that neither a length nor a first mismatch shows in
  // the timing beyond the lengths themselves.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Starts at 1 for unequal lengths because the shorter text is padded with zeros below, which
  // would otherwise match trailing NUL bytes.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

bool SplitSnapshotPath(std::string_view path, std::string& camera, std::string& resource) {
  camera.clear();
  resource.clear();
  if (path.empty()) return false;
  if (path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  camera.assign(path.substr(0, slash));
  resource.assign(path.substr(slash + 1));
  return true;
}
