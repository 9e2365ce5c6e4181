// scada-sim: the runtime simulator and its command line.
//
//   scada-sim serve --tags FILE [--socket PATH] [--stop-after-hello]
//                                                  runs until SIGINT or SIGTERM
//   scada-sim [--socket PATH] list                 NAME<TAB>VALUE per tag
//   scada-sim [--socket PATH] get NAME             the tag's value
//   scada-sim [--socket PATH] set NAME VALUE       sets it
//   scada-sim [--socket PATH] close CODE           close request to every connected program
//
// The socket defaults to $SCADA_SIM_SOCKET, else /tmp/scada-sim.sock.
// Exit codes: 0 done, 1 failed (unknown tag, no simulator, bad tag file), 2 usage error.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_backend.h"
#include "external/scada_runtime/scada_protocol.h"
#include "sim_server.h"
#include "sim_tags.h"

namespace {

constexpr const char* kUsage =
    "usage: scada-sim serve --tags FILE [--socket PATH] [--stop-after-hello]\n"
    "       scada-sim [--socket PATH] list\n"
    "       scada-sim [--socket PATH] get NAME\n"
    "       scada-sim [--socket PATH] set NAME VALUE\n"
    "       scada-sim [--socket PATH] close CODE\n"
    "The socket defaults to $SCADA_SIM_SOCKET, else /tmp/scada-sim.sock.\n";

// The ends of the pipe that turns a signal into something poll can wait for. It is global because
// a signal handler gets no argument of its own; both ends stay -1 until Serve opens them.
int gStopPipe[2] = {-1, -1};

// Only write is called, since a handler can interrupt the program anywhere and few functions are
// allowed then. Nothing reads the byte back, so the pipe stays readable and a stop that arrives
// before Run reaches poll still counts.
void OnStopSignal(int) {
  char c = 1;
  ssize_t ignored = write(gStopPipe[1], &c, 1);
  (void)ignored;
}

// A name that could be a tag: no blanks or control characters, which would also change the
// request sent.
bool IsTagName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTagNameBytes) return false;
  // Taken as unsigned char so that bytes from 0x80 up, as in UTF-8 names, pass: where char is
  // signed, 0xC3 would be -61 and count as a control character.
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "scada-sim: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int Serve(const std::string& tagFile, const std::string& socketPath, bool stopAfterHello) {
  TSimTagStore tags;
  std::string error;
  if (!tags.LoadFile(tagFile, error)) {
    std::fprintf(stderr, "scada-sim: %s\n", error.c_str());
    return 1;
  }
  size_t count = tags.Count();
  TSimServer server(std::move(tags), [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  });
  // The pipe has to exist before the handlers are installed; a signal caught earlier would write
  // to descriptor -1 and the stop would be lost.
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) {
    std::perror("scada-sim: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The log goes to stdout, which may be a pipe whose reader has gone. With SIGPIPE ignored such a
  // write fails instead of ending the server.
  signal(SIGPIPE, SIG_IGN);
  if (stopAfterHello) server.StopAfterFirstHello();
  if (!server.Listen(socketPath, error)) {
    std::fprintf(stderr, "scada-sim: %s\n", error.c_str());
    return 1;
  }
  // Printed once Listen has succeeded and flushed at once, so a script can wait for this line and
  // then connect; connections made before Run starts wait in the listen queue.
  std::printf("scada-sim: %zu tags, listening on %s\n", count, socketPath.c_str());
  std::fflush(stdout);
  server.Run(gStopPipe[0]);
  std::printf("scada-sim: stopped\n");
  return 0;
}

// One request to a running simulator; answer holds the fields after the ID.
int Ask(const std::string& socketPath, const std::string& request, std::string& answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "scada-sim: socket path too long: %s\n", socketPath.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "scada-sim: no simulator is listening on %s\n", socketPath.c_str());
    if (fd >= 0) close(fd);
    return 1;
  }
  // Ten seconds for each send or recv, not for the whole exchange. The kernel still queues
  // connections to a suspended simulator, and without the limit recv would wait for it
  // indefinitely.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line = "1 " + request + "\n";
  bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string in;
  char buf[65536];
  while (sent && in.find('\n') == std::string::npos && in.size() < kMaxAnswerLine) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t nl = in.find('\n');
  // Lines starting with "*" go only to clients that sent HELLO, which this one does not, so the
  // first line has to be the answer to ID 1.
  if (nl == std::string::npos || in.compare(0, 2, "1 ") != 0) {
    std::fprintf(stderr, "scada-sim: the simulator on %s did not answer\n", socketPath.c_str());
    return 1;
  }
  // "1 OK 5" has its newline at 6, so four characters from position 2 give "OK 5".
  answer = in.substr(2, nl - 2);
  if (answer.compare(0, 2, "OK") == 0 && (answer.size() == 2 || answer[2] == ' ')) return 0;
  // "ERR CODE TEXT": show the text.
  auto f = SplitFields(answer);
  // The fields are views into answer, so the pointer difference is an offset: in "ERR 5 unknown
  // tag X" the text starts at 6 and keeps its blanks. A shorter answer is shown whole.
  size_t text = f.size() >= 3 ? static_cast<size_t>(f[2].data() - answer.data()) : 0;
  std::fprintf(stderr, "scada-sim: %s\n", answer.substr(text).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, tagFile;
  bool haveSocket = false, haveTags = false, stopAfterHello = false;
  std::vector<std::string> words;
  // Options may stand before or after the command. Whatever is not recognized as one lands in
  // words, so a negative VALUE such as -5 reaches set.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--socket" || a == "--tags") {
      if (i + 1 >= argc) return Usage(a + " needs a value");
      (a == "--socket" ? socketPath : tagFile) = argv[++i];
      (a == "--socket" ? haveSocket : haveTags) = true;
      continue;
    }
    if (a == "--stop-after-hello") {
      stopAfterHello = true;
      continue;
    }
    words.push_back(a);
  }
  // Tests the flag, not the string: an explicit --socket "" is refused later as an empty path and
  // does not fall back to the default.
  if (!haveSocket) socketPath = ScadaSocketPath("");
  if (words.empty()) return Usage("no command given");
  const std::string& cmd = words[0];
  size_t args = words.size() - 1;
  if (cmd == "serve") {
    if (args != 0) return Usage("serve takes no arguments besides --tags and --socket");
    if (!haveTags) return Usage("serve needs --tags FILE");
    return Serve(tagFile, socketPath, stopAfterHello);
  }
  if (haveTags) return Usage("--tags belongs to serve");
  if (stopAfterHello) return Usage("--stop-after-hello belongs to serve");
  std::string answer;
  if (cmd == "list") {
    if (args != 0) return Usage("list takes no arguments");
    if (int rc = Ask(socketPath, "LIST", answer)) return rc;
    auto f = SplitFields(answer);
    // After "OK COUNT" the pairs start at field 2: "OK 2 A 1 B 2.5" prints at i = 2 and i = 4. The
    // fields point into answer, which must outlive them.
    for (size_t i = 2; i + 1 < f.size(); i += 2)
      std::printf("%.*s\t%.*s\n", static_cast<int>(f[i].size()), f[i].data(),
                  static_cast<int>(f[i + 1].size()), f[i + 1].data());
    return 0;
  }
  if (cmd == "get") {
    if (args != 1) return Usage("get needs NAME");
    if (!IsTagName(words[1])) {
      std::fprintf(stderr, "scada-sim: unknown tag %s\n", words[1].c_str());
      return 1;
    }
    if (int rc = Ask(socketPath, "INFO " + words[1], answer)) return rc;
    auto f = SplitFields(answer);
    // OK, tag ID, index, value, four bounds and the name make nine, with the value in field 3.
    // TSimServer::Answer sets this order under INFO.
    if (f.size() != 9) {
      std::fprintf(stderr, "scada-sim: unexpected answer\n");
      return 1;
    }
    std::printf("%.*s\n", static_cast<int>(f[3].size()), f[3].data());
    return 0;
  }
  if (cmd == "set") {
    double value;
    if (args != 2) return Usage("set needs NAME VALUE");
    if (!ParseScadaValue(words[2], value))
      return Usage("VALUE must be a finite number with \".\" as decimal separator: " + words[2]);
    if (!IsTagName(words[1])) {
      std::fprintf(stderr, "scada-sim: unknown tag %s\n", words[1].c_str());
      return 1;
    }
    return Ask(socketPath, "SET " + words[1] + " " + FormatScadaValue(value), answer);
  }
  if (cmd == "close") {
    int64_t code;
    if (args != 1 || !ParseScadaInt(words[1], code) || code < 0 || code > UINT32_MAX)
      return Usage("close needs CODE, a number from 0 to 4294967295");
    if (int rc = Ask(socketPath, "CLOSE " + words[1], answer)) return rc;
    // With no program connected the count is 0 and the command still succeeds.
    auto f = SplitFields(answer);
    std::fprintf(stderr, "scada-sim: close request %s sent to %s program(s)\n", words[1].c_str(),
                 f.size() >= 2 ? std::string(f[1]).c_str() : "?");
    return 0;
  }
  return Usage("unknown command " + cmd);
}
