/*
 * Picks the runtime's socket path from the ini file, then the environment, then a built-in
 * default, and installs a socket backend that uses it.
 */
#include <cstdlib>
#include <string>
#include <utility>

#include "external/scada_runtime/scada_backend.h"
#include "settings/ini_file.h"

std::string ScadaSocketPath(const std::string& iniPath) {
  if (!iniPath.empty()) {
    std::string fromIni = TIniFile(iniPath).ReadString("runtime", "socket", "");
    if (!fromIni.empty()) return fromIni;
  }
  const char* env = std::getenv(kScadaSocketEnv);
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return kDefaultScadaSocket;
}

void UseScadaSocketFromIni(const std::string& iniPath) {
  TScadaSocketOptions options;
  options.Path = ScadaSocketPath(iniPath);
  SetScadaRuntimeBackend(MakeSocketScadaRuntime(std::move(options)));
}
