// camera_record_bench [--seconds N] [--size WxH] [--fps F]
//
// Starts fake-camera on 127.0.0.47 and, side by side on the same shared stream, runs
//   A  this layer recording (login, live view without a panel, NET_DVR_SaveRealData_V30),
//   B  ffmpeg -rtsp_transport tcp -i URL -c copy -f mp4 FILE,
//   C  this layer with a live view only (no panel, no capture, no recording),
// each in a process of its own, and prints the CPU seconds (user + system) each spent per
// stream-minute, the ratio A/B, and how many pictures A and C decoded (should be 0).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "external/camera_sdk/rtsp_backend.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const char* kAddress = "127.0.0.47";
const char* kUser = "admin";
const char* kPassword = "12345";
const char* kPath = "/Streaming/Channels/101";

struct TChild {
  pid_t pid = -1;
  int statsFd = -1;  // our children report their counters here
};

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t Spawn(std::vector<std::string> args, int stdoutFd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs in a forked child: records (or only watches) for `seconds`, then writes its counters.
[[noreturn]] void OurClient(int port, bool record, int seconds, const std::string& file, int fd) {
  auto backend = std::make_shared<TRtspCameraBackend>();
  SetCameraBackend(backend);
  SetCameraStreamLocation(static_cast<uint16_t>(port), kPath);
  if (!NET_DVR_Init()) _exit(2);
  int32_t user = NET_DVR_Login(kAddress, 8000, kUser, kPassword, nullptr);
  TNetDvrClientInfo info{1, 0, 0, 0};
  int32_t view = user >= 0 ? NET_DVR_RealPlay(user, &info) : -1;
  if (view < 0) _exit(3);
  if (record && !NET_DVR_SaveRealData_V30(view, 2, file.c_str())) _exit(4);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  TRtspViewStats stats;
  backend->Stats(view, stats);
  if (record) NET_DVR_StopSaveRealData(view);
  NET_DVR_StopRealPlay(view);
  NET_DVR_Logout(user);
  NET_DVR_Cleanup();
  char line[128];
  int n = std::snprintf(line, sizeof line, "%llu %llu\n",
                        static_cast<unsigned long long>(stats.Packets),
                        static_cast<unsigned long long>(stats.FramesDecoded));
  (void)!write(fd, line, static_cast<size_t>(n));
  _exit(0);
}

TChild ForkOurs(int port, bool record, int seconds, const std::string& file) {
  int p[2];
  TChild c;
  if (pipe(p) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    OurClient(port, record, seconds, file, p[1]);
  }
  close(p[1]);
  c.statsFd = p[0];
  return c;
}

bool WaitChild(pid_t pid, rusage& usage) {
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::string size = "704x576", fps = "25";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::max(5, std::atoi(argv[i + 1]));
    else if (a == "--size") size = argv[i + 1];
    else if (a == "--fps") fps = argv[i + 1];
  }
  fs::path dir = fs::temp_directory_path() / ("pvs_record_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  int camOut[2];
  if (pipe(camOut) != 0) return 1;
  pid_t camera = Spawn({FAKE_CAMERA_PATH, "--address", kAddress, "--port", "0", "--size", size,
                        "--fps", fps, "--user", kUser, "--password", kPassword},
                       camOut[1]);
  close(camOut[1]);
  char line[256] = {};
  ssize_t n = read(camOut[0], line, sizeof line - 1);
  const char* colon = n > 0 ? std::strrchr(line, ':') : nullptr;
  if (camera < 0 || colon == nullptr) {
    std::fprintf(stderr, "camera_record_bench: fake-camera did not start\n");
    return 1;
  }
  const int port = std::atoi(colon + 1);
  // Keep the shared stream running for the whole measurement, so no client pays its start.
  TChild warm = ForkOurs(port, false, seconds + 10, "");
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string url = std::string("rtsp://") + kUser + ":" + kPassword + "@" + kAddress + ":" +
                          std::to_string(port) + kPath;
  const std::string ffmpegFile = (dir / "ffmpeg.mp4").string();
  const std::string ourFile = (dir / "ours.mp4").string();
  int devnull = open("/dev/null", O_WRONLY);
  pid_t ffmpeg = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-t", std::to_string(seconds), "-c", "copy", "-f", "mp4", "-y", ffmpegFile},
                       devnull);
  TChild ours = ForkOurs(port, true, seconds, ourFile);
  TChild watch = ForkOurs(port, false, seconds, "");

  rusage uFfmpeg{}, uOurs{}, uWatch{}, uWarm{};
  bool ok = ffmpeg > 0 && WaitChild(ffmpeg, uFfmpeg);
  ok = WaitChild(ours.pid, uOurs) && ok;
  ok = WaitChild(watch.pid, uWatch) && ok;
  WaitChild(warm.pid, uWarm);
  kill(camera, SIGTERM);
  waitpid(camera, nullptr, 0);

  auto readStats = [](int fd) {
    char buf[128] = {};
    (void)!read(fd, buf, sizeof buf - 1);
    unsigned long long packets = 0, decoded = 0;
    std::sscanf(buf, "%llu %llu", &packets, &decoded);
    return std::make_pair(packets, decoded);
  };
  auto sOurs = readStats(ours.statsFd);
  auto sWatch = readStats(watch.statsFd);
  const double minutes = seconds / 60.0;
  const double a = CpuSeconds(uOurs) / minutes, b = CpuSeconds(uFfmpeg) / minutes,
               c = CpuSeconds(uWatch) / minutes;
  std::printf("stream %s @ %s fps, %d s side by side\n", size.c_str(), fps.c_str(), seconds);
  std::printf("  A ours, recording     %.3f CPU s per stream-minute  (file %.1f MB, %llu packets, %llu decoded)\n",
              a, fs::exists(ourFile) ? fs::file_size(ourFile) / 1048576.0 : 0.0, sOurs.first,
              sOurs.second);
  std::printf("  B ffmpeg -c copy mp4  %.3f CPU s per stream-minute  (file %.1f MB)\n", b,
              fs::exists(ffmpegFile) ? fs::file_size(ffmpegFile) / 1048576.0 : 0.0);
  std::printf("  C ours, live view     %.3f CPU s per stream-minute  (%llu packets, %llu decoded)\n",
              c, sWatch.first, sWatch.second);
  std::printf("  ratio A/B = %.2f\n", b > 0 ? a / b : 0.0);
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "camera_record_bench: a client failed\n");
    return 1;
  }
  return 0;
}
