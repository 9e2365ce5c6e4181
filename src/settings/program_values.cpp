/*
 * Holds process-wide values: atomics for the numbers, and a string reached only under one mutex,
 * because a std::string cannot be read while another thread assigns it.
 */
#include "settings/program_values.h"

#include <mutex>

#include "settings/ini_file.h"

std::atomic<uint16_t> SnapshotWaitingInterval{kDefaultSnapshotWaitingInterval};
std::atomic<uint32_t> ArchiveSizeLimit{5120};
std::atomic<int32_t> SnapshotCounter{1};

namespace {

// Built on first call, so the folder functions also work during static initialisation.
std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}

std::string& FolderValue() {
  static std::string value;
  return value;
}

}  // namespace

std::string ArchiveBaseFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return FolderValue();
}

void SetArchiveBaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  FolderValue() = folder;
}

uint16_t LoadSnapshotWaitingInterval(const TIniFile& ini) {
  const int32_t raw =
      ini.ReadInteger("snapshot", "snapshot_waiting_interval", kDefaultSnapshotWaitingInterval);
  // Negative values wrap too: -1 gives 65535.
  const auto value = static_cast<uint16_t>(static_cast<uint32_t>(raw) & 0xFFFFu);
  SnapshotWaitingInterval.store(value);
  return value;
}
