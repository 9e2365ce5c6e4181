#pragma once
// How the settings file read, in one line for the operator: the server starts whatever the
// file holds (defaults where it fails), so a missing or damaged file must at least be said.

#include <string>

#include "settings/pellmar_settings.h"

enum class TSettingsFileState {
  Complete,    // read whole
  Missing,     // no file: the defaults
  Unreadable,  // exists but cannot be opened or decoded: the defaults
  TooLarge,    // over kMaxSettingsFileBytes, not read: the defaults
  Damaged,     // read up to a damage: what came before it is kept
};

struct TSettingsFileReport {
  TSettingsFileState State = TSettingsFileState::Complete;
  std::string Path;
  int32_t Cameras = 0;        // cameras read
  uint64_t Bytes = 0;         // the file's size
  bool NothingKept = false;   // Damaged, and nothing differs from the defaults
};

// Loads path into settings as the server does and says how that went.
TSettingsFileReport LoadSettingsReport(const std::string& path, TPellmarSettings& settings);
// Empty for a complete file, else one line (English) naming the file and what was kept.
std::string SettingsFileWarning(const TSettingsFileReport& report);
