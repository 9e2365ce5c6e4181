// capture_bench [--seconds N] [--gop FRAMES] [--every MS] [--sub-size WxH]
//
// CPU of sparse captures (one client asking for a snapshot now and then): starts fake-camera
// on 127.0.0.48 with a key frame every FRAMES pictures (default 100: 4 s at 25 fps), its
// second stream at WxH (default 352x288), and, side by side on the same camera, three
// processes of this layer with a live view of the main stream each:
//   K  a capture every MS (default 1000) from the main stream; between captures the decoder
//      stops, so each capture decodes the pictures since the last key frame,
//   S  a capture every MS from a live view of the second stream, whose decoder keeps in step
//      (as the snapshot service keeps it while requests come): each capture decodes the
//      pictures since the one before,
//   R  the second stream's live view open without captures (its reading),
//   I  no capture (the main stream's reading alone, subtracted from the others).
// Prints the CPU per capture (user + system) and the pictures decoded.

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
using namespace pvs::bench;

namespace {

const char* kAddress = "127.0.0.48";

const char* kSecondPath = "/Streaming/Channels/102";

// In a forked child: one live view of the main stream, and with `second` one of the second
// stream that the captures use; captures every everyMs (none when 0) during `seconds`, then
// reports the captures that succeeded and its CPU over that window.
[[noreturn]] void Client(int port, int everyMs, int seconds, bool second, const std::string& file,
                         int fd) {
  auto backend = std::make_shared<TRtspCameraBackend>();
  SetCameraBackend(backend);
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  SetCameraSnapshotPath(second ? kSecondPath : "");
  if (!NET_DVR_Init()) _exit(2);
  const int32_t user = NET_DVR_Login(kAddress, 8000, kUser, kPassword, nullptr);
  TNetDvrClientInfo info{1, 0, 0, 0};
  const int32_t main = user >= 0 ? NET_DVR_RealPlay(user, &info) : -1;
  TNetDvrClientInfo secondInfo{1, DVR_LINK_SECOND_STREAM, 0, 0};
  const int32_t view = !second ? main : main >= 0 ? NET_DVR_RealPlay(user, &secondInfo) : -1;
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
  NET_DVR_Logout(user);
  NET_DVR_Cleanup();
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%d %.6f %llu\n", captures,
                              CpuSeconds(after) - CpuSeconds(before),
                              static_cast<unsigned long long>(stats.FramesDecoded));
  (void)!write(fd, line, static_cast<size_t>(n));
  _exit(0);
}

TChild Fork(int port, int everyMs, int seconds, bool second, const std::string& file) {
  return ForkChild([&](int fd) { Client(port, everyMs, seconds, second, file, fd); });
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
  std::string subSize = "352x288";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::max(5, std::atoi(argv[i + 1]));
    else if (a == "--gop")
      gop = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--every")
      everyMs = std::max(40, std::atoi(argv[i + 1]));
    else if (a == "--sub-size")
      subSize = argv[i + 1];
  }
  const fs::path dir =
      fs::temp_directory_path() / ("pvs_capture_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  const TFakeCamera fake =
      StartFakeCamera(FAKE_CAMERA_PATH, kAddress,
                      {"--gop", std::to_string(gop), "--size", "704x576", "--sub-size", subSize});
  if (fake.pid < 0) {
    std::fprintf(stderr, "capture_bench: fake-camera did not start\n");
    return 1;
  }
  const int port = fake.port;

  TChild cold = Fork(port, everyMs, seconds, false, (dir / "k.bmp").string());
  TChild sub = Fork(port, everyMs, seconds, true, (dir / "s.bmp").string());
  TChild open = Fork(port, 0, seconds, true, (dir / "r.bmp").string());
  TChild idle = Fork(port, 0, seconds, false, (dir / "i.bmp").string());
  int kN = 0, sN = 0, rN = 0, iN = 0;
  double kCpu = 0, sCpu = 0, rCpu = 0, iCpu = 0;
  unsigned long long kD = 0, sD = 0, rD = 0, iD = 0;
  bool ok = Result(cold, kN, kCpu, kD);
  ok = Result(sub, sN, sCpu, sD) && ok;
  ok = Result(open, rN, rCpu, rD) && ok;
  ok = Result(idle, iN, iCpu, iD) && ok;
  kill(fake.pid, SIGTERM);
  waitpid(fake.pid, nullptr, 0);
  fs::remove_all(dir);
  if (!ok || kN == 0 || sN == 0) {
    std::fprintf(stderr, "capture_bench: a client failed\n");
    return 1;
  }
  std::printf("704x576 @ 25 fps, key frame every %d pictures, a capture every %d ms, %d s\n", gop,
              everyMs, seconds);
  std::printf(
      "  K captures       %6.2f ms CPU per capture (%d captures, %.1f pictures decoded each)\n",
      (kCpu - iCpu) / kN * 1000, kN, static_cast<double>(kD) / kN);
  std::printf(
      "  S second stream  %6.2f ms CPU per capture (%d captures, %s kept in step: %llu "
      "pictures decoded)\n",
      (sCpu - iCpu) / sN * 1000, sN, subSize.c_str(), sD);
  std::printf(
      "  R second stream open, no capture: %6.2f ms CPU per second (its reading), so %.2f ms "
      "per capture are the decoding and the capture\n",
      (rCpu - iCpu) / seconds * 1000, (sCpu - rCpu) / sN * 1000);
  std::printf("  I reading alone  %6.2f ms CPU per second (%llu pictures decoded)\n",
              iCpu / seconds * 1000, iD);
  std::printf("  S/K %.2f\n", ((sCpu - iCpu) / sN) / ((kCpu - iCpu) / kN));
  return 0;
}
