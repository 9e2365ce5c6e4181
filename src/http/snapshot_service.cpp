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
  explicit TFileRemover(const std::string& name) : name_(name) {}
  ~TFileRemover() { std::remove(name_.c_str()); }
  TFileRemover(const TFileRemover&) = delete;
  TFileRemover& operator=(const TFileRemover&) = delete;

 private:
  const std::string& name_;
};

// Reusable buffers for capture files: a fresh megabyte per request costs page faults, and
// mapping the file instead costs more in page faults and unmapping (measured). As many are
// kept as requests have read at once, up to a memory budget, so the usual load of a few
// stations polling finds one ready.
class TBufferPool {
 public:
  TPixelBuffer Take() {
    std::lock_guard guard(lock_);
    if (free_.empty()) return {};
    TPixelBuffer b = std::move(free_.back());
    free_.pop_back();
    keptBytes_ -= b.capacity();
    return b;
  }
  void Give(TPixelBuffer&& b) {
    std::lock_guard guard(lock_);
    if (keptBytes_ + b.capacity() > kBudgetBytes) return;
    keptBytes_ += b.capacity();
    free_.push_back(std::move(b));
  }
  void Clear() {
    std::vector<TPixelBuffer> free;
    {
      std::lock_guard guard(lock_);
      free.swap(free_);
      keptBytes_ = 0;
    }
  }

 private:
  // Shared requests load one file per camera and size at a time, so a dozen pictures of
  // the usual size cover a station's cameras.
  static constexpr size_t kBudgetBytes = 16u << 20;
  std::mutex lock_;
  std::vector<TPixelBuffer> free_;
  size_t keptBytes_ = 0;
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
    : settings_(settings), tempFolder_(std::move(tempFolder)),
      clock_(std::make_shared<TSteadyClock>()) {
  if (!tempFolder_.empty() && tempFolder_.back() != '/') tempFolder_ += '/';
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
    std::lock_guard guard(capturesLock_);
    janitorStop_ = true;
  }
  janitorWake_.notify_all();
  if (janitor_.joinable()) janitor_.join();
}

void TSnapshotService::SetPort(uint16_t port) { port_ = port; }

uint16_t TSnapshotService::Port() const { return active_ ? boundPort_.load() : port_; }

void TSnapshotService::SetBindAddress(const std::string& address) { bindAddress_ = address; }

void TSnapshotService::SetClock(std::shared_ptr<TSnapshotClock> clock) {
  if (clock) clock_ = std::move(clock);
}

bool TSnapshotService::Active() const { return active_; }

void TSnapshotService::SetHttpLimits(const THttpLimits& limits) { limits_ = limits; }

void TSnapshotService::CheckDeadlinesNow() {
  if (server_) server_->Wake();
}

void TSnapshotService::SetStatusLine(std::function<void(const std::string& line)> statusLine) {
  statusLine_ = std::move(statusLine);
}

void TSnapshotService::ReportFailedLogins() {
  if (failedLogins_.Empty()) return;
  // Whoever reports, the lines are out when it returns.
  std::lock_guard guard(reportLock_);
  for (const std::string& line : failedLogins_.TakeLines(clock_->NowMs()))
    if (statusLine_) statusLine_(line);
}

size_t TSnapshotService::RequestThreads() const { return server_ ? server_->Threads() : 0; }

std::string TSnapshotService::Start() {
  if (active_) return {};
  stopping_ = false;
  std::shared_ptr<TSnapshotClock> clock = clock_;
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
      limits_, kMaxRequestThreads, [clock] { return clock->NowMs(); });
  const int err = server->Bind(bindAddress_, port_);
  if (err != 0)
    return fmt::format("HTTP-сервис: не удалось открыть порт {} на адресе {} ({})", port_,
                       bindAddress_, std::strerror(err));
  boundPort_ = server->Port();
  server->Start();
  server_ = std::move(server);
  active_ = true;
  return {};
}

void TSnapshotService::Stop() {
  if (server_) {
    stopping_ = true;
    server_->Stop();
    server_.reset();
    active_ = false;
    SweepAbandoned(true);
  }
  // The browser interface takes its pictures here too, with or without the service.
  CloseSecondStreams(0);
}

std::string TSnapshotService::NextTempFileName(const std::string& cameraName) {
  std::lock_guard guard(SnapshotLock);
  int32_t n = SnapshotCounter.load();
  std::string name = tempFolder_ + cameraName + "_" + std::to_string(n) + ".tmp";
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
    pvs::base::LogCaught(statusLine_, camera.name + ": снимок не сделан", RedactUrlCredentials);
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
  const int64_t start = clock_->NowMs();
  int32_t pause = 1;
  while (!FileIsReady(fileName)) {
    if (clock_->NowMs() - start > interval || stopping_) return false;
    clock_->SleepMs(pause);
    pause = std::min(pause * 2, kMaxPollPauseMs);
  }
  return true;
}

void TSnapshotService::RememberAbandoned(const std::string& fileName) {
  std::lock_guard guard(abandonedLock_);
  if (abandoned_.size() >= kMaxAbandoned) abandoned_.erase(abandoned_.begin());
  abandoned_.push_back({fileName, clock_->NowMs()});
}

void TSnapshotService::SweepAbandoned(bool all) {
  std::lock_guard guard(abandonedLock_);
  if (abandoned_.empty()) return;
  const int64_t now = clock_->NowMs();
  std::erase_if(abandoned_, [&](const TAbandoned& a) {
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

    const THikVisionGeneralSettings& general = settings_->General;
    if (!general.http_username.empty() || !general.http_password.empty()) {
      // Both comparisons always run, so the timing tells nothing about which one failed.
      const bool userOk = ConstantTimeEquals(request.AuthUsername, general.http_username);
      const bool passwordOk = ConstantTimeEquals(request.AuthPassword, general.http_password);
      if (!request.AuthExists || !(userOk & passwordOk)) {
        if (request.AuthExists) {
          failedLogins_.Note(request.PeerAddress, clock_->NowMs());
          std::lock_guard guard(capturesLock_);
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
    const THikVisionCAMSettings* camera = settings_->FindByName(cameraName, index);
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
    pvs::base::LogCaught(statusLine_, "HTTP-сервис: запрос снимка не обработан",
                         RedactUrlCredentials);
  }
}

std::shared_ptr<const std::string> TSnapshotService::SnapshotJpeg(
    const THikVisionCAMSettings& camera, uint16_t width, uint16_t height) {
  const TCaptureKey key{&camera, width, height};
  std::shared_ptr<TSharedCapture> shared;
  bool runIt = false;
  {
    std::lock_guard guard(capturesLock_);
    auto it = captures_.find(key);
    if (it == captures_.end()) {
      it = captures_.emplace(key, std::make_shared<TSharedCapture>()).first;
      runIt = true;
    }
    shared = it->second;
    ++snapshotsWaiting_;
    if (snapshotsWaiting_ >= kBurstWaiting) burstPending_ = true;
    StartJanitor();
  }
  if (runIt) {
    std::shared_ptr<const std::string> jpeg;
    try {
      jpeg = CaptureJpeg(camera, width, height);
    } catch (...) {
      // Whoever shares it gets the empty reply too.
      pvs::base::LogCaught(statusLine_, camera.name + ": снимок не получен", RedactUrlCredentials);
    }
    // Requests from now on start a capture of their own: this one's frame is taken.
    std::lock_guard guard(capturesLock_);
    shared->Jpeg = std::move(jpeg);
    shared->Done = true;
    captures_.erase(key);
  }
  std::unique_lock guard(capturesLock_);
  if (runIt)
    captureDone_.notify_all();
  else
    captureDone_.wait(guard, [&] { return shared->Done; });
  ++snapshotsAnswered_;
  if (--snapshotsWaiting_ == 0) lastSnapshotDoneMs_ = clock_->NowMs();
  return shared->Jpeg;
}

size_t TSnapshotService::MemoryReleases() const {
  std::lock_guard guard(capturesLock_);
  return memoryReleases_;
}

void TSnapshotService::GiveBackMemoryIfQuiet() {
  {
    std::lock_guard guard(capturesLock_);
    if (!burstPending_ || snapshotsWaiting_ != 0 ||
        clock_->NowMs() - lastSnapshotDoneMs_ < kQuietMs)
      return;
    burstPending_ = false;
    ++memoryReleases_;
  }
  // The kept file buffers, and the free pages the allocator holds on to in every request
  // thread's arena.
  FileBuffers().Clear();
  malloc_trim(0);
}

void TSnapshotService::StartJanitor() {
  // Started with the first request: the clock is set by then and stays.
  if (!janitor_.joinable() && !janitorStop_) janitor_ = std::thread([this] { Janitor(); });
}

void TSnapshotService::Janitor() {
  pthread_setname_np(pthread_self(), "snapshot-trim");
  std::unique_lock guard(capturesLock_);
  while (!janitorStop_) {
    janitorWake_.wait_for(guard, std::chrono::milliseconds(kJanitorPeriodMs));
    if (janitorStop_) break;
    guard.unlock();
    GiveBackMemoryIfQuiet();
    ReportFailedLogins();
    CloseIdleSecondStreams();
    guard.lock();
  }
}

size_t TSnapshotService::SnapshotsWaiting() const {
  std::lock_guard guard(capturesLock_);
  return snapshotsWaiting_;
}

uint64_t TSnapshotService::SnapshotsAnswered() const {
  std::lock_guard guard(capturesLock_);
  return snapshotsAnswered_;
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
    std::lock_guard guard(secondLock_);
    TSecondStream& s = second_[&camera];
    const int64_t now = clock_->NowMs();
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
      std::lock_guard guard(secondLock_);
      TSecondStream& s = second_[&camera];
      --s.InUse;
      if (s.Handle == handle) s.Handle = -1;
      s.RetryAtMs = clock_->NowMs() + kSecondStreamRetryMs;
    }
    NET_DVR_StopRealPlay(handle);
    return -1;
  }

  TNetDvrClientInfo info{1, DVR_LINK_SECOND_STREAM, 0, 0};
  const int32_t opened = NET_DVR_RealPlay(userId, &info);
  if (opened < 0) why = NET_DVR_GetErrorMsg(nullptr);
  std::lock_guard guard(secondLock_);
  TSecondStream& s = second_[&camera];
  s.Opening = false;
  if (opened < 0) {
    s.RetryAtMs = clock_->NowMs() + kSecondStreamRetryMs;
    return -1;
  }
  s.Handle = opened;
  s.UserID = userId;
  s.LastUseMs = clock_->NowMs();
  ++s.InUse;
  return opened;
}

void TSnapshotService::ReleaseSecondStream(const THikVisionCAMSettings& camera, bool delivered) {
  std::lock_guard guard(secondLock_);
  TSecondStream& s = second_[&camera];
  --s.InUse;
  // Idle from the end of the last capture on.
  s.LastUseMs = clock_->NowMs();
  if (delivered) s.Reported = false;
}

void TSnapshotService::ReportSecondStreamFailure(const THikVisionCAMSettings& camera,
                                                 const std::string& why) {
  {
    std::lock_guard guard(secondLock_);
    TSecondStream& s = second_[&camera];
    if (s.Reported) return;
    s.Reported = true;
  }
  if (statusLine_)
    statusLine_(
        fmt::format("{}: второй поток ({}) не отвечает, снимки идут из основного потока ({})",
                    camera.name, CameraSnapshotPath(), why));
}

void TSnapshotService::CloseIdleSecondStreams() { CloseSecondStreams(kSecondStreamIdleMs); }

void TSnapshotService::CloseSecondStreams(int64_t idleMs) {
  std::vector<int32_t> closing;
  {
    std::lock_guard guard(secondLock_);
    const int64_t now = clock_->NowMs();
    for (auto& [camera, s] : second_) {
      if (s.Handle < 0 || s.InUse > 0 || now - s.LastUseMs < idleMs) continue;
      closing.push_back(std::exchange(s.Handle, -1));
    }
  }
  for (int32_t handle : closing) NET_DVR_StopRealPlay(handle);
}
