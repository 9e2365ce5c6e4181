#pragma once
// What the camera benchmarks share: the fake camera's credentials and stream path, starting
// it on a loopback address, spawning other programs, CPU time from rusage, and CPU time and
// proportional memory of a running process read from /proc (for windows measured alike for
// every peer).

#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace pvs::bench {

inline const char* kUser = "admin";
inline const char* kPassword = "12345";
inline const char* kPath = "/Streaming/Channels/101";

// A forked measuring process and the pipe it reports its counters on.
struct TChild {
  pid_t pid = -1;
  int statsFd = -1;
};

// Runs body(fd) in a forked child, which ends with _exit after writing its counters to fd.
template <class TBody>
TChild ForkChild(TBody body) {
  int p[2];
  TChild c;
  if (pipe(p) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  c.statsFd = p[0];
  return c;
}

inline double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system, every thread) a running process has used so far; 0 when gone.
inline double ProcCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* rest = std::strrchr(buf, ')');  // the name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Proportional set size of a running process in MB (shared pages split among their users);
// 0 when gone.
inline double ProcPssMb(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "Pss: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

// The program in args[0] (searched on PATH) with its standard output on stdoutFd (unless -1);
// -1 when it could not start.
inline pid_t Spawn(std::vector<std::string> args, int stdoutFd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// fake-camera on a loopback address with the shared credentials and the extra options, once
// it serves (it prints its address line then). pid -1 when it did not start.
struct TFakeCamera {
  pid_t pid = -1;
  int port = 0;
};

inline TFakeCamera StartFakeCamera(const std::string& program, const std::string& address,
                                   const std::vector<std::string>& options) {
  TFakeCamera camera;
  int out[2];
  if (pipe(out) != 0) return camera;
  std::vector<std::string> args = {program,  "--address", address,      "--port", "0",
                                   "--user", kUser,       "--password", kPassword};
  args.insert(args.end(), options.begin(), options.end());
  const pid_t pid = Spawn(args, out[1]);
  close(out[1]);
  char line[256] = {};
  const ssize_t n = pid < 0 ? -1 : read(out[0], line, sizeof line - 1);
  close(out[0]);
  const char* colon = n > 0 ? std::strrchr(line, ':') : nullptr;
  if (colon == nullptr) return camera;
  camera.pid = pid;
  camera.port = std::atoi(colon + 1);
  return camera;
}

}  // namespace pvs::bench
