#pragma once
// Since when a camera the pages show as lost has been lost, as the event journal tells it:
// the loss no restoration followed, in this run of the server; a camera that has not been
// linked at all in this run is lost since the server started.
//
// Thread-safe; the journal is read outside the lock. An answer is kept while the camera's
// state stays the same, so a page polling the states costs the journal nothing more.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/event_journal.h"

class TLostSince {
 public:
  using TEvents =
      std::function<std::vector<pvs::journal::TEventRow>(const pvs::journal::TEventQuery& query)>;

  explicit TLostSince(TEvents events) : FEvents(std::move(events)) {}

  // link as in TWebCameraState ("online" forgets the camera). Milliseconds since 1970
  // (UTC), or -1 when the journal does not tell, or not yet (its rows are written a moment
  // after the fact).
  int64_t Since(const std::string& camera, const std::string& link);

 private:
  std::optional<pvs::journal::TEventRow> Newest(const std::string& camera, const char* kind) const;

  TEvents FEvents;
  std::mutex FLock;
  int64_t FStartedMs = -1;                                        // this run's start, once read
  std::map<std::string, std::pair<std::string, int64_t>> FKnown;  // camera: link, since
};
