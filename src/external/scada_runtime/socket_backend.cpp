// The client of the runtime simulator (protocol: scada_protocol.h).
//
// One connection shared by all threads: callers send a numbered request under mu_ and wait
// for their answer; a reader thread owns the receiving side, hands answers to their callers,
// posts close requests to the host window, and reconnects after a link loss. While the
// link is down every call fails at once; writes that could not be delivered are kept (last
// value per tag) and sent first when the link is back. A runtime that stops answering (but
// keeps the socket) holds up one caller per reply time-out: after a time-out the others
// fail at once until the runtime answers anything again; kept writes then go out first.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/host_messages.h"
#include "external/scada_runtime/scada_backend.h"
#include "external/scada_runtime/scada_protocol.h"

namespace {

struct TPending {
  bool Done = false;
  bool Lost = false;  // the link went down before the answer came
  std::string Answer;  // the fields after the ID
};

class TSocketScadaRuntime final : public TScadaRuntimeBackend {
 public:
  explicit TSocketScadaRuntime(TScadaSocketOptions options) : opt_(std::move(options)) {}
  ~TSocketScadaRuntime() override {
    StopReader();
    // A reader left running by a disconnect on its own thread still uses this object.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return activeReaders_ == 0; });
  }

  int Connect(const TRuntimeConnectInfo& info) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (hello_) return QEB_ERR_ALREADY_CONNECTED;
    if (!reader_.joinable()) {
      int fd = OpenSocket();
      if (fd < 0) return QEB_ERR_NO_RUNTIME;
      StartReaderLocked(fd);
    }
    if (!up_) return QEB_ERR_NO_RUNTIME;
    std::string answer;
    int rc = CallLocked(lk, fmt::format("HELLO {}", uint32_t{info.ProcessId}), answer);
    if (rc != QEB_OK) return rc;
    int32_t connection;
    if (ParseHelloAnswer(answer, connection) != QEB_OK) return QEB_ERR_PROTOCOL;
    hello_ = true;
    info_ = info;
    return connection;
  }

  void Disconnect() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      linkListener_ = nullptr;
    }
    StopReader();
    std::lock_guard<std::mutex> g(mu_);
    hello_ = false;
    unsent_.clear();
    flushing_.clear();
  }

  void SetLinkListener(std::function<void(bool up)> listener) override {
    std::lock_guard<std::mutex> g(mu_);
    linkListener_ = std::move(listener);
  }

  int GetTagInfo(const std::string& name, TTagInfoRecord& record) override {
    if (!IsSendableName(name)) return QEB_ERR_NO_SUCH_TAG;
    std::string answer;
    int rc = Call("INFO " + name, answer);
    if (rc != QEB_OK) return rc;
    return ParseInfoAnswer(answer, record);
  }

  int GetTagValue(int32_t globalIndex, TTagValueRecord& record) override {
    std::string answer;
    int rc = Call(fmt::format("GET {}", globalIndex), answer);
    if (rc != QEB_OK) return rc;
    double v;
    if (ParseValueAnswer(answer, v) != QEB_OK) return QEB_ERR_PROTOCOL;
    record.Value = v;
    return QEB_OK;
  }

  int WriteValues(const std::vector<TScadaTagWrite>& writes) override {
    std::unique_lock<std::mutex> lk(mu_);
    EnsureReaderLocked();
    // Writes kept from a loss go first, so a newer value of the same tag wins.
    std::vector<TScadaTagWrite> batch;
    batch.swap(unsent_);
    for (const auto& w : writes) Keep(batch, w);
    if (!up_) {
      unsent_.swap(batch);
      return QEB_ERR_NO_RUNTIME;
    }
    constexpr size_t kPairsPerLine = 64;  // keeps each request well under the line limit
    auto send = [&](size_t from, size_t to) {
      std::string body = "WRITE";
      for (size_t i = from; i < to; ++i)
        body += fmt::format(" {} {}", batch[i].TagID, FormatScadaValue(batch[i].Value));
      std::string answer;
      return CallLocked(lk, body, answer);
    };
    auto lost = [](int rc) { return rc == QEB_ERR_NO_RUNTIME || rc == QEB_ERR_TIMEOUT; };
    int refused = QEB_OK;
    for (size_t start = 0; start < batch.size(); start += kPairsPerLine) {
      size_t end = std::min(batch.size(), start + kPairsPerLine);
      int rc = send(start, end);
      // A line is applied whole or not at all: when the runtime refuses one identifier,
      // the others of the line go out one by one.
      for (size_t i = start; rc == QEB_ERR_NO_SUCH_TAG && i < end; ++i) {
        int one = send(i, i + 1);
        if (lost(one)) {
          start = i;
          rc = one;
          break;
        }
        if (one != QEB_OK && refused == QEB_OK) refused = one;
      }
      if (lost(rc)) {
        // Not delivered (or not known to be): keep it for the next chance.
        for (size_t i = start; i < batch.size(); ++i) Keep(unsent_, batch[i]);
        return rc;
      }
      if (rc != QEB_OK && refused == QEB_OK) refused = rc;
    }
    return refused;
  }

  uint64_t LinkGeneration() const override { return linkGen_.load(std::memory_order_acquire); }

  int ListTags(std::vector<std::string>& names) override {
    std::string answer;
    int rc = Call("LIST", answer);
    if (rc != QEB_OK) return rc;
    return ParseListAnswer(answer, names);
  }

 private:
  static bool IsSendableName(const std::string& name) {
    if (name.empty() || name.size() > kMaxTagNameBytes) return false;
    for (unsigned char c : name)
      if (c <= ' ' || c == 0x7F) return false;
    return true;
  }

  static void Keep(std::vector<TScadaTagWrite>& list, const TScadaTagWrite& w) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const TScadaTagWrite& k) { return k.TagID == w.TagID; }),
               list.end());
    list.push_back(w);
  }

  int OpenSocket() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (opt_.Path.empty() || opt_.Path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, opt_.Path.c_str(), opt_.Path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    // A runtime that stops reading must not block a sender for long.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }

  static bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void EnsureReaderLocked() {
    if (reader_.joinable()) return;
    StartReaderLocked(OpenSocket());
  }

  // fd may be -1: the reader then keeps trying to connect. Each reader has its generation
  // and its own wake-up descriptor; it runs while its generation is the current one.
  void StartReaderLocked(int fd) {
    uint64_t gen = ++readerGen_;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd_ = wake;
    if (fd >= 0) LinkUpLocked(fd);
    ++activeReaders_;
    reader_ = std::thread([this, fd, gen, wake] {
      ReadLoop(fd, gen, wake);
      std::lock_guard<std::mutex> g(mu_);
      if (wake >= 0) close(wake);
      --activeReaders_;
      cv_.notify_all();
    });
  }

  void StopReader() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!reader_.joinable()) return;
      ++readerGen_;
      // Under mu_: the reader closes its descriptor only under mu_ too.
      uint64_t one = 1;
      if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) { /* cv wake still works */ }
      wakeFd_ = -1;
      t = std::move(reader_);
    }
    cv_.notify_all();
    if (t.get_id() == std::this_thread::get_id()) {
      // Disconnect from a window poster that runs on the reader thread: it ends by itself.
      t.detach();
      return;
    }
    t.join();
  }

  // Called with mu_ held once a socket is connected: re-registers the program and sends
  // the writes kept from the loss before anyone else may send.
  void LinkUpLocked(int fd) {
    fd_ = fd;
    up_ = true;
    stalled_ = false;
    linkGen_.fetch_add(1, std::memory_order_acq_rel);
    if (hello_) SendAll(fd_, fmt::format("{} HELLO {}\n", nextId_++, uint32_t{info_.ProcessId}));
    FlushKeptLocked();
    // The first link of a connection is no news; only one made again after a loss.
    if (hello_ && linkListener_) linkListener_(true);
    cv_.notify_all();
  }

  // Sends (a first line of) the kept writes ahead of any other request.
  void FlushKeptLocked() {
    if (!unsent_.empty() && flushing_.empty()) {
      std::string line = fmt::format("{} WRITE", flushId_ = nextId_++);
      size_t n = std::min<size_t>(unsent_.size(), 64);
      for (size_t i = 0; i < n; ++i)
        line += fmt::format(" {} {}", unsent_[i].TagID, FormatScadaValue(unsent_[i].Value));
      flushing_.assign(unsent_.begin(), unsent_.begin() + static_cast<long>(n));
      unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<long>(n));
      SendAll(fd_, line + "\n");
    }
  }

  void LinkDownLocked() {
    fd_ = -1;
    up_ = false;
    stalled_ = false;
    for (auto& [id, p] : pending_) {
      p->Done = true;
      p->Lost = true;
    }
    pending_.clear();
    // A flush still unanswered goes back in front of newer kept writes.
    if (!flushing_.empty()) {
      std::vector<TScadaTagWrite> merged = std::move(flushing_);
      flushing_.clear();
      for (const auto& w : unsent_) Keep(merged, w);
      unsent_.swap(merged);
    }
    if (hello_ && linkListener_) linkListener_(false);
    cv_.notify_all();
  }

  int Call(const std::string& body, std::string& answer) {
    std::unique_lock<std::mutex> lk(mu_);
    EnsureReaderLocked();
    return CallLocked(lk, body, answer);
  }

  // Sends one request and waits for its answer (the fields after the ID).
  int CallLocked(std::unique_lock<std::mutex>& lk, const std::string& body, std::string& answer) {
    if (!up_) return QEB_ERR_NO_RUNTIME;
    // A runtime that has stopped answering is asked again by one caller at a time, one
    // time-out after the last gave up; every other call fails at once meanwhile.
    const bool probe = stalled_;
    if (probe) {
      if (probing_ || std::chrono::steady_clock::now() <
                          stalledAt_ + std::chrono::milliseconds(opt_.ReplyTimeoutMs))
        return QEB_ERR_TIMEOUT;
      probing_ = true;
    }
    uint64_t id = nextId_++;
    TPending p;
    pending_[id] = &p;
    if (!SendAll(fd_, fmt::format("{} {}\n", id, body))) {
      pending_.erase(id);
      if (probe) probing_ = false;
      return QEB_ERR_NO_RUNTIME;
    }
    bool answered = cv_.wait_for(lk, std::chrono::milliseconds(opt_.ReplyTimeoutMs),
                                 [&] { return p.Done; });
    if (probe) probing_ = false;
    if (!answered) {
      pending_.erase(id);
      if (up_) {
        stalled_ = true;
        stalledAt_ = std::chrono::steady_clock::now();
      }
      return QEB_ERR_TIMEOUT;
    }
    if (p.Lost) return QEB_ERR_NO_RUNTIME;
    const int result = ScadaAnswerResult(p.Answer);
    if (result == QEB_OK) answer = std::move(p.Answer);
    return result;
  }

  void HandleLine(std::string_view text, uint64_t gen) {
    const TScadaLine line = ParseScadaLine(text);
    if (line.Kind == TScadaLine::CloseEvent) {
      uint32_t window, message;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!hello_ || gen != readerGen_) return;
        window = info_.WindowHandle;
        message = info_.MessageNumber;
      }
      PostHostMessage(window, message, static_cast<uintptr_t>(line.WParam), 0);
      return;
    }
    if (line.Kind != TScadaLine::Answer) return;
    const uint64_t id = line.ID;
    std::lock_guard<std::mutex> g(mu_);
    if (stalled_) {
      // The runtime answers again (maybe a call that gave up on it): kept writes first.
      stalled_ = false;
      FlushKeptLocked();
    }
    if (id == flushId_ && !flushing_.empty()) {
      // Delivered, or refused for good: either way it is no longer ours to resend.
      flushing_.clear();
      return;
    }
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // a timed-out call or a HELLO after reconnection
    it->second->Answer.assign(line.Rest);
    it->second->Done = true;
    pending_.erase(it);
    cv_.notify_all();
  }

  void ReadLoop(int fd, uint64_t gen, int wake) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      if (fd < 0) {
        {
          std::unique_lock<std::mutex> lk(mu_);
          if (gen != readerGen_) return;
        }
        int nfd = OpenSocket();
        std::unique_lock<std::mutex> lk(mu_);
        if (gen != readerGen_) {
          if (nfd >= 0) close(nfd);
          return;
        }
        if (nfd < 0) {
          cv_.wait_for(lk, std::chrono::milliseconds(opt_.ReconnectIntervalMs),
                       [&] { return gen != readerGen_; });
          continue;
        }
        fd = nfd;
        buffer.clear();
        LinkUpLocked(fd);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (gen != readerGen_) {
          if (fd_ == fd) LinkDownLocked();  // still the link everyone uses
          close(fd);
          return;
        }
      }
      ssize_t n = 0;
      if (fds[0].revents) n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
          HandleLine(std::string_view(buffer).substr(start, nl - start), gen);
        buffer.erase(0, start);
        if (buffer.size() <= kMaxAnswerLine) continue;
      } else if (!fds[0].revents) {
        continue;
      }
      // End of stream, error or an endless line: the link is lost.
      {
        std::lock_guard<std::mutex> g(mu_);
        if (fd_ == fd) LinkDownLocked();
      }
      close(fd);
      fd = -1;
    }
  }

  const TScadaSocketOptions opt_;
  int wakeFd_ = -1;  // the current reader's wake-up descriptor
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
  uint64_t readerGen_ = 0;  // a reader runs while its generation is this one
  std::function<void(bool up)> linkListener_;
  int activeReaders_ = 0;   // readers whose thread has not finished
  int fd_ = -1;
  bool up_ = false;
  bool stalled_ = false;  // a call timed out and nothing has come from the runtime since
  bool probing_ = false;  // a call is waiting for a stalled runtime
  std::chrono::steady_clock::time_point stalledAt_{};
  std::atomic<uint64_t> linkGen_{0};
  uint64_t nextId_ = 1;
  std::map<uint64_t, TPending*> pending_;
  bool hello_ = false;
  TRuntimeConnectInfo info_{};
  std::vector<TScadaTagWrite> unsent_;
  std::vector<TScadaTagWrite> flushing_;
  uint64_t flushId_ = 0;
};

}  // namespace

std::shared_ptr<TScadaRuntimeBackend> MakeSocketScadaRuntime(TScadaSocketOptions options) {
  return std::make_shared<TSocketScadaRuntime>(std::move(options));
}
