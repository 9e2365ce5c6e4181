#pragma once
// Points the two layers at the real outside world for one run of the program: the runtime
// simulator's socket and the cameras' RTSP port and path, both from the INI file.

#include "settings/app_paths.h"

// [runtime] socket (else SCADA_SIM_SOCKET, else the default socket) and [camera]
// rtsp_port / rtsp_path / rtsp_transport / rtp_udp_ports. Call before the server connects.
void InstallServerBackends(const TAppPaths& paths);
