#pragma once
// Runs scada-sim from tests: a server on a socket in a fresh temporary folder, and the
// command line with its output captured.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

struct TRunResult {
  int Code = -1;
  std::string Out, Err;
};

inline std::string ReadAllFd(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Starts binary with args; stdout and stderr go to files in dir (no pipe can fill up).
inline pid_t SpawnProcess(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& outFile, const std::string& errFile) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that aborts leaves no simulator behind
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

using pvs::test::WaitUntil;

class TSimProcess {
 public:
  explicit TSimProcess(std::string binary = SCADA_SIM_BINARY) : binary_(std::move(binary)) {
    char tmpl[] = "/tmp/scada-test-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TSimProcess() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string SocketPath() const { return dir_ + "/sim.sock"; }
  std::string TagFile() const { return dir_ + "/tags.txt"; }

  void WriteTags(const std::string& text) const { std::ofstream(TagFile(), std::ios::binary) << text; }

  // Starts "serve" (tag file written before) and waits until it answers.
  bool Start() {
    pid_ = SpawnProcess(binary_, {"serve", "--tags", TagFile(), "--socket", SocketPath()},
                        dir_ + "/serve.out", dir_ + "/serve.err");
    return pid_ > 0 && WaitUntil([&] { return SocketAnswers(SocketPath()) || Exited(); }) &&
           !Exited();
  }
  // SIGKILL: the socket file stays behind as after a crash.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGTERM; returns the exit code.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string ServeErr() const { return ReadFile(dir_ + "/serve.err"); }
  std::string ServeOut() const { return ReadFile(dir_ + "/serve.out"); }
  // SIGSTOP / SIGCONT: a runtime that keeps its socket but stops answering for a while.
  void Pause(bool paused) {
    if (pid_ > 0) kill(pid_, paused ? SIGSTOP : SIGCONT);
  }

  // The command line against this simulator's socket.
  TRunResult Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--socket", SocketPath()});
    return Run(std::move(args));
  }
  TRunResult Run(const std::vector<std::string>& args) const {
    std::string out = dir_ + "/cli.out", err = dir_ + "/cli.err";
    pid_t pid = SpawnProcess(binary_, args, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

 private:
  bool Exited() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return pid_ <= 0;
  }
  std::string binary_;
  std::string dir_;
  pid_t pid_ = -1;
};
