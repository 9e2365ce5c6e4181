#pragma once
// The browser interface on a port of its own, beside the snapshot service: the live wall
// ("/"), a page per camera with its archive and a player ("/camera/<name>"), the event
// journal ("/events"), the current
// picture ("/live/<name>"), recordings with byte ranges ("/recordings/<name>/<file>"), a span
// of the archive as one MP4 ("/export/<name>?from=&to="), a
// JSON API ("/api/cameras", "/api/cameras/<name>/recordings?page=N",
// "/api/cameras/<name>/timeline?day=YYYY-MM-DD", "/api/events") and "/metrics".
// Read-only: nothing on it changes settings or files. Same user and password as the
// snapshot service, asked for with a Basic challenge so that browsers prompt.
//
//   TWebService web(&settings, sources);
//   web.SetPort(port);            // INI [web] port; 0 = off
//   error = web.Start();          // "" = listening
//   ...
//   web.Stop();                   // no handler runs afterwards
//
// The settings and whatever the sources reach must outlive Stop().

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/failed_logins.h"
#include "http/http_request_reader.h"
#include "journal/event_journal.h"
#include "settings/pellmar_settings.h"
#include "web/web_archive.h"
#include "web/web_lost_since.h"

class THttpServer;
struct THttpResponse;

// What the page shows of a camera right now.
struct TWebCameraState {
  // "online", "offline", "connecting" or "stream-lost" (connected, but no pictures arrive).
  std::string Link = "offline";
  // "idle", "recording" (pictures reach the file), "waiting" (begun, no picture in the file
  // yet or the stream is lost) or "failed" (the last write failed; the next part is being
  // tried).
  std::string Recording = "idle";
  uint64_t Reconnects = 0;  // links made again after a loss, this run
};

// Where the interface reads the running server; called on request threads, several at
// once, so each must be thread-safe and must not wait on a camera.
struct TWebSources {
  std::function<TWebCameraState(const THikVisionCAMSettings& camera)> CameraState;
  // The camera's current picture as JPEG through the snapshot service's capture path
  // (shared with snapshot requests for the same camera), or null.
  std::function<std::shared_ptr<const std::string>(const THikVisionCAMSettings& camera)>
      LivePicture;
  // The camera's archive folder, ending with '/'.
  std::function<std::string(const THikVisionCAMSettings& camera)> ArchiveFolder;
  // Snapshots the snapshot service has answered so far.
  std::function<uint64_t()> SnapshotsServed;
  // Rows of the event journal, newest first; empty when there is no journal.
  std::function<std::vector<pvs::journal::TEventRow>(const pvs::journal::TEventQuery& query)>
      Events;
};

class TWebService {
 public:
  static constexpr size_t kPageSize = 50;
  // Rows of a day's timeline at most (the newest when there are more).
  static constexpr int kTimelineEvents = 50000;

  TWebService(const TPellmarSettings* settings, TWebSources sources);
  ~TWebService();
  TWebService(const TWebService&) = delete;
  TWebService& operator=(const TWebService&) = delete;

  void SetPort(uint16_t port) { FPort = port; }
  // "" or "0.0.0.0": all local IPv4 addresses.
  void SetBindAddress(const std::string& address) { FBindAddress = address; }
  void SetHttpLimits(const THttpLimits& limits) { FLimits = limits; }
  // The port bound after a successful Start, else the one set.
  uint16_t Port() const;

  // "" on success, else why it could not listen.
  std::string Start();
  void Stop();

  // Answers one request; pool threads, several at once. Never throws.
  void Handle(const THttpRequest& request, THttpResponse& response);
  // Where the counts of wrong passwords go (one line a minute per client address; what is
  // still counted when the service stops goes out then), and the monotonic clock in ms they
  // are counted by (default the steady clock).
  void SetStatusLine(std::function<void(const std::string& line)> statusLine);
  void SetMonotonicClock(std::function<int64_t()> nowMs);

 private:
  void Route(const THttpRequest& request, THttpResponse& response);
  // presented: the request carried credentials (wrong ones when the answer is false).
  bool Authorized(const THttpRequest& request, bool& presented) const;
  void ReportFailedLogins(int64_t nowMs);
  // The enabled camera of that name, or null.
  const THikVisionCAMSettings* Camera(const std::string& name) const;
  void CamerasJson(THttpResponse& response);
  void RecordingsJson(const THikVisionCAMSettings& camera, const std::string& target,
                      THttpResponse& response);
  // /api/cameras/<name>/timeline?day=YYYY-MM-DD
  void TimelineJson(const THikVisionCAMSettings& camera, const std::string& target,
                    THttpResponse& response);
  // The recordings of the camera's folder in [fromMs, toMs), oldest first.
  std::vector<TWebSpan> Spans(const THikVisionCAMSettings& camera, const std::string& folder,
                              int64_t fromMs, int64_t toMs);
  void Recording(const THikVisionCAMSettings& camera, const std::string& file,
                 const THttpRequest& request, THttpResponse& response);
  // /export/<name>?from=&to=: one MP4 of the span, made while it is sent.
  void Export(const THikVisionCAMSettings& camera, const std::string& target,
              THttpResponse& response);
  void Metrics(THttpResponse& response);
  // /api/events?camera=&kind=&from=&to=&limit=&before=
  void EventsJson(const std::string& target, THttpResponse& response);
  void Count(int status);

  const TPellmarSettings* FSettings;
  TWebSources FSources;
  std::string FBindAddress = "0.0.0.0";
  uint16_t FPort = 0;
  std::atomic<uint16_t> FBoundPort{0};
  THttpLimits FLimits;
  std::unique_ptr<THttpServer> FServer;
  TFailedLogins FFailedLogins{"Веб-интерфейс"};
  std::function<void(const std::string& line)> FStatusLine;
  std::function<int64_t()> FNowMs;
  std::mutex FReportLock;
  const int64_t FStartedAt;  // seconds since the epoch

  TDurationCache FDurations;
  TLostSince FLostSince;
  mutable std::mutex FCountLock;
  std::map<int, uint64_t> FReplies;  // by status
  uint64_t FLiveFailures = 0;
  // Recordings begun in this run, by camera and file: the largest size seen. Files purged
  // since still count, so the sum only grows.
  std::map<std::string, std::map<std::string, uint64_t>> FRecorded;
};
