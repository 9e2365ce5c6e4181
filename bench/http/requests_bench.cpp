// Snapshot requests per second over loopback from N clients on one camera, against the
// in-process limit: the same scale and JPEG encode in a loop on every core (with as many
// threads as there are clients, so a busy machine shares itself out to both phases alike).
// One run prints both, the cores each phase kept busy, and the ratios.
//   bench_snapshot_requests [seconds per phase, default 5] [--http-only (for profiling)]
//                           [--noise (a noise picture: a 200 KB JPEG, the worst case)]
//                           [--httplib-client (cpp-httplib's client instead of the lean one)]
//                           [--clients N (default 8)] [--cameras N (default 1; client i
//                            asks camera i mod N)]
//                           [--fps F (a capture waits for the camera's next frame, as the
//                            RTSP layer does; default 0: the picture is there at once)]
//                           [--memory (instead of the phases: the clients run for the
//                            seconds given in a process of their own, and the server's
//                            resident memory is printed before, at its peak and after)]
//                           [--second-stream WxH (the camera also has a second stream of
//                            that size: a third phase takes the pictures from it, as with
//                            [camera] snapshot_path, beside the main stream's phase)]
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "external/camera_sdk/bmp_file.h"
#include "external/camera_sdk/camera_backend.h"
#include "http/bitmap24.h"
#include "http/jpeg_writer.h"
#include "http/snapshot_service.h"
#include "settings/program_values.h"

namespace {

using TClock = std::chrono::steady_clock;

// A camera whose current picture is always the same decoded frame: a capture writes it as
// a 24-bit BMP (temporary name, then rename) before returning, as the RTSP backend does, and
// costs nothing else. So the figures are the service's and not a simulated camera's. With a
// frame rate, a capture first waits for the next frame, as a live view's capture does. The
// second stream (live view 1) gives its own frame at the same rate.
class TStillCameraBackend : public TCameraBackend {
 public:
  TStillCameraBackend(std::vector<uint8_t> bmp, std::vector<uint8_t> secondBmp, double fps)
      : bmp_(std::move(bmp)), secondBmp_(std::move(secondBmp)), fps_(fps) {}
  long Captures() const { return captures_; }
  bool Startup(TCameraEventReport, uint32_t&) override { return true; }
  void Shutdown() override {}
  void SetRecordFileSize(uint64_t) override {}
  int32_t Login(const std::string&, const std::string&, const std::string&, uint32_t&) override {
    return 0;
  }
  bool Logout(int32_t, uint32_t&) override { return true; }
  int32_t RealPlay(int32_t, int32_t, uint32_t, uint32_t&) override { return 0; }
  int32_t RealPlaySecondStream(int32_t, int32_t, uint32_t&) override { return 1; }
  bool StopRealPlay(int32_t, uint32_t&) override { return true; }
  bool CapturePicture(int32_t handle, const std::string& path, uint32_t& error) override {
    if (fps_ > 0) {
      const double frame = 1.0 / fps_;
      const double now = std::chrono::duration<double>(TClock::now() - start_).count();
      std::this_thread::sleep_until(
          start_ + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(
                       (static_cast<long>(now / frame) + 1) * frame)));
    }
    ++captures_;
    if (WriteFileAtomically(path, handle == 1 ? secondBmp_ : bmp_)) return true;
    error = DVR_ERR_FILE;
    return false;
  }
  bool SaveRealData(int32_t, const std::string&, uint32_t& error) override {
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }
  bool StopSaveRealData(int32_t, uint32_t& error) override {
    error = DVR_ERR_NOT_SUPPORTED;
    return false;
  }

 private:
  const std::vector<uint8_t> bmp_;
  const std::vector<uint8_t> secondBmp_;
  const double fps_;
  const TClock::time_point start_ = TClock::now();
  std::atomic<long> captures_{0};
};

// A keep-alive HTTP/1.1 client that does no more than a polling station must: send the
// request, read the headers and the Content-Length body in large reads. The clients share
// the two cores with the server here, so their own cost is kept small.
class TLeanClient {
 public:
  TLeanClient(uint16_t port, std::string request) : port_(port), request_(std::move(request)) {}
  ~TLeanClient() { Close(); }

  // True for a complete "200" reply with a JPEG body.
  bool Get() {
    if (socket_ < 0 && !Connect()) return false;
    if (!SendAll() || !ReadReply()) {
      Close();
      return false;
    }
    if (close_) Close();
    return status_ == 200 && jpeg_ && body_.size() > 2 && static_cast<uint8_t>(body_[0]) == 0xFF &&
           static_cast<uint8_t>(body_[1]) == 0xD8;
  }

 private:
  bool Connect() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return false;
    int yes = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Close();
      return false;
    }
    buffered_.clear();
    return true;
  }
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  bool SendAll() {
    size_t done = 0;
    while (done < request_.size()) {
      const ssize_t n =
          ::send(socket_, request_.data() + done, request_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(socket_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool ReadReply() {
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    const std::string head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    jpeg_ = lower.find("\r\ncontent-type: image/jpeg\r\n") != std::string::npos;
    close_ = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (buffered_.size() < length)
      if (!Fill()) return false;
    body_.assign(buffered_, 0, length);
    buffered_.erase(0, length);
    return true;
  }

  const uint16_t port_;
  const std::string request_;
  int socket_ = -1;
  std::string buffered_, body_;
  int status_ = 0;
  bool jpeg_ = false, close_ = false;
};

// Work done and time taken by one phase, added up over its slices.
struct TTally {
  long Done = 0;
  double Seconds = 0;
  double CpuSeconds = 0;  // of the whole process: server, clients and the fake camera
  long PageFaults = 0;
  double PerSecond() const { return Seconds > 0 ? Done / Seconds : 0; }
  double CpuMsEach() const { return Done > 0 ? 1000 * CpuSeconds / Done : 0; }
  double FaultsEach() const { return Done > 0 ? static_cast<double>(PageFaults) / Done : 0; }
  double CoresBusy() const { return Seconds > 0 ? CpuSeconds / Seconds : 0; }
};

// Request times of the HTTP phase, for the percentiles.
struct TLatencies {
  std::mutex Lock;
  std::vector<double> Ms;
  void Add(double ms) {
    std::lock_guard guard(Lock);
    Ms.push_back(ms);
  }
  double Percentile(double p) {
    std::lock_guard guard(Lock);
    if (Ms.empty()) return 0;
    const size_t k = std::min(Ms.size() - 1, static_cast<size_t>(p / 100 * Ms.size()));
    std::nth_element(Ms.begin(), Ms.begin() + static_cast<ptrdiff_t>(k), Ms.end());
    return Ms[k];
  }
};

// Resident and peak resident set of this process (server and clients), in MB.
double StatusMb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof(line), f))
    if (std::strncmp(line, key, n) == 0) kb = std::atof(line + n);
  std::fclose(f);
  return kb / 1024;
}
double ResidentMb() { return StatusMb("VmRSS:"); }
double PeakResidentMb() { return StatusMb("VmHWM:"); }

long ProcessPageFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs work on `threads` threads for `seconds`, counting the calls that returned true.
template <class F>
void RunSlice(int threads, double seconds, F& work, TTally& tally) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  const auto start = TClock::now();
  const double cpuStart = ProcessCpuSeconds();
  const long faultsStart = ProcessPageFaults();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      long n = 0;
      while (!stop) n += work() ? 1 : 0;
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  tally.Done += done;
  tally.Seconds += std::chrono::duration<double>(TClock::now() - start).count();
  tally.CpuSeconds += ProcessCpuSeconds() - cpuStart;
  tally.PageFaults += ProcessPageFaults() - faultsStart;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  bool httpOnly = false, noisePicture = false, httplibClient = false, memoryOnly = false;
  int clients = 8, cameras = 1, secondWidth = 0, secondHeight = 0;
  double fps = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    httpOnly |= a == "--http-only";
    memoryOnly |= a == "--memory";
    httplibClient |= a == "--httplib-client";
    noisePicture |= a == "--noise";
    if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    if (a == "--cameras" && i + 1 < argc) cameras = std::max(1, std::atoi(argv[++i]));
    if (a == "--fps" && i + 1 < argc) fps = std::max(0.0, std::atof(argv[++i]));
    if (a == "--second-stream" && i + 1 < argc &&
        std::sscanf(argv[++i], "%dx%d", &secondWidth, &secondHeight) != 2)
      secondWidth = secondHeight = 0;
  }
  // The two phases alternate in short slices so that load from elsewhere on the machine
  // falls on both alike.
  constexpr double kSlice = 0.5;
  const int slices = std::max(1, static_cast<int>(seconds / kSlice));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The scheduler shares a busy machine out by threads: the limit runs as many as the
  // clients so it gets the same share as the HTTP phase, and at least one per core.
  const int limitThreads = std::max(cores, clients);

  char pattern[] = "/tmp/pvs_http_bench_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Temp");

  // The frame every capture gives; the in-process loop scales and encodes the same one.
  // A scene rather than noise: gradients, hard edges and a little sensor noise, so the JPEG
  // is about as large as a camera picture's.
  TBitmap24 source;
  source.SetSize(704, 576);
  uint32_t seed = 1;
  for (int32_t y = 0; y < source.Height; ++y)
    for (int32_t x = 0; x < source.Width; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int noise = static_cast<int>(seed >> 29) - 4;
      const int tile = ((x / 48 + y / 40) % 3) * 30;
      uint8_t* p = source.ScanLine(y) + 3 * x;
      if (noisePicture) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(seed >> (8 * c + 5));
        continue;
      }
      p[0] = static_cast<uint8_t>(std::clamp(40 + x / 6 + tile + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(60 + y / 5 + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(90 + (x + y) / 12 + tile / 2 + noise, 0, 255));
    }
  const std::string bmp = SaveBitmapToMemory(source);
  const bool second = secondWidth > 0 && secondHeight > 0;
  std::string secondBmp;
  if (second) {
    TBitmap24 small;
    ScaleBitmapSmooth(static_cast<uint16_t>(secondWidth), static_cast<uint16_t>(secondHeight),
                      source, small);
    secondBmp = SaveBitmapToMemory(small);
  }
  auto camera = std::make_shared<TStillCameraBackend>(
      std::vector<uint8_t>(bmp.begin(), bmp.end()),
      std::vector<uint8_t>(secondBmp.begin(), secondBmp.end()), fps);
  SetCameraBackend(camera);
  NET_DVR_Init();
  const int32_t login = NET_DVR_Login("127.0.0.1", 8000, "admin", "pw", nullptr);
  TNetDvrClientInfo client{1, 0, 0, 0};
  const int32_t view = NET_DVR_RealPlay(login, &client);

  TPellmarSettings settings;
  settings.General.http_username = "operator";
  settings.General.http_password = "bench";
  for (int i = 1; i <= cameras; ++i) {
    THikVisionCAMSettings cam;
    cam.name = fmt::format("Cam{}", i);
    settings.AddCamera(cam);
    int32_t index = -1;
    THikVisionCAMSettings* added = settings.FindByName(cam.name, index);
    added->RealPlayHandle = view;
    added->UserID = login;
  }

  // In-process limit: the picture a capture gives, scaled and encoded, on every core.
  auto encode = [&] {
    TBitmap24 scaled;
    ScaleBitmapSmooth(640, 480, source, scaled);
    std::string jpeg;
    return EncodeJpeg(scaled, kSnapshotJpegQuality, jpeg, nullptr);
  };

  TSnapshotService service(&settings, root + "/Temp/");
  service.SetBindAddress("127.0.0.1");
  service.SetPort(0);
  if (const std::string error = service.Start(); !error.empty()) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  const uint16_t port = service.Port();
  TLatencies latencies, secondLatencies;
  auto timedRequest = [&](auto& get, TLatencies& into) {
    const auto start = TClock::now();
    const bool ok = get();
    into.Add(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
    return ok;
  };
  auto request = [&] {
    // One connection per client thread, kept across its requests. Named for profiles.
    thread_local bool named = pthread_setname_np(pthread_self(), "client") == 0;
    (void)named;
    static std::atomic<int> clientsMade{0};
    thread_local const std::string path = fmt::format("/Cam{}/snapshot.jpg", clientsMade++ % cameras + 1);
    if (httplibClient) {
      thread_local httplib::Client cli("127.0.0.1", port);
      thread_local bool ready = [] {
        cli.set_basic_auth("operator", "bench");
        cli.set_keep_alive(true);
        return true;
      }();
      (void)ready;
      auto res = cli.Get(path);
      return res && res->status == 200 && res->get_header_value("Content-Type") == "image/jpeg";
    }
    thread_local TLeanClient lean(port, "GET " + path +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Authorization: Basic b3BlcmF0b3I6YmVuY2g=\r\n\r\n");
    return lean.Get();
  };
  auto timed = [&] { return timedRequest(request, latencies); };
  auto timedSecond = [&] { return timedRequest(request, secondLatencies); };
  // For the breakdown: what the camera layer's capture round trip alone costs (the BMP
  // written, found complete, deleted), with as many callers as clients.
  std::atomic<int> captureNo{0};
  auto capture = [&] {
    const std::string name = fmt::format("{}/Temp/capture_{}.tmp", root, captureNo++);
    if (!NET_DVR_CapturePicture(view, name.c_str())) return false;
    while (!TSnapshotService::FileIsReady(name))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::remove(name.c_str());
    return true;
  };
  if (memoryOnly) {
    // The clients in a child process, so the figures are the server's alone.
    const double startMb = ResidentMb();
    int counts[2];
    if (pipe(counts) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      std::atomic<long> ok{0}, failed{0};
      std::vector<std::thread> pool;
      const auto end = TClock::now() + std::chrono::duration<double>(seconds);
      for (int i = 0; i < clients; ++i)
        pool.emplace_back([&] {
          while (TClock::now() < end) (request() ? ok : failed)++;
        });
      for (auto& t : pool) t.join();
      const long result[2] = {ok.load(), failed.load()};
      (void)!write(counts[1], result, sizeof(result));
      _exit(0);
    }
    close(counts[1]);
    long result[2] = {0, 0};
    (void)!read(counts[0], result, sizeof(result));
    waitpid(child, nullptr, 0);
    const double peakMb = PeakResidentMb();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double afterMb = ResidentMb();
    service.Stop();
    NET_DVR_Cleanup();
    SetCameraBackend(nullptr);
    std::filesystem::remove_all(root);
    fmt::print("{} clients over {} cameras for {} s: {} pictures, {} failed requests\n", clients,
               cameras, seconds, result[0], result[1]);
    fmt::print(
        "server's resident memory: {:.0f} MB before, peak {:.0f} MB, {:.0f} MB three seconds "
        "after the clients stopped ({:+.0f} MB)\n",
        startMb, peakMb, afterMb, afterMb - startMb);
    return 0;
  }
  const double rssStartMb = ResidentMb();
  TTally limit, served, captured, servedSecond;
  long pictures = 0;  // captures made for the HTTP phase
  for (int i = 0; i < slices; ++i) {
    if (!httpOnly) RunSlice(limitThreads, kSlice, encode, limit);
    const long before = camera->Captures();
    RunSlice(clients, kSlice, timed, served);
    pictures += camera->Captures() - before;
    if (!httpOnly) RunSlice(clients, kSlice, capture, captured);
    if (second) {
      SetCameraSnapshotPath("/Streaming/Channels/102");
      RunSlice(clients, kSlice, timedSecond, servedSecond);
      SetCameraSnapshotPath("");
    }
  }
  // Memory the burst left behind, once the service has been quiet long enough (two
  // seconds) to give it back.
  const double rssPeakMb = PeakResidentMb();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double rssAfterMb = ResidentMb();
  service.Stop();
  NET_DVR_Cleanup();
  SetCameraBackend(nullptr);
  std::filesystem::remove_all(root);

  TBitmap24 scaled;
  ScaleBitmapSmooth(640, 480, source, scaled);
  std::string jpeg;
  EncodeJpeg(scaled, kSnapshotJpegQuality, jpeg, nullptr);
  fmt::print(
      "cores {}, {} s per phase, 704x576 -> 640x480, JPEG quality {} ({} bytes), camera {}\n",
      cores, seconds, kSnapshotJpegQuality, jpeg.size(),
      fps > 0 ? fmt::format("at {:g} frames/s", fps) : std::string("picture ready at once"));
  fmt::print(
      "in-process scale+encode limit: {:.1f} pictures/s ({:.2f} ms CPU, {:.0f} page faults each, "
      "{} threads, {:.2f} of {} cores busy)\n",
      limit.PerSecond(), limit.CpuMsEach(), limit.FaultsEach(), limitThreads, limit.CoresBusy(),
      cores);
  if (!httpOnly && limit.CoresBusy() < 0.9 * cores)
    fmt::print(
        "  the machine is busy elsewhere: the limit phase did not have every core, so its rate "
        "is no limit; the ratio by CPU time per picture still holds\n");
  fmt::print(
      "HTTP, {} {} clients on loopback: {:.1f} requests/s ({:.2f} ms CPU, {:.0f} page faults each, "
      "all sides, {:.2f} cores busy), p50 {:.1f} ms, p99 {:.1f} ms\n",
      clients, httplibClient ? "cpp-httplib" : "lean", served.PerSecond(), served.CpuMsEach(),
      served.FaultsEach(), served.CoresBusy(), latencies.Percentile(50), latencies.Percentile(99));
  fmt::print("  from {:.1f} captured pictures/s ({:.1f} requests share each)\n",
             served.Seconds > 0 ? pictures / served.Seconds : 0.0,
             pictures > 0 ? static_cast<double>(served.Done) / pictures : 0.0);
  fmt::print(
      "resident memory: {:.0f} MB before the phases, peak {:.0f} MB, {:.0f} MB three seconds after "
      "the clients stopped ({:+.0f} MB)\n",
      rssStartMb, rssPeakMb, rssAfterMb, rssAfterMb - rssStartMb);
  fmt::print(
      "capture round trip alone:      {:.1f} captures/s ({:.2f} ms CPU, {:.0f} page faults each)\n",
      captured.PerSecond(), captured.CpuMsEach(), captured.FaultsEach());
  if (second)
    fmt::print(
        "HTTP from the second stream ({}x{}): {:.1f} requests/s ({:.2f} ms CPU each, all sides), "
        "p50 {:.1f} ms, p99 {:.1f} ms; against the main stream {:.2f} by requests/s, {:.2f} by "
        "CPU time per picture\n",
        secondWidth, secondHeight, servedSecond.PerSecond(), servedSecond.CpuMsEach(),
        secondLatencies.Percentile(50), secondLatencies.Percentile(99),
        servedSecond.PerSecond() / served.PerSecond(),
        served.CpuMsEach() / servedSecond.CpuMsEach());
  fmt::print("ratio: {:.2f}\n", served.PerSecond() / limit.PerSecond());
  // The same comparison by CPU time per picture: unaffected by cores standing idle.
  fmt::print("ratio by CPU time per picture: {:.2f}\n", limit.CpuMsEach() / served.CpuMsEach());
  return 0;
}
