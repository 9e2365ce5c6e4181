/*
 * Installs a socket-backed SCADA runtime, then loads the camera stream settings from the same INI
 * file, ignoring that loader's result.
 */
#include "host/server_backends.h"

#include "external/camera_sdk/camera_backend.h"
#include "external/scada_runtime/scada_backend.h"
#include "settings/ini_file.h"

void InstallServerBackends(const TAppPaths& paths) {
  const TIniFile ini(paths.IniFile());
  TScadaSocketOptions scada;
  scada.Path = ScadaSocketPath(paths.IniFile());
  SetScadaRuntimeBackend(MakeSocketScadaRuntime(scada));

  (void)LoadCameraStreamSettings(ini);  // --check shows what was not taken
}
