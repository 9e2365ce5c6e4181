#include "camera/annex_b.h"

namespace {

bool StartCodeAt(const uint8_t* d, size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }

}  // namespace

bool IsAnnexB(const AVCodecParameters* par) {
  if (par == nullptr || (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC))
    return false;
  return par->extradata_size == 0 || par->extradata[0] != 1;
}

bool AnnexBHasUnit(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (!StartCodeAt(data, i)) continue;
    size_t j = i + 3;
    while (j < size && data[j] == 0) ++j;
    // A unit, unless the zeros lead straight into the next start code.
    if (j < size && (data[j] != 1 || j - (i + 3) < 2)) return true;
    i = j - 3;
  }
  return false;
}

void ForEachAnnexBUnit(const uint8_t* data, size_t size,
                       const std::function<void(const uint8_t*, size_t)>& unit) {
  size_t begin = 0;  // offset of the current unit's first byte, 0 before the first start code
  auto take = [&](size_t end) {
    // Zeros before the next start code belong to it (a 4-byte start code or padding).
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) unit(data + begin, end - begin);
  };
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (!StartCodeAt(data, i)) continue;
    if (begin > 0) take(i);
    begin = i + 3;
    i += 2;
  }
  if (begin > 0) take(size);
}

std::vector<uint8_t> AnnexBParameterSets(const uint8_t* data, size_t size, AVCodecID codec) {
  std::vector<uint8_t> out;
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return out;
  ForEachAnnexBUnit(data, size, [&](const uint8_t* unit, size_t n) {
    const uint8_t h = unit[0];
    const bool set = codec == AV_CODEC_ID_H264
                         ? ((h & 0x1F) == 7 || (h & 0x1F) == 8)
                         : (((h >> 1) & 0x3F) >= 32 && ((h >> 1) & 0x3F) <= 34);
    if (!set) return;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit, unit + n);
  });
  return out;
}
