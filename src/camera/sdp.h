#pragma once
// The part of a camera's SDP (RTSP DESCRIBE answer) our RTSP client needs: the first video
// stream and the first audio stream. Pure functions over text; any thread. Bounded: lines and
// values of any length are handled without growing anything beyond the input's size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct TSdpVideo {
  // H.264 or H.265 by the rtpmap's encoding name (case-blind); AV_CODEC_ID_NONE for another
  // codec (the caller refuses it as not supported).
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::string encoding;  // the rtpmap's name as written ("H264", "JPEG"); "" without rtpmap
  int payloadType = -1;
  int clockRate = 90000;
  std::string sessionControl;  // session-level a=control, "" when absent
  std::string control;         // the video media's a=control, "" when absent
  // Parameter sets from sprop-parameter-sets (H.264) or sprop-vps/-sps/-pps (H.265), base64
  // decoded, each behind 00 00 00 01; empty when absent or undecodable.
  std::vector<uint8_t> parameterSets;
};

struct TSdpAudio {
  // AAC (mpeg4-generic with AU headers), G.711 A-law or µ-law (static payload types 8 and 0,
  // or dynamic by the rtpmap's name); AV_CODEC_ID_NONE for anything else.
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::string encoding;  // "PCMA", "mpeg4-generic", "" for an unknown type without rtpmap
  int payloadType = -1;
  int clockRate = 8000;
  int channels = 1;
  std::string control;  // the audio media's a=control
  // AAC only: the AudioSpecificConfig from config= and the AU header's field widths in bits.
  std::vector<uint8_t> config;
  int sizeLength = 0;
  int indexLength = 0;
  int indexDeltaLength = 0;
};

// The first "m=video" media of the SDP with its attributes; nullopt when there is none.
std::optional<TSdpVideo> ParseSdpVideo(std::string_view sdp);
// The first "m=audio" media: its first format we can read, else its first format with codec
// AV_CODEC_ID_NONE; nullopt when there is none.
std::optional<TSdpAudio> ParseSdpAudio(std::string_view sdp);

// The URL to SETUP: control "*" or "" -> base; absolute ("rtsp://...", case-blind) -> as is;
// relative -> base and control joined with exactly one '/'. base is the answer's
// Content-Base (or Content-Location), else the DESCRIBE URL.
std::string ResolveControlUrl(const std::string& base, const std::string& control);
