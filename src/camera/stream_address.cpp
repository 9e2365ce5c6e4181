#include "camera/stream_address.h"

#include <algorithm>
#include <cctype>

namespace {

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool ValidCameraHost(const std::string& address) {
  if (address.empty() || address.size() > 253) return false;
  return std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':';
  });
}

std::string StreamUrl(const std::string& address, const std::string& user,
                      const std::string& password, uint16_t port, const std::string& path) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string url = "rtsp://";
  if (!user.empty() || !password.empty())
    url += PercentEncode(user) + ":" + PercentEncode(password) + "@";
  return url + host + ":" + std::to_string(port) + path;
}

std::string RedactUrlCredentials(std::string text) {
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    size_t end = text.find_first_of("/ \t\r\n\v\f", start);
    if (end == std::string::npos) end = text.size();
    // The last '@' before the host ends the user part; a password may contain '@' itself.
    const size_t at = end == start ? std::string::npos : text.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
    pos = start;
  }
  return text;
}

std::string StreamUrlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) start = at + 1;
  std::string host = url.substr(start, end - start);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.find(':'));
}
