/*
 * Loads the settings text, classifies the outcome and turns that record into one sentence for the
 * operator. The stat call finds a missing file and supplies the size before the text is read; the
 * parse result then decides between complete and damaged. The caller's settings are touched only
 * by the parse, so the earlier failures leave them as passed in.
 */
#include "settings/settings_file_report.h"

#include <sys/stat.h>

#include "settings/xml_data.h"

TSettingsFileReport LoadSettingsReport(const std::string& path, TPellmarSettings& settings) {
  TSettingsFileReport r;
  r.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    r.State = TSettingsFileState::Missing;
    return r;
  }
  r.Bytes = static_cast<uint64_t>(st.st_size);
  std::string text;
  switch (ReadSettingsFileText(path, text)) {
    case TFileTextRead::Read:
      break;
    case TFileTextRead::Unreadable:
      r.State = TSettingsFileState::Unreadable;
      return r;
    case TFileTextRead::TooLarge:
      r.State = TSettingsFileState::TooLarge;
      return r;
  }
  if (settings.ReadFromText(text)) return r;
  r.State = TSettingsFileState::Damaged;
  r.Cameras = settings.Count();
  TStringList read, defaults;
  settings.WriteToStrings(read);
  TPellmarSettings().WriteToStrings(defaults);
  // Comparing the written lines covers cameras and general settings at once: a single camera or
  // one general value off its default makes them differ.
  r.NothingKept = read == defaults;
  return r;
}

std::string SettingsFileWarning(const TSettingsFileReport& r) {
  switch (r.State) {
    case TSettingsFileState::Complete:
      return {};
    case TSettingsFileState::Missing:
      return "no settings file " + r.Path + ": running with the defaults (no cameras)";
    case TSettingsFileState::Unreadable:
      return "cannot read the settings file " + r.Path +
             ": running with the defaults (no cameras)";
    case TSettingsFileState::TooLarge:
      // Shifting right by 20 divides by 1048576, giving the limit in whole MB.
      return "the settings file " + r.Path + " is not read: it holds " + std::to_string(r.Bytes) +
             " bytes, more than the " + std::to_string(kMaxSettingsFileBytes >> 20) +
             " MB a settings file may have; running with the defaults (no cameras)";
    case TSettingsFileState::Damaged:
      break;
  }
  // Only Damaged gets here; the other states have returned above.
  if (r.NothingKept)
    return "the settings file " + r.Path +
           " is damaged or not a settings file: nothing could be read, the defaults apply "
           "(no cameras)";
  return "the settings file " + r.Path + " is damaged: kept what precedes the damage (" +
         std::to_string(r.Cameras) + (r.Cameras == 1 ? " camera" : " cameras") +
         " and the general settings read so far); defaults apply to the rest";
}
