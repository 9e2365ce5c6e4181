#pragma once
// How the camera layer carries a camera's RTP stream, from the INI file's [camera] section:
//   rtsp_transport = tcp | udp | auto   (auto: RTP on the RTSP connection, else over UDP
//                                        when the camera refuses that)
//   rtp_udp_ports  = FIRST-LAST          (the client's UDP ports: an even one for RTP, the
//                                        odd one above it for RTCP)
// A value that cannot be read leaves the default and a warning for --check.

#include <cstdint>
#include <string>
#include <vector>

class TIniFile;

enum class TRtspTransport { Auto, Tcp, Udp };

struct TRtspTransportSettings {
  TRtspTransport transport = TRtspTransport::Auto;
  uint16_t udpPortFirst = 50000;  // even
  uint16_t udpPortLast = 50999;   // at least udpPortFirst + 1
};

struct TRtspTransportIni {
  TRtspTransportSettings settings;
  std::vector<std::string> warnings;  // one per value that was not taken
};

TRtspTransportIni ReadRtspTransport(const TIniFile& ini);

// "tcp", "udp", "auto".
const char* RtspTransportName(TRtspTransport transport);
