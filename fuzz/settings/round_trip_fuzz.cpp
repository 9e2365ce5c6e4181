// Settings built from arbitrary bytes are saved to a file and loaded again. Loading never
// fails; every camera, number and switch comes back whatever the texts hold, and so do
// texts that are valid UTF-8 of the Windows-1251 repertoire without the characters the
// file form reserves (see Safe below) or blanks at their ends. A text that does not come
// back is one ValuesChangedBySave names, and what was loaded comes back whole.
//   fuzz_settings_round_trip fuzz/settings/corpus_round_trip
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "settings/pellmar_settings.h"
#include "settings/text_codec.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t Bits32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  // A length byte (0 to 63), then that many bytes.
  std::string Text() {
    size_t n = Byte() & 63u;
    std::string s;
    while (n-- > 0 && p_ < end_) s.push_back(static_cast<char>(*p_++));
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Texts the file holds as they are: one line, no markup characters, no blanks at the ends
// (values are trimmed when read), and every character in Windows-1251.
bool Safe(const std::string& s, bool escaped) {
  if (!IsValidUtf8(s) || Cp1251ToUtf8(Utf8ToCp1251(s)) != s) return false;
  if (!s.empty() && (static_cast<unsigned char>(s.front()) <= 32 ||
                     static_cast<unsigned char>(s.back()) <= 32))
    return false;
  // Escaped texts keep quotes, angle brackets and line breaks, but an ampersand could be
  // read as the start of an escape word.
  const char* reserved = escaped ? "&" : "<>\r\n";
  return s.find('\0') == std::string::npos &&
         s.find_first_of(reserved) == std::string::npos;
}

// The same bytes made into a text the file form holds: read as Windows-1251, reserved
// characters dropped, blanks at the ends trimmed.
std::string Clean(const std::string& raw, bool escaped) {
  std::string s;
  for (char c : Cp1251ToUtf8(raw))
    if (c != '\0' && std::string_view(escaped ? "&" : "<>\r\n").find(c) == std::string_view::npos)
      s.push_back(c);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.pop_back();
  size_t start = 0;
  while (start < s.size() && static_cast<unsigned char>(s[start]) <= 32) ++start;
  return s.substr(start);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Path() {
  static const std::string path =
      (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
      "/pvs_fuzz_settings_" + std::to_string(getpid()) + ".xml";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReader in(data, size);
  TPellmarSettings saved;
  bool safe = true;
  const uint8_t switches = in.Byte();
  // Raw bytes mostly make texts the file cannot hold; half the inputs get texts it can.
  const bool clean = switches & 8;
  auto text = [&](std::string& field, bool escaped) {
    field = clean ? Clean(in.Text(), escaped) : in.Text();
    safe = safe && Safe(field, escaped);
  };
  THikVisionGeneralSettings& g = saved.General;
  g.service_enabled = switches & 1;
  g.http_port = static_cast<uint16_t>(in.Bits32());
  text(g.http_username, false);
  text(g.http_password, false);
  text(g.base_folder, false);
  // Stored as 32-bit signed decimals: larger sizes are not meant to be read back.
  g.MaxDVRCamSize = in.Bits32() & 0x7FFFFFFFu;
  g.MaxVideoFileSize = in.Bits32() & 0x7FFFFFFFu;
  const int cameras = (switches >> 1) & 3;
  for (int i = 0; i < cameras; ++i) {
    THikVisionCAMSettings c;
    text(c.name, false);
    text(c.description, true);
    text(c.ip_address, false);
    text(c.user_name, false);
    text(c.password, false);
    const uint8_t b = in.Byte();
    c.enabled = b & 1;
    c.icmp_enabled = b & 2;
    c.save_data = b & 4;
    c.http_enabled = b & 8;
    c.icmp_timeout = static_cast<int32_t>(in.Bits32());
    c.ICMPTryCountLimit = static_cast<uint16_t>(in.Bits32());
    text(c.CheckConnectionTagName, false);
    c.shapshot_width = static_cast<uint16_t>(in.Bits32());
    c.shapshot_height = static_cast<uint16_t>(in.Bits32());
    text(c.conditions, true);
    c.saving_time = static_cast<int32_t>(in.Bits32());
    c.MaxContinuousSavingTime = static_cast<int32_t>(in.Bits32());
    text(c.RecordStateTagName, false);
    saved.AddCamera(c);
  }

  const std::vector<TUnsavableValue> changes = ValuesChangedBySave(saved);
  Require(saved.SaveToFile(Path()));
  TPellmarSettings loaded;
  Require(loaded.LoadFromFile(Path()));
  // What was loaded is saved as it is: the file is a fixed point from the first save on.
  Require(ValuesChangedBySave(loaded).empty());
  Require(loaded.SaveToFile(Path()));
  const std::string second = FileBytes(Path());
  TPellmarSettings again;
  Require(again.LoadFromFile(Path()));
  Require(again.SaveToFile(Path()));
  Require(FileBytes(Path()) == second);
  unlink(Path().c_str());

  const THikVisionGeneralSettings& l = loaded.General;
  Require(l.service_enabled == g.service_enabled && l.http_port == g.http_port &&
          l.MaxDVRCamSize == g.MaxDVRCamSize && l.MaxVideoFileSize == g.MaxVideoFileSize);
  // Whatever the texts hold, the file keeps its shape: every camera, number and switch.
  Require(loaded.Count() == saved.Count());
  for (int32_t i = 0; i < saved.Count(); ++i) {
    const THikVisionCAMSettings& a = *saved.GetItem(i);
    const THikVisionCAMSettings& b = *loaded.GetItem(i);
    Require(a.enabled == b.enabled && a.icmp_enabled == b.icmp_enabled &&
            a.icmp_timeout == b.icmp_timeout && a.ICMPTryCountLimit == b.ICMPTryCountLimit &&
            a.save_data == b.save_data && a.http_enabled == b.http_enabled &&
            a.shapshot_width == b.shapshot_width && a.shapshot_height == b.shapshot_height &&
            a.saving_time == b.saving_time &&
            a.MaxContinuousSavingTime == b.MaxContinuousSavingTime);
  }
  auto kept = [&](int32_t camera, const char* key, const std::string& a, const std::string& b) {
    if (a == b) return;
    bool named = false;
    for (const TUnsavableValue& v : changes) named = named || (v.Camera == camera && v.Key == key);
    Require(named);
  };
  kept(-1, "http_username", g.http_username, l.http_username);
  kept(-1, "http_password", g.http_password, l.http_password);
  kept(-1, "base_folder", g.base_folder, l.base_folder);
  for (int32_t i = 0; i < saved.Count(); ++i) {
    const THikVisionCAMSettings& a = *saved.GetItem(i);
    const THikVisionCAMSettings& b = *loaded.GetItem(i);
    kept(i, "name", a.name, b.name);
    kept(i, "description", a.description, b.description);
    kept(i, "ip_address", a.ip_address, b.ip_address);
    kept(i, "user_name", a.user_name, b.user_name);
    kept(i, "password", a.password, b.password);
    kept(i, "conditions", a.conditions, b.conditions);
  }
  if (!safe) return 0;
  Require(changes.empty());
  Require(l.http_username == g.http_username && l.http_password == g.http_password &&
          l.base_folder == g.base_folder);
  for (int32_t i = 0; i < saved.Count(); ++i) {
    const THikVisionCAMSettings& a = *saved.GetItem(i);
    const THikVisionCAMSettings& b = *loaded.GetItem(i);
    Require(a.name == b.name && a.description == b.description &&
            a.ip_address == b.ip_address && a.user_name == b.user_name &&
            a.password == b.password && a.CheckConnectionTagName == b.CheckConnectionTagName &&
            a.conditions == b.conditions && a.RecordStateTagName == b.RecordStateTagName);
  }
  return 0;
}
