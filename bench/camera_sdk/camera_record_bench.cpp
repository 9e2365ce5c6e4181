// camera_record_bench [--seconds N] [--size WxH] [--fps F] [--cameras N] [--views-only 1]
//
// Starts fake-camera on 127.0.0.47, and one with a G.711 A-law microphone on 127.0.0.48, and,
// side by side on the same shared streams, runs
//   A  this layer recording N cameras (login, live view without a panel,
//      NET_DVR_SaveRealData_V30), all in one process as in the server,
//   A+ the same recording N cameras with sound (G.711 converted to AAC),
//   B  N processes of ffmpeg -rtsp_transport tcp -i URL -c copy -f mp4 FILE,
//   C  this layer with N live views only (no panel, no capture, no recording), one process,
//   D  as A, with the stream as RTP over UDP instead of interleaved on the RTSP connection,
// and prints the CPU seconds (user + system) each spent per stream-minute in two ways:
//   steady  one window, the same for every peer, from a few seconds after all started until
//           shortly before the first ends, read from /proc for each process (ffmpeg's exec,
//           library loading and probing fall before it, as our log-ins do);
//   whole   each process's whole life (ours are forked from this loaded program, ffmpeg is
//           exec'd: start-up counts against ffmpeg here, so these ratios flatter us),
// the ratios A/B, A+/A and D/A of both, PSS at the window's end (ours per camera, ffmpeg per
// process), how many pictures A and C decoded (should be 0), and the share of one core C kept
// busy.
// --views-only 1 runs C alone (the cost of idle connected cameras).

#include <fcntl.h>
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

const char* kAddress = "127.0.0.47";
const char* kAudioAddress = "127.0.0.48";

// Runs in a forked child: records (or only watches) `cameras` streams for `seconds`, then
// writes its counters (summed over the cameras).
[[noreturn]] void OurClient(const char* address, int port, bool record, int seconds,
                            const std::string& file, int cameras, TRtspTransport transport,
                            int fd) {
  auto backend = std::make_shared<TRtspCameraBackend>();
  SetCameraBackend(backend);
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  SetCameraStreamTransport({transport, 50000, 50999});
  if (!NET_DVR_Init()) _exit(2);
  std::vector<int32_t> users, views;
  for (int i = 0; i < cameras; ++i) {
    int32_t user = NET_DVR_Login(address, 8000, kUser, kPassword, nullptr);
    TNetDvrClientInfo info{1, 0, 0, 0};
    int32_t view = user >= 0 ? NET_DVR_RealPlay(user, &info) : -1;
    if (view < 0) _exit(3);
    const std::string name = i == 0 ? file : file + "." + std::to_string(i) + ".mp4";
    if (record && !NET_DVR_SaveRealData_V30(view, 2, name.c_str())) _exit(4);
    users.push_back(user);
    views.push_back(view);
  }
  // The parent measures CPU in one window shared by every peer; the child only counts.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  unsigned long long packets = 0, decoded = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    TRtspViewStats stats;
    backend->Stats(views[i], stats);
    packets += stats.Packets;
    decoded += stats.FramesDecoded;
    if (record) NET_DVR_StopSaveRealData(views[i]);
    NET_DVR_StopRealPlay(views[i]);
    NET_DVR_Logout(users[i]);
  }
  NET_DVR_Cleanup();
  char line[128];
  int n = std::snprintf(line, sizeof line, "%llu %llu\n", packets, decoded);
  (void)!write(fd, line, static_cast<size_t>(n));
  _exit(0);
}

TChild ForkOurs(int port, bool record, int seconds, const std::string& file, int cameras = 1,
                const char* address = kAddress, TRtspTransport transport = TRtspTransport::Tcp) {
  return ForkChild(
      [&](int fd) { OurClient(address, port, record, seconds, file, cameras, transport, fd); });
}

bool WaitChild(pid_t pid, rusage& usage) {
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int cameras = 1;
  bool viewsOnly = false;
  std::string size = "704x576", fps = "25";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::max(10, std::atoi(argv[i + 1]));
    else if (a == "--size") size = argv[i + 1];
    else if (a == "--fps") fps = argv[i + 1];
    else if (a == "--cameras")
      cameras = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--views-only")
      viewsOnly = std::atoi(argv[i + 1]) != 0;
  }
  fs::path dir = fs::temp_directory_path() / ("pvs_record_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  const TFakeCamera fake =
      StartFakeCamera(FAKE_CAMERA_PATH, kAddress, {"--size", size, "--fps", fps});
  if (fake.pid < 0) {
    std::fprintf(stderr, "camera_record_bench: fake-camera did not start\n");
    return 1;
  }
  const int port = fake.port;
  const TFakeCamera audible = StartFakeCamera(FAKE_CAMERA_PATH, kAudioAddress,
                                              {"--size", size, "--fps", fps, "--audio", "pcma"});
  if (audible.pid < 0) {
    std::fprintf(stderr, "camera_record_bench: fake-camera --audio pcma did not start\n");
    return 1;
  }
  // Keep the shared streams running for the whole measurement, so no client pays its start.
  TChild warm = ForkOurs(port, false, seconds + 10, "");
  TChild warmAudible = ForkOurs(audible.port, false, seconds + 10, "", 1, kAudioAddress);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string url = std::string("rtsp://") + kUser + ":" + kPassword + "@" + kAddress + ":" +
                          std::to_string(port) + kPath;
  const std::string ffmpegFile = (dir / "ffmpeg.mp4").string();
  const std::string ourFile = (dir / "ours.mp4").string();
  const std::string soundFile = (dir / "ours_sound.mp4").string();
  const std::string udpFile = (dir / "ours-udp.mp4").string();
  int devnull = open("/dev/null", O_WRONLY);
  std::vector<pid_t> ffmpegs;
  for (int i = 0; i < cameras && !viewsOnly; ++i) {
    const std::string name = i == 0 ? ffmpegFile : ffmpegFile + "." + std::to_string(i) + ".mp4";
    ffmpegs.push_back(
        Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t",
               std::to_string(seconds), "-c", "copy", "-f", "mp4", "-y", name},
              devnull));
  }
  TChild ours, sound, udp;
  if (!viewsOnly) {
    ours = ForkOurs(port, true, seconds, ourFile, cameras);
    sound = ForkOurs(audible.port, true, seconds, soundFile, cameras, kAudioAddress);
    udp = ForkOurs(port, true, seconds, udpFile, cameras, kAddress, TRtspTransport::Udp);
  }
  TChild watch = ForkOurs(port, false, seconds, "", cameras);

  // The shared steady window: every peer connected and writing, none stopping yet.
  struct TWindow {
    double a = 0, aSound = 0, b = 0, c = 0, d = 0;
    double pssA = 0, pssB = 0;
  } win;
  const auto sample = [&](double sign) {
    for (pid_t f : ffmpegs) win.b += sign * ProcCpuSeconds(f);
    if (!viewsOnly) {
      win.a += sign * ProcCpuSeconds(ours.pid);
      win.aSound += sign * ProcCpuSeconds(sound.pid);
      win.d += sign * ProcCpuSeconds(udp.pid);
    }
    win.c += sign * ProcCpuSeconds(watch.pid);
  };
  const int warmupS = std::min(4, seconds / 4);
  const int windowS = seconds - warmupS - 2;
  std::this_thread::sleep_for(std::chrono::seconds(warmupS));
  sample(-1);
  std::this_thread::sleep_for(std::chrono::seconds(windowS));
  sample(1);
  if (!viewsOnly) {
    win.pssA = ProcPssMb(ours.pid);
    for (pid_t f : ffmpegs) win.pssB += ProcPssMb(f);
  }

  rusage uFfmpeg{}, uOurs{}, uSound{}, uWatch{}, uWarm{}, uUdp{};
  bool ok = true;
  for (pid_t f : ffmpegs) {
    rusage one{};
    ok = f > 0 && WaitChild(f, one) && ok;
    timeradd(&uFfmpeg.ru_utime, &one.ru_utime, &uFfmpeg.ru_utime);
    timeradd(&uFfmpeg.ru_stime, &one.ru_stime, &uFfmpeg.ru_stime);
    uFfmpeg.ru_maxrss = std::max(uFfmpeg.ru_maxrss, one.ru_maxrss);
  }
  if (!viewsOnly)
    ok = WaitChild(ours.pid, uOurs) && WaitChild(sound.pid, uSound) && WaitChild(udp.pid, uUdp) &&
         ok;
  ok = WaitChild(watch.pid, uWatch) && ok;
  WaitChild(warm.pid, uWarm);
  WaitChild(warmAudible.pid, uWarm);
  for (pid_t camera : {fake.pid, audible.pid}) {
    kill(camera, SIGTERM);
    waitpid(camera, nullptr, 0);
  }

  struct TStats {
    unsigned long long packets = 0, decoded = 0;
  };
  auto readStats = [](int fd) {
    char buf[128] = {};
    (void)!read(fd, buf, sizeof buf - 1);
    TStats st;
    std::sscanf(buf, "%llu %llu", &st.packets, &st.decoded);
    return st;
  };
  const TStats sOurs = viewsOnly ? TStats{} : readStats(ours.statsFd);
  const TStats sWatch = readStats(watch.statsFd);
  const TStats sUdp = viewsOnly ? TStats{} : readStats(udp.statsFd);
  const double minutes = seconds / 60.0 * cameras;
  const double a = CpuSeconds(uOurs) / minutes, b = CpuSeconds(uFfmpeg) / minutes,
               aSound = CpuSeconds(uSound) / minutes;
  std::printf("%d camera(s) of %s @ %s fps each, %d s side by side\n", cameras, size.c_str(),
              fps.c_str(), seconds);
  const double winMinutes = windowS / 60.0 * cameras;
  std::printf("steady: one window of %d s from %d s after start, the same for every peer\n",
              windowS, warmupS);
  if (!viewsOnly) {
    std::printf(
        "  A ours, recording     %.3f CPU s per stream-minute  (%llu packets, %llu decoded)\n",
        win.a / winMinutes, sOurs.packets, sOurs.decoded);
    std::printf("  A+ ours, with sound   %.3f CPU s per stream-minute  (G.711 -> AAC)\n",
                win.aSound / winMinutes);
    std::printf("  B ffmpeg -c copy mp4  %.3f CPU s per stream-minute\n", win.b / winMinutes);
    std::printf("  D ours over UDP, rec. %.3f CPU s per stream-minute  (%llu packets)\n",
                win.d / winMinutes, sUdp.packets);
  }
  std::printf(
      "  C ours, live view     %.3f CPU s per stream-minute  (%llu packets, %llu decoded)\n",
      win.c / winMinutes, sWatch.packets, sWatch.decoded);
  if (!viewsOnly) {
    std::printf("  ratio A/B = %.2f, A+/A = %.2f, D/A = %.2f\n", win.b > 0 ? win.a / win.b : 0.0,
                win.a > 0 ? win.aSound / win.a : 0.0, win.a > 0 ? win.d / win.a : 0.0);
    std::printf(
        "  PSS at the window's end: A %.2f MB per camera (%.1f MB for %d), B %.2f MB per "
        "ffmpeg process\n",
        win.pssA / cameras, win.pssA, cameras, ffmpegs.empty() ? 0.0 : win.pssB / ffmpegs.size());
    std::printf(
        "whole lives (start-up and stop included; ffmpeg pays exec and probing, ours do "
        "not: flatters us)\n");
    std::printf(
        "  A %.3f, A+ %.3f, B %.3f, D %.3f CPU s per stream-minute; ratio A/B = %.2f, "
        "A+/A = %.2f\n",
        a, aSound, b, CpuSeconds(uUdp) / minutes, b > 0 ? a / b : 0.0, a > 0 ? aSound / a : 0.0);
    std::printf(
        "  files: A %.1f MB, A+ %.1f MB, B %.1f MB, D %.1f MB; peak RSS A %.1f MB, "
        "B %.1f MB per process\n",
        fs::exists(ourFile) ? fs::file_size(ourFile) / 1048576.0 : 0.0,
        fs::exists(soundFile) ? fs::file_size(soundFile) / 1048576.0 : 0.0,
        fs::exists(ffmpegFile) ? fs::file_size(ffmpegFile) / 1048576.0 : 0.0,
        fs::exists(udpFile) ? fs::file_size(udpFile) / 1048576.0 : 0.0, uOurs.ru_maxrss / 1024.0,
        uFfmpeg.ru_maxrss / 1024.0);
  }
  std::printf("C's %d connected live views, steady: %.1f %% of one core\n", cameras,
              win.c / windowS * 100);
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "camera_record_bench: a client failed\n");
    return 1;
  }
  return 0;
}
