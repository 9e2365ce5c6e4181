#include <cstdlib>
#include <fstream>
#include <string>

#include "external/scada_runtime/scada_backend.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameAscii(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

// Section and key names compare without ASCII case, as INI readers of the family do.
std::string ReadIniValue(const std::string& path, const char* section, const char* key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inSection = close != std::string::npos && SameAscii(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    size_t eq = line.find('=');
    if (inSection && eq != std::string::npos && SameAscii(Trim(line.substr(0, eq)), key))
      return Trim(line.substr(eq + 1));
  }
  return "";
}

}  // namespace

std::string ScadaSocketPath(const std::string& iniPath) {
  if (!iniPath.empty()) {
    std::string fromIni = ReadIniValue(iniPath, "runtime", "socket");
    if (!fromIni.empty()) return fromIni;
  }
  const char* env = std::getenv(kScadaSocketEnv);
  if (env && *env) return env;
  return kDefaultScadaSocket;
}
