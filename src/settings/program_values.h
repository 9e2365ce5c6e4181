#pragma once
// Program-wide values fixed at start-up and read by worker threads afterwards. All are
// safe to read from any thread.

#include <atomic>
#include <cstdint>
#include <string>

class TIniFile;

// How long (ms) a snapshot request waits for the camera's picture file.
extern std::atomic<uint16_t> SnapshotWaitingInterval;
constexpr uint16_t kDefaultSnapshotWaitingInterval = 5000;
// Archive size limit per camera, MB (copy of MaxDVRCamSize).
extern std::atomic<uint32_t> ArchiveSizeLimit;
// Numbering of temporary snapshot files; starts at 1.
extern std::atomic<int32_t> SnapshotCounter;

// Archive base folder with a trailing '/'; empty until start-up sets it.
std::string ArchiveBaseFolder();
void SetArchiveBaseFolder(const std::string& folder);

// Reads [snapshot] snapshot_waiting_interval (default 5000), keeps it modulo 65536 (so
// 70000 gives 4464), stores it in SnapshotWaitingInterval and returns it.
uint16_t LoadSnapshotWaitingInterval(const TIniFile& ini);
