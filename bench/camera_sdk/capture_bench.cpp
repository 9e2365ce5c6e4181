// capture_bench [--seconds N] [--gop FRAMES] [--every MS]
//
// CPU of sparse captures (one client asking for a snapshot now and then): starts fake-camera
// on 127.0.0.48 with a key frame every FRAMES pictures (default 100: 4 s at 25 fps) and, side
// by side on the same stream, two processes of this layer with one live view each:
//   K  a capture every MS (default 1000); between captures the decoder stops, so each
//      capture decodes the pictures since the last key frame,
//   I  no capture (the reading alone, subtracted from K's).
// Prints the CPU per capture (user + system) and the pictures each capture decoded.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_camera.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/camera_sdk/rtsp_backend.h"

namespace fs = std::filesystem;
using namespace pvs_bench;

namespace {

const char* kAddress = "127.0.0.48";

// In a forked child: one live view; captures every everyMs (none when 0) during `seconds`,
// then reports the captures that succeeded and its CPU over that window.
[[noreturn]] void Client(int port, int everyMs, int seconds, const std::string& file, int fd) {
  auto backend = std::make_shared<TRtspCameraBackend>();
  SetCameraBackend(backend);
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  if (!NET_DVR_Init()) _exit(2);
  const int32_t user = NET_DVR_Login(kAddress, 8000, kUser, kPassword, nullptr);
  TNetDvrClientInfo info{1, 0, 0, 0};
  const int32_t view = user >= 0 ? NET_DVR_RealPlay(user, &info) : -1;
  if (view < 0) _exit(3);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  int captures = 0;
  for (auto next = start; next < end;
       next += std::chrono::milliseconds(everyMs > 0 ? everyMs : seconds * 1000)) {
    std::this_thread::sleep_until(next);
    if (everyMs <= 0) continue;
    if (NET_DVR_CapturePicture(view, file.c_str())) ++captures;
    unlink(file.c_str());
  }
  std::this_thread::sleep_until(end);
  getrusage(RUSAGE_SELF, &after);
  TRtspViewStats stats;
  backend->Stats(view, stats);
  NET_DVR_StopRealPlay(view);
  NET_DVR_Logout(user);
  NET_DVR_Cleanup();
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%d %.6f %llu\n", captures,
                              CpuSeconds(after) - CpuSeconds(before),
                              static_cast<unsigned long long>(stats.FramesDecoded));
  (void)!write(fd, line, static_cast<size_t>(n));
  _exit(0);
}

TChild Fork(int port, int everyMs, int seconds, const std::string& file) {
  return ForkChild([&](int fd) { Client(port, everyMs, seconds, file, fd); });
}

bool Result(const TChild& c, int& captures, double& cpu, unsigned long long& decoded) {
  int status = 0;
  if (c.pid < 0 || waitpid(c.pid, &status, 0) != c.pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return false;
  char buf[96] = {};
  (void)!read(c.statsFd, buf, sizeof buf - 1);
  return std::sscanf(buf, "%d %lf %llu", &captures, &cpu, &decoded) == 3;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, gop = 100, everyMs = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::max(5, std::atoi(argv[i + 1]));
    else if (a == "--gop")
      gop = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--every")
      everyMs = std::max(40, std::atoi(argv[i + 1]));
  }
  const fs::path dir =
      fs::temp_directory_path() / ("pvs_capture_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  const TFakeCamera fake =
      StartFakeCamera(FAKE_CAMERA_PATH, kAddress, {"--gop", std::to_string(gop)});
  if (fake.pid < 0) {
    std::fprintf(stderr, "capture_bench: fake-camera did not start\n");
    return 1;
  }
  const int port = fake.port;

  TChild cold = Fork(port, everyMs, seconds, (dir / "k.bmp").string());
  TChild idle = Fork(port, 0, seconds, (dir / "i.bmp").string());
  int kN = 0, iN = 0;
  double kCpu = 0, iCpu = 0;
  unsigned long long kD = 0, iD = 0;
  bool ok = Result(cold, kN, kCpu, kD);
  ok = Result(idle, iN, iCpu, iD) && ok;
  kill(fake.pid, SIGTERM);
  waitpid(fake.pid, nullptr, 0);
  fs::remove_all(dir);
  if (!ok || kN == 0) {
    std::fprintf(stderr, "capture_bench: a client failed\n");
    return 1;
  }
  std::printf("704x576 @ 25 fps, key frame every %d pictures, a capture every %d ms, %d s\n", gop,
              everyMs, seconds);
  std::printf(
      "  K captures       %6.2f ms CPU per capture (%d captures, %.1f pictures decoded each)\n",
      (kCpu - iCpu) / kN * 1000, kN, static_cast<double>(kD) / kN);
  std::printf("  I reading alone  %6.2f ms CPU per second (%llu pictures decoded)\n",
              iCpu / seconds * 1000, iD);
  return 0;
}
