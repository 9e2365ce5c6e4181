#include "host/server_backends.h"

#include "external/camera_sdk/camera_backend.h"
#include "external/scada_runtime/scada_backend.h"
#include "settings/ini_file.h"

void InstallServerBackends(const TAppPaths& paths) {
  const TIniFile ini(paths.IniFile());
  TScadaSocketOptions scada;
  scada.Path = ScadaSocketPath(paths.IniFile());
  SetScadaRuntimeBackend(MakeSocketScadaRuntime(scada));

  int32_t port = ini.ReadInteger("camera", "rtsp_port", CameraStreamPort());
  if (port < 1 || port > 65535) port = CameraStreamPort();
  SetCameraStreamLocation(static_cast<uint16_t>(port),
                          ini.ReadString("camera", "rtsp_path", CameraStreamPath()));
}
