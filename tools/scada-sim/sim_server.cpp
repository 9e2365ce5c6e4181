/*
 * Serves a tag store to local programs over a Unix stream socket, one text line per request, in a
 * single poll loop. Run waits on the stop descriptor, the listening socket and the clients;
 * ReadFrom passes bytes to Consume, which cuts them into lines for Handle and Answer, and the
 * answers collect in the client's Out until WriteTo can send them. A CLOSE request also appends to
 * the Out of other clients, so one client's input can produce output for many. Listen has to
 * succeed before Run, which closes the socket when it ends. Exchange enters at Consume and needs
 * no socket.
 */
#include "sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "external/scada_runtime/qeb_runtime.h"
#include "external/scada_runtime/scada_protocol.h"

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Err(std::string_view id, int code, const std::string& text) {
  return fmt::format("{} ERR {} {}", id, code, text);
}

// Digits only, and a number the client can read back from the answer: twenty digits may
// overflow it, and an answer under an unreadable ID reaches nobody.
bool IsRequestID(std::string_view f) {
  if (f.empty()) return false;
  for (char c : f)
    if (c < '0' || c > '9') return false;
  int64_t id = 0;
  return ParseScadaInt(f, id);
}

// Names go back into answers and logs: cut what could not be a tag name anyway.
std::string Shown(std::string_view name) {
  return std::string(name.substr(0, std::min<size_t>(name.size(), kMaxTagNameBytes)));
}

}  // namespace

TSimServer::TSimServer(TSimTagStore tags, TLog log) : tags_(std::move(tags)), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string&) {};
}

// Run closes its descriptors itself, so this matters when Run was not called after Listen. The
// socket file then stays until a later Listen finds nobody behind it.
TSimServer::~TSimServer() {
  for (auto& [fd, c] : clients_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

bool TSimServer::Listen(const std::string& path, std::string& error) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) {
    error = fmt::format("socket path must be 1 to {} bytes long: {}", sizeof addr.sun_path - 1,
                        path);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = fmt::format("{} exists and is not a socket", path);
      return false;
    }
    // The file alone does not tell a running simulator from a dead one, but connect does. bind
    // fails on an existing path even if nobody listens there, hence the removal below.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = fmt::format("another simulator is already listening on {}", path);
      return false;
    }
    unlink(path.c_str());  // left behind by a simulator that was killed
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 64) != 0) {
    error = fmt::format("cannot listen on {}: {}", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (stat(path.c_str(), &st) == 0) inode_ = st.st_ino;
  listenFd_ = fd;
  path_ = path;
  return true;
}

void TSimServer::Run(int stopFd) {
  // Entries 0 and 1 are fixed and the clients follow from 2; the list is rebuilt each round
  // because clients and the events they need change. POLLOUT is requested only with output
  // waiting: an idle socket is normally writable, and poll would not sleep.
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [fd, c] : clients_)
      fds.push_back({fd, static_cast<short>((c.Closing ? 0 : POLLIN) | (c.Out.empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Must come before the clients are handled: their descriptors are all still open here, so a
    // new connection cannot get the number of a client dropped in this round and be handed its old
    // revents.
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      auto it = clients_.find(fd);
      if (it == clients_.end() || !fds[i].revents) continue;
      TClient& c = it->second;
      bool keep = true;
      // Input goes before a hangup, so requests sent just before the peer closed are still read.
      if (fds[i].revents & POLLIN) keep = ReadFrom(fd, c);
      else if (fds[i].revents & (POLLHUP | POLLERR)) keep = false;
      if (keep && !c.Out.empty()) keep = WriteTo(fd, c);
      if (keep && c.Closing && c.Out.empty()) keep = false;
      if (!keep) Drop(fd);
    }
    if (helloFd_ >= 0) {
      auto it = clients_.find(helloFd_);
      // The HELLO answer has to be out before the process suspends itself, unless that client has
      // gone. Both fields are reset first, so the stop does not repeat after SIGCONT.
      if (it == clients_.end() || it->second.Out.empty()) {
        helloFd_ = -1;
        stopAfterHello_ = false;
        log_("stopping after the first HELLO (SIGCONT resumes)");
        raise(SIGSTOP);
      }
    }
    // A close request queues output to other clients too.
    for (auto it = clients_.begin(); it != clients_.end();) {
      int fd = it->first;
      TClient& c = it->second;
      // Advanced before Drop, which erases the element the iterator would still point at.
      ++it;
      if (c.Out.size() > kMaxClientBacklog) {
        log_(fmt::format("client {} does not read its answers; disconnected", c.Connection));
        Drop(fd);
      }
    }
  }
  for (auto& [fd, c] : clients_) close(fd);
  clients_.clear();
  close(listenFd_);
  listenFd_ = -1;
  struct stat st;
  // Another simulator may have replaced the file meanwhile; the inode noted by Listen tells
  // whether it is still this server's own.
  if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
}

void TSimServer::Accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Accepted and closed rather than left waiting: a pending connection keeps the listening
    // socket readable, and poll would return at once, round after round.
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    clients_[fd].Connection = nextConnection_++;
  }
}

bool TSimServer::ReadFrom(int fd, TClient& c) {
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  Consume(c, std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

std::string TSimServer::Exchange(std::string_view bytes) {
  // This client is never in clients_, so CLOSE does not count it and a HELLO here cannot trigger
  // the stop. An unfinished last line is lost with it.
  TClient c;
  c.Connection = nextConnection_++;
  Consume(c, bytes);
  return c.Out;
}

void TSimServer::Consume(TClient& c, std::string_view bytes) {
  if (c.Closing) return;
  // In keeps an unfinished line for the next call: "1 PING\n2 PI" queues "1 OK" and leaves "2 PI".
  c.In.append(bytes);
  size_t start = 0;
  for (size_t nl; !c.Closing && (nl = c.In.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    if (nl - start + 1 > kMaxRequestLine) {
      c.Closing = true;
      break;
    }
    std::string answer = Handle(c, std::string_view(c.In).substr(start, nl - start));
    if (!answer.empty()) c.Out += answer + "\n";
  }
  c.In.erase(0, start);
  // A rest of kMaxRequestLine bytes without a newline is already too long, since the newline
  // counts. The line was never parsed, so the answer goes out under ID 0, and further input from
  // this client is ignored.
  if (c.Closing || c.In.size() >= kMaxRequestLine) {
    c.Out += Err("0", QEB_ERR_BAD_ARGUMENT,
                 fmt::format("request line longer than {} bytes", kMaxRequestLine)) + "\n";
    c.In.clear();
    c.Closing = true;
  }
}

bool TSimServer::WriteTo(int fd, TClient& c) {
  ssize_t n = send(fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  c.Out.erase(0, static_cast<size_t>(n));
  return true;
}

void TSimServer::Drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (it->second.Program)
    log_(fmt::format("program {} (pid {}) disconnected", it->second.Connection, it->second.Pid));
  close(fd);
  clients_.erase(it);
}

std::string TSimServer::Handle(TClient& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = SplitFields(line);
  if (f.empty()) return "";
  if (!IsRequestID(f[0])) return Err("0", QEB_ERR_BAD_ARGUMENT, "a request starts with its ID");
  if (f.size() < 2) return Err(f[0], QEB_ERR_BAD_ARGUMENT, "missing request");
  return Answer(c, f);
}

std::string TSimServer::Answer(TClient& c, const std::vector<std::string_view>& f) {
  std::string_view id = f[0], verb = f[1];
  // Handle guarantees two fields, so this cannot wrap below zero. For "7 WRITE 3 1.5" it is 2.
  size_t args = f.size() - 2;
  auto usage = [&](const char* form) {
    return Err(id, QEB_ERR_BAD_ARGUMENT, fmt::format("usage: {}", form));
  };
  auto unknown = [&](std::string_view name) {
    return Err(id, QEB_ERR_NO_SUCH_TAG, "unknown tag " + Shown(name));
  };
  if (verb == "PING") return fmt::format("{} OK", id);
  if (verb == "HELLO") {
    int64_t pid;
    if (args != 1 || !ParseScadaInt(f[2], pid) || pid < 0) return usage("HELLO PID");
    // A repeated HELLO gets the same connection number again and leaves the first PID in place.
    if (!c.Program) {
      if (stopAfterHello_ && helloFd_ < 0) {
        for (auto& [fd, other] : clients_)
          if (&other == &c) helloFd_ = fd;
      }
      c.Program = true;
      c.Pid = pid;
      log_(fmt::format("program {} (pid {}) connected", c.Connection, pid));
    }
    return fmt::format("{} OK {}", id, c.Connection);
  }
  if (verb == "INFO") {
    if (args != 1) return usage("INFO NAME");
    int i = tags_.Find(std::string(f[2]));
    if (i < 0) return unknown(f[2]);
    const TSimTag& t = tags_.At(i);
    return fmt::format("{} OK {} {} {} {} {} {} {} {}", id, TSimTagStore::TagIDOf(i), i,
                       FormatScadaValue(t.Value), FormatScadaValue(t.MinValue),
                       FormatScadaValue(t.MaxValue), FormatScadaValue(t.WorkLow),
                       FormatScadaValue(t.WorkHigh), t.Name);
  }
  if (verb == "GET") {
    int64_t index;
    if (args != 1 || !ParseScadaInt(f[2], index)) return usage("GET INDEX");
    // GET goes by index and WRITE by tag ID; INFO hands out both.
    if (index < 0 || index >= static_cast<int64_t>(tags_.Count()))
      return Err(id, QEB_ERR_NO_SUCH_TAG, fmt::format("no tag with index {}", index));
    return fmt::format("{} OK {}", id, FormatScadaValue(tags_.At(index).Value));
  }
  if (verb == "WRITE") {
    if (args == 0 || args % 2 != 0) return usage("WRITE TAGID VALUE [TAGID VALUE]...");
    // All pairs are checked before the first is set, so one bad pair leaves every tag as it was. A
    // tag named twice is set twice, in the order given.
    std::vector<std::pair<int, double>> writes;
    for (size_t k = 2; k < f.size(); k += 2) {
      int64_t tagID;
      double value;
      if (!ParseScadaInt(f[k], tagID) || !ParseScadaValue(f[k + 1], value))
        return usage("WRITE TAGID VALUE [TAGID VALUE]...");
      int i = tags_.IndexOfTagID(tagID);
      if (i < 0) return Err(id, QEB_ERR_NO_SUCH_TAG, fmt::format("no tag with id {}", tagID));
      writes.emplace_back(i, value);
    }
    for (auto [i, value] : writes) {
      tags_.SetValue(i, value);
      log_(fmt::format("{} = {} (written by program {})", tags_.At(i).Name,
                       FormatScadaValue(value), c.Connection));
    }
    return fmt::format("{} OK", id);
  }
  if (verb == "SET") {
    double value;
    if (args != 2 || !ParseScadaValue(f[3], value)) return usage("SET NAME VALUE");
    int i = tags_.Find(std::string(f[2]));
    if (i < 0) return unknown(f[2]);
    tags_.SetValue(i, value);
    log_(fmt::format("{} = {}", tags_.At(i).Name, FormatScadaValue(value)));
    return fmt::format("{} OK", id);
  }
  if (verb == "LIST") {
    if (args != 0) return usage("LIST");
    std::string out = fmt::format("{} OK {}", id, tags_.Count());
    for (size_t i = 0; i < tags_.Count(); ++i)
      out += fmt::format(" {} {}", tags_.At(i).Name, FormatScadaValue(tags_.At(i).Value));
    return out;
  }
  if (verb == "CLOSE") {
    int64_t wParam;
    if (args != 1 || !ParseScadaInt(f[2], wParam) || wParam < 0 || wParam > UINT32_MAX)
      return usage("CLOSE WPARAM (0 to 4294967295)");
    size_t count = 0;
    for (auto& [fd, other] : clients_) {
      if (!other.Program || other.Closing) continue;
      // The star stands where an answer has its ID, which is all digits, so the two cannot be
      // confused. The line is only queued here; Run sends it once poll reports the socket ready. A
      // program that asks for the close itself gets this line before its own OK.
      other.Out += fmt::format("* CLOSE {}\n", wParam);
      ++count;
    }
    log_(fmt::format("close request {} sent to {} program(s)", wParam, count));
    return fmt::format("{} OK {}", id, count);
  }
  return Err(id, QEB_ERR_BAD_ARGUMENT, "unknown request " + Shown(verb));
}
