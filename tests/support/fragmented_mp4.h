#pragma once
// A fragmented MP4 as the recorder writes it, built by hand: a head with one video track at
// time scale 90000, then one fragment a second of 25 pictures.

#include <cstdint>
#include <string>

namespace pvs::test {

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string Box(const char* type, const std::string& body) {
  return Be32(static_cast<uint32_t>(body.size() + 8)) + type + body;
}
inline std::string FullBox(const char* type, uint32_t versionFlags, const std::string& body) {
  return Box(type, Be32(versionFlags) + body);
}

// seconds fragments; their durations in each run (flag 0x100) or, when perSample is false,
// from the track's default (trex); pictureBytes of picture data per fragment.
inline std::string FragmentedMp4(uint32_t seconds, bool perSample = true,
                                 size_t pictureBytes = 500) {
  const std::string mdhd = FullBox("mdhd", 0, Be32(0) + Be32(0) + Be32(90000) + Be32(0) + Be32(0));
  const std::string trex = FullBox("trex", 0, Be32(1) + Be32(1) + Be32(3600) + Be32(0) + Be32(0));
  std::string file = Box("ftyp", std::string("isom\0\0\2\0isomiso2avc1mp41", 24)) +
                     Box("moov", FullBox("mvhd", 0, std::string(96, '\0')) +
                                     Box("trak", Box("mdia", mdhd)) + Box("mvex", trex));
  for (uint32_t at = 0; at < seconds; ++at) {
    std::string run = Be32(25);
    for (int i = 0; perSample && i < 25; ++i) run += Be32(3600);
    file += Box("moof", FullBox("mfhd", 0, Be32(at + 1)) +
                            Box("traf", FullBox("tfhd", 0x020000, Be32(1)) +
                                            FullBox("tfdt", 0, Be32(at * 90000)) +
                                            FullBox("trun", perSample ? 0x100 : 0, run))) +
            Box("mdat", std::string(pictureBytes, 'v'));
  }
  return file;
}

}  // namespace pvs::test
