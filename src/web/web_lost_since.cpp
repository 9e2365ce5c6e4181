/*
 * Dates a loss by comparing the camera's newest loss and restoration rows with the newest
 * server-started row. An answer remembered for the same link state is returned at once; otherwise
 * the journal is read with the lock released, and the lock is taken again to store the start and
 * the answer.
 */
#include "web/web_lost_since.h"

std::optional<pvs::journal::TEventRow> TLostSince::Newest(const std::string& camera,
                                                          const char* kind) const {
  pvs::journal::TEventQuery query;
  query.Camera = camera;
  query.Kind = kind;
  query.Limit = 1;
  std::vector<pvs::journal::TEventRow> rows = FEvents(query);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t TLostSince::Since(const std::string& camera, const std::string& link) {
  int64_t started = -1;
  {
    std::lock_guard guard(FLock);
    if (link == "online") {
      FKnown.erase(camera);
      return -1;
    }
    const auto it = FKnown.find(camera);
    if (it != FKnown.end() && it->second.first == link) return it->second.second;
    started = FStartedMs;
  }
  if (!FEvents) return -1;
  if (started < 0) {
    // The server's own rows name no camera.
    const auto row = Newest("", "server-started");
    if (!row) return -1;
    started = row->TimeMs;
  }
  const bool stream = link == "stream-lost";
  const auto lost = Newest(camera, stream ? "stream-lost" : "link-lost");
  const auto restored = Newest(camera, stream ? "stream-restored" : "link-restored");
  // With the start at 1000, a loss at 5000 with Id 12 and a restoration with Id 11 give 5000; a
  // restoration with Id 13 gives -1.
  const bool lostNow = lost && lost->TimeMs >= started && (!restored || restored->Id < lost->Id);
  // No link in this run at all: lost since the start. A stream is only lost once it was up.
  const bool neverLinked =
      !stream && (!lost || lost->TimeMs < started) && (!restored || restored->TimeMs < started);
  const int64_t since = lostNow ? lost->TimeMs : neverLinked ? started : -1;
  std::lock_guard guard(FLock);
  FStartedMs = started;
  // An answer of -1 is not kept, so the next call reads the journal again.
  if (since >= 0) FKnown[camera] = {link, since};
  return since;
}
