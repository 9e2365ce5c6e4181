/*
 * Reads the RTSP transport mode and the client's UDP port range from the INI file. Each value is
 * judged on its own: a bad one adds a warning and leaves its default, without affecting the other.
 * The ports are stored only after every check has passed, so a half-valid range never mixes with
 * the defaults.
 */
#include "settings/stream_transport.h"

#include <charconv>

#include "base/text.h"
#include "settings/ini_file.h"

namespace {

bool ParsePort(std::string_view text, uint32_t& port) {
  text = pvs::base::TrimView(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole trimmed text must be digits: "50000x" stops before the end and fails, as do an empty
  // text and a number too big for 32 bits.
  return ec == std::errc{} && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

const char* RtspTransportName(TRtspTransport transport) {
  switch (transport) {
    case TRtspTransport::Tcp:
      return "tcp";
    case TRtspTransport::Udp:
      return "udp";
    case TRtspTransport::Auto:
      break;
  }
  return "auto";
}

TRtspTransportIni ReadRtspTransport(const TIniFile& ini) {
  TRtspTransportIni out;
  TRtspTransportSettings& s = out.settings;
  const std::string mode = ini.ReadString("camera", "rtsp_transport", "");
  // An empty mode counts as known, so it keeps Auto without a warning.
  bool known = mode.empty();
  for (TRtspTransport t : {TRtspTransport::Auto, TRtspTransport::Tcp, TRtspTransport::Udp}) {
    if (pvs::base::SameTextAZ(mode, RtspTransportName(t))) {
      s.transport = t;
      known = true;
    }
  }
  if (!known)
    out.warnings.push_back("[camera] rtsp_transport=" + mode +
                           " is not tcp, udp or auto: auto is used");

  const std::string range = ini.ReadString("camera", "rtp_udp_ports", "");
  if (range.empty()) return out;
  const size_t dash = range.find('-');
  uint32_t first = 0, last = 0;
  if (dash == std::string::npos || !ParsePort(std::string_view(range).substr(0, dash), first) ||
      !ParsePort(std::string_view(range).substr(dash + 1), last)) {
    out.warnings.push_back("[camera] rtp_udp_ports=" + range +
                           " is not FIRST-LAST (ports 1..65535): 50000-50999 is used");
    return out;
  }
  // RTP takes the even port of a pair: the range must hold one whole pair.
  first += first % 2;
  // For 50001-50002, first becomes 50002 and 50003 is missing, so it is refused. 65535 becomes
  // 65536 and always fails here, which keeps the casts below within 16 bits.
  if (last < first + 1) {
    out.warnings.push_back("[camera] rtp_udp_ports=" + range +
                           " holds no even port with the odd one above it: 50000-50999 is used");
    return out;
  }
  s.udpPortFirst = static_cast<uint16_t>(first);
  s.udpPortLast = static_cast<uint16_t>(last);
  return out;
}
