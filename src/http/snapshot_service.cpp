#include "http/snapshot_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/failure.h"
#include "base/handles.h"
#include "camera/stream_address.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "http/bitmap24.h"
#include "http/http_server.h"
#include "http/jpeg_writer.h"
#include "http/request_parsing.h"
#include "settings/camera_name.h"
#include "settings/program_values.h"
#include "settings/xml_data.h"

namespace {

// Upper bound of request threads. Each waiting request holds one, so this is far above
// what a station's screens ask at once; beyond it requests queue.
constexpr size_t kMaxRequestThreads = 256;
// Longest pause between two looks at the capture file.
constexpr int32_t kMaxPollPauseMs = 20;
// A capture given up is watched this long for a late write.
constexpr int64_t kAbandonedWatchMs = 120000;
constexpr size_t kMaxAbandoned = 10000;

class TSteadyClock : public TSnapshotClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Removes a file on every way out of a scope.
class TFileRemover {
 public:
  explicit TFileRemover(const std::string& name) : FName(name) {}
  ~TFileRemover() { std::remove(FName.c_str()); }
  TFileRemover(const TFileRemover&) = delete;
  TFileRemover& operator=(const TFileRemover&) = delete;

 private:
  const std::string& FName;
};

// Reusable buffers for capture files: a fresh megabyte per request costs page faults, and
// mapping the file instead costs more in page faults and unmapping (measured). As many are
// kept as requests have read at once, up to a memory budget, so the usual load of a few
// stations polling finds one ready.
class TBufferPool {
 public:
  TPixelBuffer Take() {
    std::lock_guard guard(FLock);
    if (FFree.empty()) return {};
    TPixelBuffer b = std::move(FFree.back());
    FFree.pop_back();
    FKeptBytes -= b.capacity();
    return b;
  }
  void Give(TPixelBuffer&& b) {
    std::lock_guard guard(FLock);
    if (FKeptBytes + b.capacity() > kBudgetBytes) return;
    FKeptBytes += b.capacity();
    FFree.push_back(std::move(b));
  }
  void Clear() {
    std::vector<TPixelBuffer> free;
    {
      std::lock_guard guard(FLock);
      free.swap(FFree);
      FKeptBytes = 0;
    }
  }

 private:
  // Shared requests load one file per camera and size at a time, so a dozen pictures of
  // the usual size cover a station's cameras.
  static constexpr size_t kBudgetBytes = 16u << 20;
  std::mutex FLock;
  std::vector<TPixelBuffer> FFree;
  size_t FKeptBytes = 0;
};

TBufferPool& FileBuffers() {
  static TBufferPool pool;
  return pool;
}

// A burst: this many requests waiting at once. Once it is over and the service has been
// quiet for kQuietMs, the memory it took is given back.
constexpr size_t kBurstWaiting = 16;
constexpr int64_t kQuietMs = 2000;
constexpr int32_t kJanitorPeriodMs = 250;

// Reads a whole regular file into buffer (resized to the file's size).
bool ReadWholeFile(const std::string& name, TPixelBuffer& buffer) {
  const pvs::base::TUniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st;
  bool ok = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    buffer.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < buffer.size()) {
      const ssize_t n =
          ::pread(fd.Get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        ok = false;
    }
  }
  return ok;
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace

TSnapshotService::TSnapshotService(const TPellmarSettings* settings, std::string tempFolder)
    : FSettings(settings),
      FTempFolder(std::move(tempFolder)),
      FClock(std::make_shared<TSteadyClock>()) {
  if (!FTempFolder.empty() && FTempFolder.back() != '/') FTempFolder += '/';
  // A burst runs requests on many threads; with the allocator's default of eight arenas
  // per core each keeps its share of the burst's fragments after the trim (measured: 100
  // clients left 24 MB behind, with two arenas per core 6 MB). Process-wide, set once
  // before the service's threads exist.
  static const bool arenasCapped = [] {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return mallopt(M_ARENA_MAX, 2 * cores) == 1;
  }();
  (void)arenasCapped;
}

TSnapshotService::~TSnapshotService() {
  Stop();
  {
    std::lock_guard guard(FCapturesLock);
    FJanitorStop = true;
  }
  FJanitorWake.notify_all();
  if (FJanitor.joinable()) FJanitor.join();
}

void TSnapshotService::SetPort(uint16_t port) { FPort = port; }

uint16_t TSnapshotService::Port() const { return FActive ? FBoundPort.load() : FPort; }

void TSnapshotService::SetBindAddress(const std::string& address) { FBindAddress = address; }

void TSnapshotService::SetClock(std::shared_ptr<TSnapshotClock> clock) {
  if (clock) FClock = std::move(clock);
}

bool TSnapshotService::Active() const { return FActive; }

void TSnapshotService::SetHttpLimits(const THttpLimits& limits) { FLimits = limits; }

void TSnapshotService::CheckDeadlinesNow() {
  if (FServer) FServer->Wake();
}

void TSnapshotService::SetStatusLine(std::function<void(const std::string& line)> statusLine) {
  FStatusLine = std::move(statusLine);
}

void TSnapshotService::ReportFailedLogins() {
  if (FFailedLogins.Empty()) return;
  // Whoever reports, the lines are out when it returns.
  std::lock_guard guard(FReportLock);
  for (const std::string& line : FFailedLogins.TakeLines(FClock->NowMs()))
    if (FStatusLine) FStatusLine(line);
}

size_t TSnapshotService::RequestThreads() const { return FServer ? FServer->Threads() : 0; }

std::string TSnapshotService::Start() {
  if (FActive) return {};
  FStopping = false;
  std::shared_ptr<TSnapshotClock> clock = FClock;
  // Every request, whatever its method, goes to the handler.
  auto server = std::make_unique<THttpServer>(
      [this](const THttpRequest& req, THttpResponse& res) {
        TSnapshotRequest request;
        request.Document = req.Path;
        request.PeerAddress = req.Peer;
        if (const std::string* auth = req.Header("Authorization"))
          request.AuthExists =
              DecodeBasicAuthorization(*auth, request.AuthUsername, request.AuthPassword);
        TSnapshotReply reply;
        OnHTTPCommandGet(request, reply);
        res.Status = reply.ResponseNo;
        res.Body =
            reply.HasContentStream ? std::move(reply.ContentStream) : std::move(reply.ContentText);
        res.ContentType = reply.ContentType;
      },
      FLimits, kMaxRequestThreads, [clock] { return clock->NowMs(); });
  const int err = server->Bind(FBindAddress, FPort);
  if (err != 0)
    return fmt::format("HTTP-сервис: не удалось открыть порт {} на адресе {} ({})", FPort,
                       FBindAddress, std::strerror(err));
  FBoundPort = server->Port();
  server->Start();
  FServer = std::move(server);
  FActive = true;
  return {};
}

void TSnapshotService::Stop() {
  if (FServer) {
    FStopping = true;
    FServer->Stop();
    FServer.reset();
    FActive = false;
    SweepAbandoned(true);
  }
  // The browser interface takes its pictures here too, with or without the service.
  CloseSecondStreams(0);
}

std::string TSnapshotService::NextTempFileName(const std::string& cameraName) {
  std::lock_guard guard(SnapshotLock);
  int32_t n = SnapshotCounter.load();
  std::string name = FTempFolder + cameraName + "_" + std::to_string(n) + ".tmp";
  ++n;
  if (n > 9999) n = 1;
  SnapshotCounter.store(n);
  return name;
}

bool TSnapshotService::CaptureCAMPicture(const THikVisionCAMSettings& camera,
                                         const std::string& fileName) {
  try {
    if (FileExists(fileName)) std::remove(fileName.c_str());
    return NET_DVR_CapturePicture(camera.RealPlayHandle.load(), fileName.c_str()) != 0;
  } catch (...) {
    std::remove(fileName.c_str());
    pvs::base::LogCaught(FStatusLine, camera.name + ": снимок не сделан", RedactUrlCredentials);
    return false;
  }
}

bool TSnapshotService::FileIsReady(const std::string& fileName) {
  const pvs::base::TUniqueFd fd(
      ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  bool ready = false;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    uint8_t head[64];
    const ssize_t n = ::pread(fd.Get(), head, sizeof(head), 0);
    if (n >= 0) {
      const size_t need = BitmapFileSizeNeeded(head, static_cast<size_t>(n));
      ready =
          need == std::numeric_limits<size_t>::max() || static_cast<uint64_t>(st.st_size) >= need;
    }
  }
  return ready;
}

bool TSnapshotService::WaitForFile(const std::string& fileName) {
  const int64_t interval = SnapshotWaitingInterval.load();
  const int64_t start = FClock->NowMs();
  int32_t pause = 1;
  while (!FileIsReady(fileName)) {
    if (FClock->NowMs() - start > interval || FStopping) return false;
    FClock->SleepMs(pause);
    pause = std::min(pause * 2, kMaxPollPauseMs);
  }
  return true;
}

void TSnapshotService::RememberAbandoned(const std::string& fileName) {
  std::lock_guard guard(FAbandonedLock);
  if (FAbandoned.size() >= kMaxAbandoned) FAbandoned.erase(FAbandoned.begin());
  FAbandoned.push_back({fileName, FClock->NowMs()});
}

void TSnapshotService::SweepAbandoned(bool all) {
  std::lock_guard guard(FAbandonedLock);
  if (FAbandoned.empty()) return;
  const int64_t now = FClock->NowMs();
  std::erase_if(FAbandoned, [&](const TAbandoned& a) {
    if (FileExists(a.FileName)) {
      std::remove(a.FileName.c_str());
      return true;
    }
    return all || now - a.SinceMs > kAbandonedWatchMs;
  });
}

void TSnapshotService::OnHTTPCommandGet(const TSnapshotRequest& request, TSnapshotReply& reply) {
  try {
    reply.ContentType = "text/plain";
    reply.ResponseNo = 200;

    const THikVisionGeneralSettings& general = FSettings->General;
    if (!general.http_username.empty() || !general.http_password.empty()) {
      // Both comparisons always run, so the timing tells nothing about which one failed.
      const bool userOk = ConstantTimeEquals(request.AuthUsername, general.http_username);
      const bool passwordOk = ConstantTimeEquals(request.AuthPassword, general.http_password);
      if (!request.AuthExists || !(userOk & passwordOk)) {
        if (request.AuthExists) {
          FFailedLogins.Note(request.PeerAddress, FClock->NowMs());
          std::lock_guard guard(FCapturesLock);
          StartJanitor();
        }
        reply.ContentText = "Invalid user name or password!";
        reply.ResponseNo = 401;
        return;
      }
    }

    std::string cameraName, resource;
    if (!SplitSnapshotPath(request.Document, cameraName, resource)) {
      reply.ContentText = "Invalid resource name!";
      reply.ResponseNo = 402;
      return;
    }
    int32_t index = -1;
    const THikVisionCAMSettings* camera = FSettings->FindByName(cameraName, index);
    if (camera == nullptr || !CameraRuns(*camera)) {
      reply.ContentText = "Invalid CAM name!";
      reply.ResponseNo = 402;
      return;
    }
    if (!camera->http_enabled) {
      reply.ContentText = "CAM is not supported HTTP requests!";
      reply.ResponseNo = 402;
      return;
    }
    if (!SameTextAZ(resource, "snapshot.jpg")) return;

    reply.ContentText.clear();
    reply.ResponseNo = 200;
    reply.HasContentStream = true;
    reply.ContentStream.clear();

    const std::shared_ptr<const std::string> jpeg =
        SnapshotJpeg(*camera, camera->shapshot_width, camera->shapshot_height);
    if (!jpeg) return;
    reply.ContentStream = *jpeg;
    reply.ContentType = "image/jpeg";
  } catch (...) {
    // The reply goes out as it stands.
    pvs::base::LogCaught(FStatusLine, "HTTP-сервис: запрос снимка не обработан",
                         RedactUrlCredentials);
  }
}

std::shared_ptr<const std::string> TSnapshotService::SnapshotJpeg(
    const THikVisionCAMSettings& camera, uint16_t width, uint16_t height) {
  const TCaptureKey key{&camera, width, height};
  std::shared_ptr<TSharedCapture> shared;
  bool runIt = false;
  {
    std::lock_guard guard(FCapturesLock);
    auto it = FCaptures.find(key);
    if (it == FCaptures.end()) {
      it = FCaptures.emplace(key, std::make_shared<TSharedCapture>()).first;
      runIt = true;
    }
    shared = it->second;
    ++FSnapshotsWaiting;
    if (FSnapshotsWaiting >= kBurstWaiting) FBurstPending = true;
    StartJanitor();
  }
  if (runIt) {
    std::shared_ptr<const std::string> jpeg;
    try {
      jpeg = CaptureJpeg(camera, width, height);
    } catch (...) {
      // Whoever shares it gets the empty reply too.
      pvs::base::LogCaught(FStatusLine, camera.name + ": снимок не получен", RedactUrlCredentials);
    }
    // Requests from now on start a capture of their own: this one's frame is taken.
    std::lock_guard guard(FCapturesLock);
    shared->Jpeg = std::move(jpeg);
    shared->Done = true;
    FCaptures.erase(key);
  }
  std::unique_lock guard(FCapturesLock);
  if (runIt)
    FCaptureDone.notify_all();
  else
    FCaptureDone.wait(guard, [&] { return shared->Done; });
  ++FSnapshotsAnswered;
  if (--FSnapshotsWaiting == 0) FLastSnapshotDoneMs = FClock->NowMs();
  return shared->Jpeg;
}

size_t TSnapshotService::MemoryReleases() const {
  std::lock_guard guard(FCapturesLock);
  return FMemoryReleases;
}

void TSnapshotService::GiveBackMemoryIfQuiet() {
  {
    std::lock_guard guard(FCapturesLock);
    if (!FBurstPending || FSnapshotsWaiting != 0 ||
        FClock->NowMs() - FLastSnapshotDoneMs < kQuietMs)
      return;
    FBurstPending = false;
    ++FMemoryReleases;
  }
  // The kept file buffers, and the free pages the allocator holds on to in every request
  // thread's arena.
  FileBuffers().Clear();
  malloc_trim(0);
}

void TSnapshotService::StartJanitor() {
  // Started with the first request: the clock is set by then and stays.
  if (!FJanitor.joinable() && !FJanitorStop) FJanitor = std::thread([this] { Janitor(); });
}

void TSnapshotService::Janitor() {
  pthread_setname_np(pthread_self(), "snapshot-trim");
  std::unique_lock guard(FCapturesLock);
  while (!FJanitorStop) {
    FJanitorWake.wait_for(guard, std::chrono::milliseconds(kJanitorPeriodMs));
    if (FJanitorStop) break;
    guard.unlock();
    GiveBackMemoryIfQuiet();
    ReportFailedLogins();
    CloseIdleSecondStreams();
    guard.lock();
  }
}

size_t TSnapshotService::SnapshotsWaiting() const {
  std::lock_guard guard(FCapturesLock);
  return FSnapshotsWaiting;
}

uint64_t TSnapshotService::SnapshotsAnswered() const {
  std::lock_guard guard(FCapturesLock);
  return FSnapshotsAnswered;
}

std::shared_ptr<const std::string> TSnapshotService::CaptureJpeg(
    const THikVisionCAMSettings& camera, uint16_t width, uint16_t height) {
  SweepAbandoned(false);
  // The file name comes from the settings only, never from the request.
  const std::string fileName = NextTempFileName(camera.name);
  TFileRemover remover(fileName);
  if (!CapturePreferringSecondStream(camera, fileName)) return nullptr;
  if (!WaitForFile(fileName)) {
    RememberAbandoned(fileName);
    return nullptr;
  }
  TBitmap24 scaled;
  {
    // 24-bit files (what cameras write) are scaled straight from the file's rows.
    TPixelBuffer data = FileBuffers().Take();
    struct TReturn {
      TPixelBuffer& Data;
      ~TReturn() { FileBuffers().Give(std::move(Data)); }
    } giveBack{data};
    if (!ReadWholeFile(fileName, data)) return nullptr;
    TBitmapView view;
    TBitmap24 picture;
    if (!ViewBitmapInMemory(data.data(), data.size(), view)) {
      if (!LoadBitmapFromMemory(data.data(), data.size(), picture)) return nullptr;
      view = ViewOf(picture);
    }
    ScaleBitmapSmooth(width, height, view, scaled);
  }
  auto jpeg = std::make_shared<std::string>();
  if (!EncodeJpeg(scaled, kSnapshotJpegQuality, *jpeg, nullptr)) return nullptr;
  return jpeg;
}

bool TSnapshotService::CapturePreferringSecondStream(const THikVisionCAMSettings& camera,
                                                     const std::string& fileName) {
  std::string why;
  const int32_t second = UseSecondStream(camera, why);
  if (second >= 0) {
    if (FileExists(fileName)) std::remove(fileName.c_str());
    const bool delivered = NET_DVR_CapturePicture(second, fileName.c_str()) != 0;
    if (!delivered) why = NET_DVR_GetErrorMsg(nullptr);
    ReleaseSecondStream(camera, delivered);
    if (delivered) return true;
  }
  if (!why.empty()) ReportSecondStreamFailure(camera, why);
  return CaptureCAMPicture(camera, fileName);
}

int32_t TSnapshotService::UseSecondStream(const THikVisionCAMSettings& camera, std::string& why) {
  why.clear();
  if (CameraSnapshotPath().empty()) return -1;
  // A camera without its login has no picture either way: the main stream's failure stands.
  const int32_t userId = camera.UserID.load();
  if (userId < 0) return -1;
  int32_t handle = -1;
  int32_t stale = -1;
  {
    std::lock_guard guard(FSecondLock);
    TSecondStream& s = FSecond[&camera];
    const int64_t now = FClock->NowMs();
    s.LastUseMs = now;
    if (s.Handle >= 0 && s.UserID != userId) {
      // Logged in anew: the old login took its views along.
      stale = std::exchange(s.Handle, -1);
    }
    if (s.Handle >= 0) {
      handle = s.Handle;
      ++s.InUse;
    } else if (s.Opening || now < s.RetryAtMs) {
      return -1;
    } else {
      s.Opening = true;
    }
  }
  if (stale >= 0) NET_DVR_StopRealPlay(stale);

  if (handle >= 0) {
    TNetDvrStreamState state{};
    const bool known = NET_DVR_GetRealPlayStreamState(handle, &state) != 0;
    if (!known && NET_DVR_GetLastError() != DVR_ERR_NOT_SUPPORTED) {
      why = NET_DVR_GetErrorMsg(nullptr);
    } else if (known && state.StreamUp == 0) {
      // The view reopens a lost stream by itself; until then the main stream serves.
      why = state.Reason[0] != '\0' ? std::string(state.Reason) : CameraErrorText(state.LostError);
      if (state.GaveUp == 0) {
        ReleaseSecondStream(camera, false);
        return -1;
      }
    } else {
      return handle;
    }
    // Gone, or given up for good: closed, and opened again after a pause.
    {
      std::lock_guard guard(FSecondLock);
      TSecondStream& s = FSecond[&camera];
      --s.InUse;
      if (s.Handle == handle) s.Handle = -1;
      s.RetryAtMs = FClock->NowMs() + kSecondStreamRetryMs;
    }
    NET_DVR_StopRealPlay(handle);
    return -1;
  }

  TNetDvrClientInfo info{1, DVR_LINK_SECOND_STREAM, 0, 0};
  const int32_t opened = NET_DVR_RealPlay(userId, &info);
  if (opened < 0) why = NET_DVR_GetErrorMsg(nullptr);
  std::lock_guard guard(FSecondLock);
  TSecondStream& s = FSecond[&camera];
  s.Opening = false;
  if (opened < 0) {
    s.RetryAtMs = FClock->NowMs() + kSecondStreamRetryMs;
    return -1;
  }
  s.Handle = opened;
  s.UserID = userId;
  s.LastUseMs = FClock->NowMs();
  ++s.InUse;
  return opened;
}

void TSnapshotService::ReleaseSecondStream(const THikVisionCAMSettings& camera, bool delivered) {
  std::lock_guard guard(FSecondLock);
  TSecondStream& s = FSecond[&camera];
  --s.InUse;
  // Idle from the end of the last capture on.
  s.LastUseMs = FClock->NowMs();
  if (delivered) s.Reported = false;
}

void TSnapshotService::ReportSecondStreamFailure(const THikVisionCAMSettings& camera,
                                                 const std::string& why) {
  {
    std::lock_guard guard(FSecondLock);
    TSecondStream& s = FSecond[&camera];
    if (s.Reported) return;
    s.Reported = true;
  }
  if (FStatusLine)
    FStatusLine(
        fmt::format("{}: второй поток ({}) не отвечает, снимки идут из основного потока ({})",
                    camera.name, CameraSnapshotPath(), why));
}

void TSnapshotService::CloseIdleSecondStreams() { CloseSecondStreams(kSecondStreamIdleMs); }

void TSnapshotService::CloseSecondStreams(int64_t idleMs) {
  std::vector<int32_t> closing;
  {
    std::lock_guard guard(FSecondLock);
    const int64_t now = FClock->NowMs();
    for (auto& [camera, s] : FSecond) {
      if (s.Handle < 0 || s.InUse > 0 || now - s.LastUseMs < idleMs) continue;
      closing.push_back(std::exchange(s.Handle, -1));
    }
  }
  for (int32_t handle : closing) NET_DVR_StopRealPlay(handle);
}
