/*
 * Turns the SDP text of a stream description into the facts needed to receive its first video
 * media. ParseSdpVideo walks the text line by line, creates one TFormat per payload type on the
 * video m= line, and lets the later rtpmap and fmtp attributes fill those entries in. It then
 * picks one format and has ParameterSets turn the base64 units of its fmtp text into
 * start-code-prefixed bytes. Until that point the pieces are views into the caller's text, so
 * nothing is copied while parsing. ResolveControlUrl stands apart and joins a control value to a
 * base URL.
 */
#include "external/camera_sdk/sdp.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <charconv>
#include <climits>

#include "base/text.h"

namespace {

using pvs::base::SameTextAZ;
using pvs::base::TrimView;

// Compares with letter case. A text shorter than the prefix yields a shorter piece and so never
// matches.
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
  // from_chars stops at the first character that is no digit, so "96x" parses as 96 but fails the
  // end check. An empty text and an overflowing number fail through ec, and "-5" through the sign
  // test.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

// The text up to the first blank, and what follows the blanks after it.
std::string_view Word(std::string_view& rest) {
  // Consumes the word from rest, so repeated calls walk through a line: "96 packetization-mode=1"
  // returns "96" and leaves "packetization-mode=1". An empty rest gives an empty word.
  rest = TrimView(rest);
  const size_t blank = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : TrimView(rest.substr(blank));
  return word;
}

// Appends each comma-separated base64 unit of list behind a start code; false when one of
// them does not decode.
bool AppendBase64Units(std::string_view list, std::vector<uint8_t>& out) {
  // An empty list succeeds and adds nothing, which lets ParameterSets pass parameters that were
  // absent. After a failure out may still hold earlier units, so the caller has to discard it.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = TrimView(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    // Keeps the buffer size computed below within the int that av_base64_decode takes.
    if (item.size() > INT_MAX / 3) return false;
    const std::string text(item);  // av_base64_decode reads up to a terminating zero
    // Four base64 characters carry three bytes: 8 characters decode to 6 bytes and get a buffer of
    // 9.
    std::vector<uint8_t> unit(item.size() * 3 / 4 + 3);
    const int n = av_base64_decode(unit.data(), text.c_str(), static_cast<int>(unit.size()));
    if (n <= 0) return false;
    out.insert(out.end(), {0, 0, 0, 1});
    // Only the n decoded bytes are copied, since the buffer is larger than the unit.
    out.insert(out.end(), unit.begin(), unit.begin() + n);
  }
  return true;
}

// One payload type of the video m= line. The views point into the text given to ParseSdpVideo, so
// an entry must not outlive that call.
struct TFormat {
  int payloadType = -1;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::string_view encoding;
  // Stays in force when the rtpmap is absent or names no usable rate; 90000 is the usual RTP clock
  // for video.
  int clockRate = 90000;
  std::string_view fmtp;  // the parameters after "a=fmtp:<pt> "
};

std::vector<uint8_t> ParameterSets(AVCodecID codec, std::string_view fmtp) {
  // H.265 sets go in decoding order whatever the order of the parameters.
  std::string_view h264, vps, sps, pps;
  while (!fmtp.empty()) {
    const size_t semicolon = fmtp.find(';');
    const std::string_view param = TrimView(fmtp.substr(0, semicolon));
    fmtp = semicolon == std::string_view::npos ? std::string_view() : fmtp.substr(semicolon + 1);
    // Splits at the first '=' only, because base64 padding puts more of them at the end of a
    // value: "sprop-sps=QgE=" gives the value "QgE=".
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
  // All or nothing: one bad unit drops the units already decoded as well.
  if (!ok) out.clear();
  return out;
}

}  // namespace

// Returns nullopt only when there is no video m= line. A video media without a usable payload type
// still gives a result, with the format fields left at their defaults.
std::optional<TSdpVideo> ParseSdpVideo(std::string_view sdp) {
  TSdpVideo video;
  std::vector<TFormat> formats;  // in the order of the m= line
  enum { kSession, kVideo, kOther } section = kSession;
  bool found = false;

  while (!sdp.empty()) {
    const size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    sdp = lf == std::string_view::npos ? std::string_view() : sdp.substr(lf + 1);
    // SDP lines end in CR LF; a bare LF is accepted too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (StartsWith(line, "m=")) {
      if (found) break;  // only the first video media counts
      std::string_view rest = line.substr(2);
      if (Word(rest) != "video") {
        section = kOther;
        continue;
      }
      section = kVideo;
      found = true;
      Word(rest);  // port
      Word(rest);  // protocol
      while (!rest.empty()) {
        const int pt = Number(Word(rest));
        // RTP payload types have seven bits, so other numbers and words are skipped without
        // dropping the rest of the list.
        if (pt < 0 || pt > 127) continue;
        TFormat format;
        format.payloadType = pt;
        formats.push_back(format);
      }
      continue;
    }
    // Attributes of a media that precedes the video, such as audio, must not reach the result;
    // those before the first m= line belong to the session.
    if (!StartsWith(line, "a=") || section == kOther) continue;
    const std::string_view attribute = line.substr(2);

    if (StartsWith(attribute, "control:")) {
      const std::string value(TrimView(attribute.substr(8)));
      (section == kSession ? video.sessionControl : video.control) = value;
      continue;
    }
    if (section != kVideo) continue;
    const bool rtpmap = StartsWith(attribute, "rtpmap:");
    const bool fmtp = StartsWith(attribute, "fmtp:");
    if (!rtpmap && !fmtp) continue;
    std::string_view rest = attribute.substr(rtpmap ? 7 : 5);
    const int pt = Number(Word(rest));
    TFormat* format = nullptr;
    // A malformed number gives -1, which matches no entry because stored types are 0 to 127.
    for (TFormat& f : formats)
      if (f.payloadType == pt) format = &f;
    if (format == nullptr) continue;
    if (fmtp) {
      format->fmtp = rest;
      continue;
    }
    // "<encoding>/<clock rate>[/<channels>]"
    const std::string_view map = Word(rest);
    // "H264/90000/1" splits into the encoding "H264" and the clock "90000"; the part after the
    // second slash is cut off below.
    const size_t slash = map.find('/');
    const std::string_view encoding = map.substr(0, slash);
    format->encoding = encoding;
    if (SameTextAZ(encoding, "H264"))
      format->codec = AV_CODEC_ID_H264;
    else if (SameTextAZ(encoding, "H265"))
      format->codec = AV_CODEC_ID_HEVC;
    if (slash != std::string_view::npos) {
      std::string_view clock = map.substr(slash + 1);
      clock = clock.substr(0, clock.find('/'));
      const int rate = Number(clock);
      if (rate > 0) format->clockRate = rate;
    }
  }
  if (!found) return std::nullopt;

  // The first format we can read; else the first one, reported as an unknown codec.
  const TFormat* chosen = nullptr;
  // The order of the m= line decides, not that of the rtpmap lines: with "97 96", where 97 is JPEG
  // and 96 is H264, 96 is chosen.
  for (const TFormat& f : formats) {
    if (f.codec != AV_CODEC_ID_NONE) {
      chosen = &f;
      break;
    }
  }
  if (chosen == nullptr && !formats.empty()) chosen = &formats.front();
  if (chosen != nullptr) {
    video.payloadType = chosen->payloadType;
    video.codec = chosen->codec;
    video.encoding = chosen->encoding;
    video.clockRate = chosen->clockRate;
    // ParameterSets treats every codec but H.264 as H.265, so an unknown one must not get there.
    if (chosen->codec != AV_CODEC_ID_NONE)
      video.parameterSets = ParameterSets(chosen->codec, chosen->fmtp);
  }
  return video;
}

// An empty control or "*" means the base itself, and an absolute URL replaces it. Otherwise the
// two are joined by exactly one slash: a base ending in "live/" and the control "/trackID=1" give
// "live/trackID=1".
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
