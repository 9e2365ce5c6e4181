#include "http/snapshot_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "external/camera_sdk/hcnetsdk.h"
#include "http/bitmap24.h"
#include "http/jpeg_writer.h"
#include "http/listen_backlog.h"
#include "http/request_parsing.h"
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
// Requests one connection may carry before the server closes it. Stations poll pictures
// several times a second; the library's default of five would make them reconnect every
// second or two.
constexpr size_t kKeepAliveMaxRequests = 1000;

class TSteadyClock : public TSnapshotClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// A pool that grows whenever every thread is busy, so a request waiting for a slow camera
// never holds up another one. Threads stay until shutdown, which runs the queued jobs and
// joins them all.
class TElasticTaskQueue : public httplib::TaskQueue {
 public:
  explicit TElasticTaskQueue(size_t maxThreads) : FMax(maxThreads) {}
  ~TElasticTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard guard(FLock);
      FJobs.push_back(std::move(fn));
      if (FIdle < FJobs.size() && FThreads.size() < FMax) FThreads.emplace_back([this] { Work(); });
    }
    FWake.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(FLock);
      FShutdown = true;
      threads.swap(FThreads);
    }
    FWake.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(FLock);
        ++FIdle;
        FWake.wait(guard, [this] { return FShutdown || !FJobs.empty(); });
        --FIdle;
        if (FJobs.empty()) return;  // shut down and nothing left
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      job();
    }
  }

  const size_t FMax;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;
  std::vector<std::thread> FThreads;
  size_t FIdle = 0;
  bool FShutdown = false;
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
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    buffer.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < buffer.size()) {
      const ssize_t n =
          ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        ok = false;
    }
  }
  ::close(fd);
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

std::string TSnapshotService::Start() {
  if (FActive) return {};
  FStopping = false;
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new TElasticTaskQueue(kMaxRequestThreads); };
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a
  // second server share a port that is already in use instead of failing.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(kKeepAliveMaxRequests);
  server->set_payload_max_length(64 * 1024);
  // Every request, whatever its method, goes to the handler; no routing table (its regular
  // expressions would run over client-sized paths).
  server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    TSnapshotRequest request;
    request.Document = req.path;
    if (req.has_header("Authorization"))
      request.AuthExists = DecodeBasicAuthorization(req.get_header_value("Authorization"),
                                                    request.AuthUsername, request.AuthPassword);
    TSnapshotReply reply;
    OnHTTPCommandGet(request, reply);
    res.status = reply.ResponseNo;
    res.body =
        reply.HasContentStream ? std::move(reply.ContentStream) : std::move(reply.ContentText);
    res.set_header("Content-Type", reply.ContentType);
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  int port = FPort;
  bool bound;
  if (FPort == 0) {
    port = server->bind_to_any_port(FBindAddress);
    bound = port > 0;
  } else {
    bound = server->bind_to_port(FBindAddress, FPort);
  }
  if (!bound) {
    const int err = errno;
    return fmt::format("HTTP-сервис: не удалось открыть порт {} на адресе {}{}", FPort,
                       FBindAddress, err != 0 ? fmt::format(" ({})", std::strerror(err)) : "");
  }
  FBoundPort = static_cast<uint16_t>(port);
  EnlargeListenBacklog(FBoundPort, SOMAXCONN);
  FServer = std::move(server);
  httplib::Server* svr = FServer.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  FListenThread = std::thread([svr, ended] {
    svr->listen_after_bind();
    *ended = true;
  });
  // stop() only acts on a running server, so Stop() must not race the start of listening.
  while (!svr->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr->is_running() && *ended) {
    FListenThread.join();
    FServer.reset();
    return fmt::format("HTTP-сервис: порт {} открыт, но приём соединений не начался", port);
  }
  FActive = true;
  return {};
}

void TSnapshotService::Stop() {
  if (!FServer) return;
  FStopping = true;
  FServer->stop();
  if (FListenThread.joinable()) FListenThread.join();
  FServer.reset();
  FActive = false;
  SweepAbandoned(true);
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
    return false;
  }
}

bool TSnapshotService::FileIsReady(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ready = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    uint8_t head[64];
    const ssize_t n = ::pread(fd, head, sizeof(head), 0);
    if (n >= 0) {
      const size_t need = BitmapFileSizeNeeded(head, static_cast<size_t>(n));
      ready =
          need == std::numeric_limits<size_t>::max() || static_cast<uint64_t>(st.st_size) >= need;
    }
  }
  ::close(fd);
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
    if (camera == nullptr || !camera->enabled) {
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
    // Started with the first request: the clock is set by then and stays.
    if (!FJanitor.joinable()) FJanitor = std::thread([this] { Janitor(); });
  }
  if (runIt) {
    std::shared_ptr<const std::string> jpeg;
    try {
      jpeg = CaptureJpeg(camera, width, height);
    } catch (...) {
      // Whoever shares it gets the empty reply too.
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

void TSnapshotService::Janitor() {
  pthread_setname_np(pthread_self(), "snapshot-trim");
  std::unique_lock guard(FCapturesLock);
  while (!FJanitorStop) {
    FJanitorWake.wait_for(guard, std::chrono::milliseconds(kJanitorPeriodMs));
    if (FJanitorStop) break;
    guard.unlock();
    GiveBackMemoryIfQuiet();
    guard.lock();
  }
}

size_t TSnapshotService::SnapshotsWaiting() const {
  std::lock_guard guard(FCapturesLock);
  return FSnapshotsWaiting;
}

std::shared_ptr<const std::string> TSnapshotService::CaptureJpeg(
    const THikVisionCAMSettings& camera, uint16_t width, uint16_t height) {
  SweepAbandoned(false);
  // The file name comes from the settings only, never from the request.
  const std::string fileName = NextTempFileName(camera.name);
  TFileRemover remover(fileName);
  if (!CaptureCAMPicture(camera, fileName)) return nullptr;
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
