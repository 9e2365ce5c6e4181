#pragma once
// The snapshot HTTP service: GET /<camera>/snapshot.jpg answers the camera's current
// picture, captured through the camera SDK into a temporary file, scaled to the camera's
// snapshot size and encoded as JPEG. The host creates one service for the whole run:
//
//   TSnapshotService http(&settings);              // reads the settings, never changes them
//   http.SetPort(settings.General.http_port);
//   if (settings.General.service_enabled) error = http.Start();  // "" = listening
//   ...
//   http.Stop();                                   // shutdown: no handler runs afterwards
//
// The settings object must outlive the service (or at least its Stop()).
//
// With a second stream configured (CameraSnapshotPath of the camera layer) the pictures come
// from it: a live view of that stream opens with a camera's first capture, keeps its decoder
// in step while captures come and closes after kSecondStreamIdleMs without one. A capture the
// second stream cannot serve is taken from the main stream, and the status log says so once, until
// the second stream delivers again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/failed_logins.h"
#include "http/http_request_reader.h"
#include "settings/app_paths.h"
#include "settings/pellmar_settings.h"

class THttpServer;

// What the handler needs of a request; the HTTP layer fills it in.
struct TSnapshotRequest {
  std::string Document;     // request path, percent-escapes decoded, no query string
  bool AuthExists = false;  // a well-formed Basic Authorization header was sent
  std::string AuthUsername;
  std::string AuthPassword;
  std::string PeerAddress;  // the client's address, for the count of wrong passwords
};

// The reply the handler fills in. The body is ContentStream when HasContentStream is set,
// ContentText otherwise.
struct TSnapshotReply {
  int ResponseNo = 200;
  std::string ContentType = "text/plain";
  std::string ContentText;
  bool HasContentStream = false;
  std::string ContentStream;

  const std::string& Body() const { return HasContentStream ? ContentStream : ContentText; }
};

// Time source of the wait for a capture file. NowMs is monotonic; SleepMs pauses the
// calling thread. Tests install a fake that advances time on SleepMs.
class TSnapshotClock {
 public:
  virtual ~TSnapshotClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int32_t ms) = 0;
};

class TSnapshotService {
 public:
  // tempFolder receives the capture files "<camera>_<n>.tmp"; it must exist.
  explicit TSnapshotService(const TPellmarSettings* settings,
                            std::string tempFolder = AppPaths().TempFolder());
  // Stops the service.
  ~TSnapshotService();
  TSnapshotService(const TSnapshotService&) = delete;
  TSnapshotService& operator=(const TSnapshotService&) = delete;

  // Takes effect at the next Start. 0 picks a free port (Port() tells which).
  void SetPort(uint16_t port);
  // The port set, or after a successful Start the port actually bound.
  uint16_t Port() const;
  // Default "0.0.0.0": all local IPv4 addresses.
  void SetBindAddress(const std::string& address);
  // Window thread only; before Start. The clock also measures the connections' deadlines.
  void SetClock(std::shared_ptr<TSnapshotClock> clock);
  // Bounds of requests and connections; before Start. The defaults suit a site.
  void SetHttpLimits(const THttpLimits& limits);
  // Makes the service look at its connections' deadlines now (after a test's clock moved).
  void CheckDeadlinesNow();
  // Where the service's status lines go (wrong passwords); before Start. Called on the
  // service's own threads.
  void SetStatusLine(std::function<void(const std::string& line)> statusLine);
  // Writes the line of each client address whose minute of wrong passwords has passed.
  // The service's own thread calls it four times a second from the first wrong password on.
  void ReportFailedLogins();
  // Request threads running now (they end after a minute idle, down to a few).
  size_t RequestThreads() const;

  // Binds and starts listening; returns "" on success (also when already running) or the
  // reason it could not, e.g. the port being in use.
  std::string Start();
  // Closes the listening socket, lets running requests end (a request waiting for its
  // picture gives up at once) and joins every thread: no handler runs after it returns.
  // Safe to call when not started and more than once.
  void Stop();
  bool Active() const;

  // Answers one request; runs on pool threads, several at once. Never throws.
  void OnHTTPCommandGet(const TSnapshotRequest& request, TSnapshotReply& reply);
  // Deletes a leftover file of that name, then asks the camera SDK for the current picture
  // of the camera's live view. True when the SDK accepted the call.
  bool CaptureCAMPicture(const THikVisionCAMSettings& camera, const std::string& fileName);
  // The camera's current picture scaled to width x height (either 0: its own size) as JPEG, or
  // null when the capture failed or did not finish in time. Requests for the same camera and
  // size that arrive while a capture for it is under way share that capture: one temporary
  // file, one load, one scale and one encode for all of them.
  std::shared_ptr<const std::string> SnapshotJpeg(const THikVisionCAMSettings& camera,
                                                  uint16_t width, uint16_t height);
  // Requests waiting for a picture right now (sharing or capturing).
  size_t SnapshotsWaiting() const;
  // Requests that got their picture (or gave up on it) so far; the service watchdog sees
  // progress by it while requests wait.
  uint64_t SnapshotsAnswered() const;
  // After a burst (many requests waiting at once) that has been over for two seconds, drops
  // the file buffers kept for reuse and has the allocator return its free pages. The
  // service's own thread calls it four times a second from the first request on.
  void GiveBackMemoryIfQuiet();
  // Times GiveBackMemoryIfQuiet gave memory back.
  size_t MemoryReleases() const;
  // Closes the second-stream live views that no capture used for kSecondStreamIdleMs. The
  // service's own thread calls it four times a second from the first request on.
  void CloseIdleSecondStreams();
  static constexpr int64_t kSecondStreamIdleMs = 30000;
  // After a second stream failed to open, captures use the main stream this long before
  // the next attempt.
  static constexpr int64_t kSecondStreamRetryMs = 30000;
  // True when the file exists and holds a complete picture (the SDK writes by rename; a
  // file whose bitmap headers promise more bytes than it has is still being written).
  static bool FileIsReady(const std::string& fileName);

  // Serialises the numbering of temporary files (SnapshotCounter).
  std::mutex SnapshotLock;

 private:
  std::string NextTempFileName(const std::string& cameraName);
  bool WaitForFile(const std::string& fileName);
  void RememberAbandoned(const std::string& fileName);
  // One capture, start to end, for whoever shares it.
  std::shared_ptr<const std::string> CaptureJpeg(const THikVisionCAMSettings& camera,
                                                 uint16_t width, uint16_t height);
  // Gives memory back after bursts and reports wrong passwords; runs from the first
  // request to destruction. StartJanitor under capturesLock_.
  void Janitor();
  void StartJanitor();
  void SweepAbandoned(bool all);
  // Captures into fileName from the camera's second stream when it serves, else from the
  // main stream. True when the SDK accepted the call.
  bool CapturePreferringSecondStream(const THikVisionCAMSettings& camera,
                                     const std::string& fileName);
  // The second stream's live view for one capture (opened if need be), or -1: none applies,
  // or it failed, and then `why` says why. A view returned is given back with
  // ReleaseSecondStream.
  int32_t UseSecondStream(const THikVisionCAMSettings& camera, std::string& why);
  void ReleaseSecondStream(const THikVisionCAMSettings& camera, bool delivered);
  void ReportSecondStreamFailure(const THikVisionCAMSettings& camera, const std::string& why);
  // Closes every second-stream view whose last use is `idleMs` ago or longer.
  void CloseSecondStreams(int64_t idleMs);

  const TPellmarSettings* settings_;
  std::string tempFolder_;
  std::string bindAddress_ = "0.0.0.0";
  uint16_t port_ = 48080;
  std::atomic<uint16_t> boundPort_{0};
  std::shared_ptr<TSnapshotClock> clock_;
  THttpLimits limits_;
  std::unique_ptr<THttpServer> server_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  std::function<void(const std::string&)> statusLine_;
  TFailedLogins failedLogins_{"HTTP-сервис"};
  std::mutex reportLock_;

  // Files whose capture was given up: a late write by the SDK is removed afterwards.
  struct TAbandoned {
    std::string FileName;
    int64_t SinceMs;
  };
  std::mutex abandonedLock_;
  std::vector<TAbandoned> abandoned_;

  // Captures under way, by camera record and target size. The request that starts one
  // runs it; the others wait for its result.
  struct TCaptureKey {
    const THikVisionCAMSettings* Camera;
    uint16_t Width, Height;
    bool operator<(const TCaptureKey& o) const {
      return std::tie(Camera, Width, Height) < std::tie(o.Camera, o.Width, o.Height);
    }
  };
  struct TSharedCapture {
    bool Done = false;  // under capturesLock_
    std::shared_ptr<const std::string> Jpeg;
  };
  mutable std::mutex capturesLock_;
  std::condition_variable captureDone_;
  std::map<TCaptureKey, std::shared_ptr<TSharedCapture>> captures_;
  size_t snapshotsWaiting_ = 0;
  uint64_t snapshotsAnswered_ = 0;
  // Under capturesLock_ as well.
  bool burstPending_ = false;
  int64_t lastSnapshotDoneMs_ = 0;
  size_t memoryReleases_ = 0;
  bool janitorStop_ = false;
  std::condition_variable janitorWake_;
  std::thread janitor_;

  // A camera's second-stream live view. Guarded by secondLock_, which is never held across
  // a camera call.
  struct TSecondStream {
    int32_t Handle = -1;  // live view; -1 none
    int32_t UserID = -1;  // the login it belongs to
    int64_t LastUseMs = 0;
    int64_t RetryAtMs = 0;  // a failed opening is not tried again before this
    int InUse = 0;          // captures on it right now
    bool Opening = false;
    bool Reported = false;  // the status log has heard of the failure
  };
  std::mutex secondLock_;
  std::map<const THikVisionCAMSettings*, TSecondStream> second_;
};
