/*
 * Keeps a table from numeric handles to shared entries and forwards stream calls to the sinks in
 * them. Each forwarding function looks up its entry under the registry lock, releases that lock
 * and then calls the sink under the entry's own lock, so a slow sink does not hold up the table.
 * Entry locks are not recursive: a sink must not unregister itself from inside one of these calls.
 */
#include "external/camera_sdk/frame_sink.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// Each entry has its own lock so that drawing one camera never waits for another, and
// unregistering waits only for a delivery into that very sink.
struct TSinkEntry {
  std::mutex lock;
  TFrameSink* sink = nullptr;
};

struct TSinkRegistry {
  std::mutex lock;
  uint32_t nextHandle = 1;
  std::map<uint32_t, std::shared_ptr<TSinkEntry>> entries;
};

TSinkRegistry& Registry() {
  static TSinkRegistry registry;
  return registry;
}

std::shared_ptr<TSinkEntry> FindEntry(uint32_t handle) {
  if (handle == 0) return nullptr;
  TSinkRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(handle);
  return it == r.entries.end() ? nullptr : it->second;
}

}  // namespace

uint32_t RegisterFrameSink(TFrameSink* sink) {
  TSinkRegistry& r = Registry();
  auto entry = std::make_shared<TSinkEntry>();
  entry->sink = sink;
  std::lock_guard guard(r.lock);
  uint32_t handle = r.nextHandle++;
  // Unsigned wrap: after handing out 4294967295 the counter becomes 0, which means "no sink", so
  // it restarts at 1.
  if (r.nextHandle == 0) r.nextHandle = 1;
  r.entries[handle] = std::move(entry);
  return handle;
}

void UnregisterFrameSink(uint32_t handle) {
  std::shared_ptr<TSinkEntry> entry;
  {
    TSinkRegistry& r = Registry();
    std::lock_guard guard(r.lock);
    auto it = r.entries.find(handle);
    if (it == r.entries.end()) return;
    entry = std::move(it->second);
    r.entries.erase(it);
  }
  std::lock_guard guard(entry->lock);  // waits for a delivery in progress
  // A caller that found the entry before the erase still shares it; the null tells it that the
  // sink is gone.
  entry->sink = nullptr;
}

bool FrameSinkWantsFrames(uint32_t handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->lock);
  return entry->sink != nullptr && entry->sink->WantsFrames();
}

bool DeliverToFrameSink(uint32_t handle, const TVideoFrame& frame) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->lock);
  // Asked again under the lock, since the sink may have been hidden or unregistered after the
  // reader's own check.
  if (entry->sink == nullptr || !entry->sink->WantsFrames()) return false;
  entry->sink->DeliverFrame(frame);
  return true;
}

void EndFrameSinkStream(uint32_t handle) {
  auto entry = FindEntry(handle);
  if (!entry) return;
  std::lock_guard guard(entry->lock);
  if (entry->sink != nullptr) entry->sink->StreamEnded();
}

void LoseFrameSinkStream(uint32_t handle) {
  auto entry = FindEntry(handle);
  if (!entry) return;
  std::lock_guard guard(entry->lock);
  if (entry->sink != nullptr) entry->sink->StreamLost();
}
