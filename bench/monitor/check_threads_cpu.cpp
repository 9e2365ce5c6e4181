// How much CPU do 64 configured, connected, idle cameras cost? Measures the process CPU
// time (user + system) over a wall-clock window for:
//   baseline : 64 bare threads that only wait 5 ms per pass (the loop's own rhythm);
//   checks   : 64 check threads over the fake camera and runtime backends, the ICMP probe
//              faked (answers at once);
//   checks+icmp: the same with the real probe, each camera on its own loopback address.
// Phases alternate for the given number of rounds so that drift hits all of them alike.
//
//   pvs_bench_monitor_cpu [seconds-per-phase=5] [rounds=2]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conditions/event_info.h"
#include "external/camera_sdk/fake_camera_backend.h"
#include "external/scada_runtime/fake_scada_runtime.h"
#include "monitor/cam_check_thread.h"
#include "monitor/icmp_ping.h"
#include "settings/program_values.h"

namespace {

constexpr int kCameras = 64;

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `start`, lets it work for the window, measures, then `stop`. Percent of one core.
template <typename Start, typename Stop>
double Measure(double seconds, Start start, Stop stop) {
  start();
  // Let the threads settle (first checks, tag lookups) before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu0 = ProcessCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = ProcessCpuSeconds();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  stop();
  return 100.0 * (cpu1 - cpu0) / wall;
}

// The bare rhythm: a stoppable 5 ms wait per pass and nothing else.
class TBaseline {
 public:
  void Start() {
    stop_ = false;
    for (int i = 0; i < kCameras; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) signal_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; });
      });
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    signal_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class TCameras {
 public:
  explicit TCameras(bool realProbe) : realProbe_(realProbe) {}

  void Start() {
    for (int i = 0; i < kCameras; ++i) {
      THikVisionCAMSettings cam;
      cam.name = fmt::format("Cam{:02d}", i);
      cam.ip_address = fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200);
      cam.icmp_timeout = 500;
      cam.CheckConnectionTagName = fmt::format("LINK_{}", i);
      cam.RecordStateTagName = fmt::format("REC_{}", i);
      TEventInfoClass info;
      info.EventType = etBecomeHierThan;
      info.DataStr = fmt::format("TEMP_{}", i);
      info.HiRange = 80;
      cam.conditions = info.SaveToString();

      TCamCheckHooks hooks;
      if (!realProbe_) hooks.Ping = [](const std::string&, uint32_t) { return 0; };
      auto thread = TCamCheckThread::Create(hooks);
      thread->Configure(cam);
      // What the host's connection callback does: log in and open the live view.
      thread->OnConnectionChanged = [](const std::string& name, bool up) {
        if (!up) return TCamHandles{};
        const int index = std::stoi(name.substr(3));
        const std::string address = fmt::format("127.0.{}.{}", 1 + index / 200, 1 + index % 200);
        TCamHandles h;
        h.UserID = NET_DVR_Login(address.c_str(), 8000, "user", "pw", nullptr);
        TNetDvrClientInfo client{1, 0, 0, 0};
        h.RealPlayHandle = h.UserID >= 0 ? NET_DVR_RealPlay(h.UserID, &client) : -1;
        return h;
      };
      thread->StartChecking();
      if (!thread->LinkOK) {
        std::fprintf(stderr, "%s did not connect\n", cam.name.c_str());
        std::exit(1);
      }
      threads_.push_back(std::move(thread));
    }
  }
  void Stop() {
    for (auto& t : threads_) t->Stop();
    for (auto& t : threads_) t->Wait();
    threads_.clear();
  }

 private:
  bool realProbe_;
  std::vector<std::unique_ptr<TCamCheckThread>> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;

  char pattern[] = "/tmp/pvs_bench_XXXXXX";
  const std::string base = std::string(::mkdtemp(pattern)) + "/";
  SetArchiveBaseFolder(base);
  ArchiveSizeLimit = 5120;

  auto runtime = std::make_shared<TFakeScadaRuntime>();
  for (int i = 0; i < kCameras; ++i) {
    runtime->AddTag(fmt::format("LINK_{}", i), 0);
    runtime->AddTag(fmt::format("REC_{}", i), 0);
    runtime->AddTag(fmt::format("TEMP_{}", i), 20);
  }
  SetScadaRuntimeBackend(runtime);
  auto camera = std::make_shared<TFakeCameraBackend>();
  for (int i = 0; i < kCameras; ++i) {
    camera->AddCamera(fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200), "user", "pw");
  }
  SetCameraBackend(camera);
  NET_DVR_Init();

  const bool icmp = ICMPPing("127.0.0.1", 1000) >= 0;
  std::printf("%d cameras, %.1f s per phase, %d rounds%s\n", kCameras, seconds, rounds,
              icmp ? "" : " (no ICMP socket: real-probe phase skipped)");
  double baseline = 0, checks = 0, checksIcmp = 0;
  for (int r = 0; r < rounds; ++r) {
    TBaseline b;
    baseline += Measure(seconds, [&] { b.Start(); }, [&] { b.Stop(); });
    TCameras fake(false);
    checks += Measure(seconds, [&] { fake.Start(); }, [&] { fake.Stop(); });
    if (icmp) {
      TCameras real(true);
      checksIcmp += Measure(seconds, [&] { real.Start(); }, [&] { real.Stop(); });
    }
  }
  baseline /= rounds;
  checks /= rounds;
  checksIcmp /= rounds;
  std::printf("%-34s %8s %10s\n", "phase", "% core", "x baseline");
  std::printf("%-34s %8.2f %10.2f\n", "baseline: 64 bare 5 ms waits", baseline, 1.0);
  std::printf("%-34s %8.2f %10.2f\n", "64 idle check threads, fake probe", checks,
              baseline > 0 ? checks / baseline : 0.0);
  if (icmp) {
    std::printf("%-34s %8.2f %10.2f\n", "64 idle check threads, ICMP on lo", checksIcmp,
                baseline > 0 ? checksIcmp / baseline : 0.0);
  }
  const double worst = icmp ? std::max(checks, checksIcmp) : checks;
  std::printf("budget 5.00 %% of one core: %s\n", worst < 5.0 ? "met" : "EXCEEDED");

  NET_DVR_Cleanup();
  SetScadaRuntimeBackend(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
