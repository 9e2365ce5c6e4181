#pragma once
// Starts tools/fake-camera on a loopback address for a test and stops it again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

class TFakeCameraProcess {
 public:
  TFakeCameraProcess() = default;
  TFakeCameraProcess(const TFakeCameraProcess&) = delete;
  TFakeCameraProcess& operator=(const TFakeCameraProcess&) = delete;
  ~TFakeCameraProcess() { Stop(SIGTERM); }

  // Starts the camera and waits for the line naming its stream; false on failure.
  bool Start(const std::string& address, int port, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {FAKE_CAMERA_PATH, "--address", address, "--port",
                                     std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t colon = line.rfind(':');
    size_t slash = line.find('/', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || slash == std::string::npos) {
      Stop(SIGKILL);
      return false;
    }
    port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
    return true;
  }

  void Stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a shell command; what it printed on standard output (and error, when the command
// sends it there), and whether it exited with 0.
inline std::pair<bool, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, out};
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return {pclose(p) == 0, out};
}

// Runs ffprobe on a file and returns its key=value lines.
inline std::map<std::string, std::string> Probe(const std::string& file) {
  std::map<std::string, std::string> out;
  const std::string text =
      RunCommand(
          "ffprobe -v error -count_frames -show_entries "
          "format=duration,start_time:stream=codec_name,width,height,nb_read_frames "
          "-of default=noprint_wrappers=1 '" +
          file + "' 2>/dev/null")
          .second;
  std::istringstream lines(text);
  std::string s;
  while (std::getline(lines, s)) {
    size_t eq = s.find('=');
    if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

// What the decoder says about a file: empty when every picture decodes.
inline std::string DecodeErrors(const std::string& file) {
  auto [ok, text] = RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1");
  return ok ? text : "ffmpeg failed: " + text;
}
