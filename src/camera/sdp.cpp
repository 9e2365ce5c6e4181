#include "camera/sdp.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <charconv>
#include <climits>

#include "base/text.h"

namespace {

using pvs::base::SameTextAZ;
using pvs::base::TrimView;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool StartsWithAZ(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAZ(text.substr(0, prefix.size()), prefix);
}

// A non-negative decimal number that is the whole text; -1 otherwise.
int Number(std::string_view text) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

// The text up to the first blank, and what follows the blanks after it.
std::string_view Word(std::string_view& rest) {
  rest = TrimView(rest);
  const size_t blank = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : TrimView(rest.substr(blank));
  return word;
}

// Appends each comma-separated base64 unit of list behind a start code; false when one of
// them does not decode.
bool AppendBase64Units(std::string_view list, std::vector<uint8_t>& out) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = TrimView(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item.size() > INT_MAX / 3) return false;
    const std::string text(item);  // av_base64_decode reads up to a terminating zero
    std::vector<uint8_t> unit(item.size() * 3 / 4 + 3);
    const int n = av_base64_decode(unit.data(), text.c_str(), static_cast<int>(unit.size()));
    if (n <= 0) return false;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.begin() + n);
  }
  return true;
}

struct TFormat {
  int payloadType = -1;
  AVCodecID codec = AV_CODEC_ID_NONE;
  bool mapped = false;  // has an rtpmap
  std::string_view encoding;
  int clockRate = 0;  // 0: not given
  int channels = 1;
  std::string_view fmtp;  // the parameters after "a=fmtp:<pt> "
};

std::vector<uint8_t> ParameterSets(AVCodecID codec, std::string_view fmtp) {
  // H.265 sets go in decoding order whatever the order of the parameters.
  std::string_view h264, vps, sps, pps;
  while (!fmtp.empty()) {
    const size_t semicolon = fmtp.find(';');
    const std::string_view param = TrimView(fmtp.substr(0, semicolon));
    fmtp = semicolon == std::string_view::npos ? std::string_view() : fmtp.substr(semicolon + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimView(param.substr(0, eq));
    const std::string_view value = TrimView(param.substr(eq + 1));
    if (SameTextAZ(key, "sprop-parameter-sets")) h264 = value;
    if (SameTextAZ(key, "sprop-vps")) vps = value;
    if (SameTextAZ(key, "sprop-sps")) sps = value;
    if (SameTextAZ(key, "sprop-pps")) pps = value;
  }
  std::vector<uint8_t> out;
  const bool ok = codec == AV_CODEC_ID_H264
                      ? AppendBase64Units(h264, out)
                      : AppendBase64Units(vps, out) && AppendBase64Units(sps, out) &&
                            AppendBase64Units(pps, out);
  if (!ok) out.clear();
  return out;
}

// The first media of a kind ("video", "audio"): its formats in the order of the m= line with
// their rtpmap and fmtp, its a=control and the session's.
struct TMedia {
  bool found = false;
  std::vector<TFormat> formats;
  std::string sessionControl;
  std::string control;
};

TMedia FirstMedia(std::string_view sdp, std::string_view kind) {
  TMedia media;
  enum { kSession, kWanted, kOther } section = kSession;

  while (!sdp.empty()) {
    const size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    sdp = lf == std::string_view::npos ? std::string_view() : sdp.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (StartsWith(line, "m=")) {
      if (media.found) break;  // only the first media of the kind counts
      std::string_view rest = line.substr(2);
      if (Word(rest) != kind) {
        section = kOther;
        continue;
      }
      section = kWanted;
      media.found = true;
      Word(rest);  // port
      Word(rest);  // protocol
      while (!rest.empty()) {
        const int pt = Number(Word(rest));
        if (pt < 0 || pt > 127) continue;
        TFormat format;
        format.payloadType = pt;
        media.formats.push_back(format);
      }
      continue;
    }
    if (!StartsWith(line, "a=") || section == kOther) continue;
    const std::string_view attribute = line.substr(2);

    if (StartsWith(attribute, "control:")) {
      const std::string value(TrimView(attribute.substr(8)));
      (section == kSession ? media.sessionControl : media.control) = value;
      continue;
    }
    if (section != kWanted) continue;
    const bool rtpmap = StartsWith(attribute, "rtpmap:");
    const bool fmtp = StartsWith(attribute, "fmtp:");
    if (!rtpmap && !fmtp) continue;
    std::string_view rest = attribute.substr(rtpmap ? 7 : 5);
    const int pt = Number(Word(rest));
    TFormat* format = nullptr;
    for (TFormat& f : media.formats)
      if (f.payloadType == pt) format = &f;
    if (format == nullptr) continue;
    if (fmtp) {
      format->fmtp = rest;
      continue;
    }
    // "<encoding>/<clock rate>[/<channels>]"
    std::string_view map = Word(rest);
    const size_t slash = map.find('/');
    format->encoding = map.substr(0, slash);
    format->mapped = true;
    if (slash == std::string_view::npos) continue;
    map.remove_prefix(slash + 1);
    const size_t second = map.find('/');
    const int rate = Number(map.substr(0, second));
    if (rate > 0) format->clockRate = rate;
    if (second != std::string_view::npos) {
      const int channels = Number(map.substr(second + 1));
      if (channels > 0) format->channels = channels;
    }
  }
  return media;
}

// The value of key in an fmtp parameter list ("a=1; b=2"), case-blind; "" when absent.
std::string_view FmtpValue(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const size_t semicolon = fmtp.find(';');
    const std::string_view param = TrimView(fmtp.substr(0, semicolon));
    fmtp = semicolon == std::string_view::npos ? std::string_view() : fmtp.substr(semicolon + 1);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && SameTextAZ(TrimView(param.substr(0, eq)), key))
      return TrimView(param.substr(eq + 1));
  }
  return {};
}

// Hex digits into bytes; empty when the text is not an even number of them.
std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) return out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = pvs::base::HexDigitValue(hex[i]);
    const int lo = pvs::base::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// An AAC format we can read: mpeg4-generic with AU headers whose sizes make sense, and the
// decoder's configuration. False leaves the format unknown.
bool ReadAacFormat(const TFormat& f, TSdpAudio& audio) {
  const int sizeLength = Number(FmtpValue(f.fmtp, "sizelength"));
  const std::string_view index = FmtpValue(f.fmtp, "indexlength");
  const std::string_view delta = FmtpValue(f.fmtp, "indexdeltalength");
  const int indexLength = index.empty() ? 0 : Number(index);
  const int indexDeltaLength = delta.empty() ? 0 : Number(delta);
  std::vector<uint8_t> config = HexBytes(FmtpValue(f.fmtp, "config"));
  if (sizeLength < 1 || sizeLength > 16 || indexLength < 0 || indexLength > 8 ||
      indexDeltaLength < 0 || indexDeltaLength > 8 || config.size() < 2)
    return false;
  audio.sizeLength = sizeLength;
  audio.indexLength = indexLength;
  audio.indexDeltaLength = indexDeltaLength;
  audio.config = std::move(config);
  return true;
}

}  // namespace

std::optional<TSdpVideo> ParseSdpVideo(std::string_view sdp) {
  TMedia media = FirstMedia(sdp, "video");
  if (!media.found) return std::nullopt;
  TSdpVideo video;
  video.sessionControl = std::move(media.sessionControl);
  video.control = std::move(media.control);
  for (TFormat& f : media.formats) {
    if (SameTextAZ(f.encoding, "H264"))
      f.codec = AV_CODEC_ID_H264;
    else if (SameTextAZ(f.encoding, "H265"))
      f.codec = AV_CODEC_ID_HEVC;
  }
  // The first format we can read; else the first one, reported as an unknown codec.
  const TFormat* chosen = nullptr;
  for (const TFormat& f : media.formats) {
    if (f.codec != AV_CODEC_ID_NONE) {
      chosen = &f;
      break;
    }
  }
  if (chosen == nullptr && !media.formats.empty()) chosen = &media.formats.front();
  if (chosen != nullptr) {
    video.payloadType = chosen->payloadType;
    video.codec = chosen->codec;
    video.encoding = chosen->encoding;
    video.clockRate = chosen->clockRate > 0 ? chosen->clockRate : 90000;
    if (chosen->codec != AV_CODEC_ID_NONE)
      video.parameterSets = ParameterSets(chosen->codec, chosen->fmtp);
  }
  return video;
}

std::optional<TSdpAudio> ParseSdpAudio(std::string_view sdp) {
  TMedia media = FirstMedia(sdp, "audio");
  if (!media.found) return std::nullopt;
  TSdpAudio audio;
  audio.control = std::move(media.control);
  for (const TFormat& f : media.formats) {
    TSdpAudio candidate = audio;
    candidate.payloadType = f.payloadType;
    candidate.encoding = f.encoding;
    candidate.clockRate = f.clockRate > 0 ? f.clockRate : 8000;
    candidate.channels = f.channels;
    // Static payload types of G.711 need no rtpmap; a dynamic one is known by its name.
    const bool pcmu = f.mapped ? SameTextAZ(f.encoding, "PCMU") : f.payloadType == 0;
    const bool pcma = f.mapped ? SameTextAZ(f.encoding, "PCMA") : f.payloadType == 8;
    if (pcmu || pcma) {
      candidate.codec = pcma ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW;
      if (!f.mapped) candidate.encoding = pcma ? "PCMA" : "PCMU";
    } else if (SameTextAZ(f.encoding, "MPEG4-GENERIC") && f.clockRate > 0 &&
               ReadAacFormat(f, candidate)) {
      candidate.codec = AV_CODEC_ID_AAC;
    }
    if (candidate.codec != AV_CODEC_ID_NONE) return candidate;
    // Unknown: kept as the one reported, unless a later format is one we read.
    if (audio.payloadType < 0) {
      audio.payloadType = f.payloadType;
      audio.encoding = f.encoding;
    }
  }
  return audio;
}

std::string ResolveControlUrl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (StartsWithAZ(control, "rtsp://") || StartsWithAZ(control, "rtsps://")) return control;
  std::string_view head = base;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  std::string_view tail = control;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  std::string url;
  url.reserve(head.size() + 1 + tail.size());
  url.append(head).append("/").append(tail);
  return url;
}
