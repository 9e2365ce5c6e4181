// Feeds arbitrary bytes to the settings file reader (as file bytes in Windows-1251) and to
// the element reader. Run: fuzz_settings_reader fuzz/settings/corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/pellmar_settings.h"
#include "settings/text_codec.h"
#include "settings/xml_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = Cp1251ToUtf8(raw);
  if (!IsValidUtf8(text)) std::abort();

  TStringList lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  TPellmarSettings settings;
  settings.ReadFromStrings(lines);

  // Whatever was read must be written as valid Windows-1251 (0x98 is the one byte the
  // code page leaves undefined) and read again without harm.
  TStringList written;
  settings.WriteToStrings(written);
  for (const auto& line : written) {
    if (Utf8ToCp1251(line).find('\x98') != std::string::npos) std::abort();
  }
  TPellmarSettings again;
  again.ReadFromStrings(written);

  TXMLDataItem item;
  if (item.Parse(text)) {
    (void)item.GetAttribute("id", "");
    (void)item.GetAttributeInt("eventtype", 0);
  }
  std::string rest = text;
  std::string element;
  for (int n = 0; n < 64; ++n) {
    const size_t before = rest.size();
    ExtractNextElement(rest, element);
    if (element.empty()) break;
    if (rest.size() >= before) std::abort();  // every cut must shorten the text
  }
  (void)AnsiUpperCase(text);
  (void)XmlUnescape(XmlEscape(text));
  return 0;
}
