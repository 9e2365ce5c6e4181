#include "http/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include <fmt/format.h>

#include "base/failure.h"
#include "base/handles.h"
#include "http/task_pool.h"

namespace {

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
// Bytes dropped while lingering after an error reply before the connection is cut.
constexpr size_t kMaxLingerBytes = 1 << 20;
// How often the deadlines are looked at when nothing else wakes the thread.
constexpr int kTickMs = 50;
constexpr int kIdleTickMs = 1000;
// Bytes of sent answers a client has not read beyond which, at the connection cap, it is
// the first to be pushed out.
constexpr int kUnreadBacklogBytes = 64 * 1024;
// How long a connection that has had no answer may wait for its request before it counts
// as stalled like the others when room is needed.
constexpr int64_t kNewcomerGraceMs = 1000;
// Request threads kept when idle, and how long the others may stand idle before they end.
constexpr size_t kMinThreads = 4;
constexpr int64_t kThreadIdleMs = 60000;
// A streamed body: a pool thread makes about a slice at a time, and the next one only while
// less than the high-water mark waits to be sent, so a slow client holds the maker back and
// no pool thread waits for a client.
constexpr size_t kStreamSliceBytes = size_t{64} << 10;
constexpr size_t kStreamHighWater = size_t{256} << 10;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client's address as text; an IPv4 client of an IPv6 socket as plain IPv4.
std::string AddressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof(text));
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof(text));
    else
      ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
  }
  return text;
}

}  // namespace

THttpFileBody::~THttpFileBody() { ::close(Fd); }

struct THttpServer::TStream {
  THttpProducer Producer;  // called by one pool thread at a time
  bool Chunked = true;
  // The connection is gone or the server stops: the producer is called no more.
  std::atomic<bool> Cancelled{false};
};

struct THttpServer::TConnection {
  // Reading: waiting for (the rest of) a request. Busy: a pool thread answers it; nothing
  // more is read meanwhile, so pipelined requests wait in the socket in their order.
  // Writing: the answer goes out. Lingering: after a closing answer, the client's further
  // bytes are dropped until it closes too or time runs out.
  enum class TPhase { Reading, Busy, Writing, Lingering };

  TConnection(int fd, uint64_t id, const THttpLimits& limits, std::string peer)
      : Socket(fd), Id(id), Peer(std::move(peer)), Reader(limits) {}
  ~TConnection() {
    if (Stream) Stream->Cancelled = true;
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  int Fd() const { return Socket.Get(); }
  size_t Unsent() const { return Out.size() - OutPos; }

  const pvs::base::TUniqueFd Socket;
  const uint64_t Id;
  const std::string Peer;
  TRequestReader Reader;
  TPhase Phase = TPhase::Reading;
  std::string Out;
  size_t OutPos = 0;
  std::shared_ptr<THttpFileBody> File;  // after Out
  uint64_t FileSent = 0;
  std::shared_ptr<TStream> Stream;  // after Out
  bool Producing = false;           // a pool thread makes the stream's next slice
  bool StreamEnded = false;         // its last bytes are in Out
  bool CloseAfter = false;
  bool First = true;  // no request answered yet
  size_t Served = 0;
  size_t Dropped = 0;
  int64_t Since = 0;  // start of the current phase, by the server's clock
  int64_t Moved = 0;  // writing: when the client last took bytes of the reply (or it began)
  uint32_t Events = 0;
  bool Watched = false;  // in the epoll set
};

THttpServer::THttpServer(THttpHandler handler, const THttpLimits& limits, size_t maxThreads,
                         THttpClock clock)
    : FHandler(std::move(handler)), FLimits(limits),
      FClock(clock ? std::move(clock) : THttpClock(SteadyMs)),
      FPool(std::make_unique<TElasticTaskQueue>(kMinThreads, maxThreads, kThreadIdleMs, FClock)) {}

THttpServer::~THttpServer() { Stop(); }

size_t THttpServer::Threads() const { return FPool->Threads(); }

int THttpServer::Bind(const std::string& address, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found) !=
          0 ||
      found == nullptr)
    return EADDRNOTAVAIL;
  const pvs::base::TUniqueHandle<addrinfo, ::freeaddrinfo> list(found);
  int err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    pvs::base::TUniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second server share a port already in
    // use instead of failing.
    int yes = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.Get(), SOMAXCONN) == 0) {
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
      FPort = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
      FListen = fd.Release();
      return 0;
    }
    err = errno;
  }
  return err != 0 ? err : EADDRNOTAVAIL;
}

void THttpServer::Start() {
  if (FStarted || FListen < 0) return;
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListen, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev);
  FStarted = true;
  FThread = std::thread([this] { Run(); });
}

void THttpServer::Wake() {
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  (void)!::write(FWakeFd, &one, sizeof(one));
}

void THttpServer::Stop() {
  {
    std::lock_guard guard(FDoneLock);
    FStopping = true;
  }
  Wake();
  if (FThread.joinable()) FThread.join();
  // Handlers still running finish here; their answers have nowhere to go.
  FPool->Shutdown();
  for (int* fd : {&FListen, &FEpoll, &FWakeFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void THttpServer::Run() {
  // sendfile() has no MSG_NOSIGNAL: a client gone mid-file would raise SIGPIPE and end the
  // whole process. Blocked on this thread (every write happens here), the call fails with
  // EPIPE instead and the pending signal is taken back in SendFile.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  epoll_event events[64];
  int64_t lastCheck = 0;
  for (;;) {
    {
      std::lock_guard guard(FDoneLock);
      if (FStopping) break;
    }
    // With no connection there is no deadline to watch: sleep until a client or Stop, but
    // wake now and then while request threads of a past burst are left to end.
    int timeout = kTickMs;
    if (FConnections.empty() && FAcceptPausedUntil == 0)
      timeout = FPool->Threads() > kMinThreads ? kIdleTickMs : -1;
    const int n = ::epoll_wait(FEpoll, events, 64, timeout);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      const uint32_t got = events[i].events;
      if (id == kListenId) {
        Accept();
        continue;
      }
      if (id == kWakeId) {
        uint64_t count = 0;
        (void)!::read(FWakeFd, &count, sizeof(count));
        woken = true;
        continue;
      }
      const auto it = FConnections.find(id);
      if (it == FConnections.end()) continue;
      TConnection& c = *it->second;
      switch (c.Phase) {
        case TConnection::TPhase::Reading:
        case TConnection::TPhase::Lingering:
          OnReadable(c);
          break;
        case TConnection::TPhase::Writing:
          // Watching nothing: a streamed body waits for its next slice; only a broken
          // connection shows.
          if (c.Events == 0) {
            if (got & (EPOLLERR | EPOLLHUP)) CloseConnection(id);
          } else {
            OnWritable(c);
          }
          break;
        case TConnection::TPhase::Busy:
          // Nothing is read while the answer is made; only a broken connection shows.
          if (got & (EPOLLERR | EPOLLHUP)) CloseConnection(id);
          break;
      }
    }
    TakeDone();
    const int64_t now = SteadyMs();
    if (woken || now - lastCheck >= kTickMs) {
      lastCheck = now;
      CheckDeadlines();
    }
    if (FAcceptPausedUntil != 0 && now >= FAcceptPausedUntil) {
      FAcceptPausedUntil = 0;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListen, &ev);
    }
  }
  FConnections.clear();
  FOpen = 0;
  if (FListen >= 0) ::close(FListen);
  FListen = -1;
}

void THttpServer::Accept() {
  for (int k = 0; k < 64; ++k) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int fd = ::accept4(FListen, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: make room at the cost of the longest waiting client, or
        // stop accepting for a moment rather than spin on the ready listening socket.
        if (MakeRoom()) continue;
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FListen, nullptr);
        FAcceptPausedUntil = SteadyMs() + 100;
      }
      return;
    }
    if (FConnections.size() >= FLimits.MaxConnections && !MakeRoom()) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const uint64_t id = FNextId++;
    auto c = std::make_unique<TConnection>(fd, id, FLimits, AddressText(peer));
    c->Since = FClock();
    TConnection& ref = *c;
    FConnections.emplace(id, std::move(c));
    FOpen = FConnections.size();
    Watch(ref, EPOLLIN | EPOLLRDHUP);
  }
}

bool THttpServer::MakeRoom() {
  // A newcomer that finds no room is closed unanswered, so someone who has had answers goes
  // instead, in this order:
  // 1. a client that leaves the answers it was sent unread (bytes piling up in its socket),
  //    whatever its connection does now;
  // 2. the connection stalled longest (waiting for a request, lingering, or not taking its
  //    reply), if it has had an answer or has kept us waiting past the grace;
  // 3. the busy connection that has had the most answers: a pipelining client keeps its
  //    connection busy with new requests, and would otherwise leave no room at all;
  // 4. any stalled connection, even one just opened.
  // A connection with its first request being answered is never pushed out. An answer
  // being made for a connection pushed out is dropped when it is done.
  const int64_t now = FClock();
  TConnection* hoarder = nullptr;
  int largest = kUnreadBacklogBytes - 1;
  TConnection* stalledVictim = nullptr;
  int64_t longest = -1;
  TConnection* freshVictim = nullptr;
  int64_t freshLongest = -1;
  TConnection* busyVictim = nullptr;
  size_t mostServed = 1;
  for (auto& [id, c] : FConnections) {
    int unread = 0;
    if (::ioctl(c->Fd(), SIOCOUTQ, &unread) == 0 && unread > largest) {
      largest = unread;
      hoarder = c.get();
    }
    int64_t stalled = -1;
    size_t answered = c->Served;
    switch (c->Phase) {
      case TConnection::TPhase::Reading:
      case TConnection::TPhase::Lingering:
        stalled = now - c->Since;
        break;
      case TConnection::TPhase::Writing:
        if (answered > 0) --answered;  // this answer is not out yet
        if (c->Events == EPOLLOUT) stalled = now - c->Moved;
        break;
      case TConnection::TPhase::Busy:
        if (c->Served > mostServed) {
          mostServed = c->Served;
          busyVictim = c.get();
        }
        break;
    }
    if (stalled < 0) continue;
    if ((answered > 0 || stalled >= kNewcomerGraceMs) && stalled > longest) {
      longest = stalled;
      stalledVictim = c.get();
    } else if (stalled > freshLongest) {
      freshLongest = stalled;
      freshVictim = c.get();
    }
  }
  for (TConnection* victim : {hoarder, stalledVictim, busyVictim, freshVictim}) {
    if (victim != nullptr) {
      CloseConnection(victim->Id);
      return true;
    }
  }
  return false;
}

void THttpServer::CloseConnection(uint64_t id) {
  // Closing the descriptor also takes it out of the epoll set.
  FConnections.erase(id);
  FOpen = FConnections.size();
}

void THttpServer::Watch(TConnection& c, uint32_t events) {
  if (c.Watched && c.Events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.Id;
  ::epoll_ctl(FEpoll, c.Watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.Fd(), &ev);
  c.Watched = true;
  c.Events = events;
}

void THttpServer::OnReadable(TConnection& c) {
  char buf[16384];
  for (int round = 0; round < 4; ++round) {
    if (c.Phase == TConnection::TPhase::Lingering) {
      const ssize_t n = ::recv(c.Fd(), buf, sizeof(buf), 0);
      if (n > 0) {
        c.Dropped += static_cast<size_t>(n);
        if (c.Dropped > kMaxLingerBytes) return CloseConnection(c.Id);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return CloseConnection(c.Id);
    }
    // Looked at first and taken only as far as the reader has room: requests pipelined
    // beyond its queue stay in the socket and hold the client up.
    const ssize_t n = ::recv(c.Fd(), buf, sizeof(buf), MSG_PEEK);
    if (n > 0) {
      const size_t taken = c.Reader.Feed(buf, static_cast<size_t>(n));
      if (taken > 0) (void)!::recv(c.Fd(), buf, taken, 0);
      const uint64_t id = c.Id;
      Advance(c);
      if (!FConnections.count(id) || c.Phase != TConnection::TPhase::Reading) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The client closed (or broke) the connection with no whole request left unanswered:
    // every request before its end has been answered already.
    return CloseConnection(c.Id);
  }
}

void THttpServer::Advance(TConnection& c) {
  THttpRequest request;
  const TRequestReader::TState state = c.Reader.Next(request);
  if (c.Reader.TakeContinue()) c.Out += "HTTP/1.1 100 Continue\r\n\r\n";
  const int keepAliveS = static_cast<int>(FLimits.KeepAliveTimeoutMs / 1000);
  switch (state) {
    case TRequestReader::TState::NeedMore:
      if (!c.Out.empty()) {
        // The interim answer goes out at once; the client waits for it to send its body.
        const ssize_t n = ::send(c.Fd(), c.Out.data(), c.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.Out.erase(0, static_cast<size_t>(n));
      }
      return;
    case TRequestReader::TState::Failed:
      return Reply(c,
                   FormatHttpResponse(c.Reader.ErrorStatus(), "", "", false, true, keepAliveS,
                                      FLimits.MaxRequestsPerConnection),
                   true);
    case TRequestReader::TState::Ready:
      break;
  }
  ++c.Served;
  const bool close = !request.KeepAlive || c.Served >= FLimits.MaxRequestsPerConnection;
  request.Peer = c.Peer;
  c.Phase = TConnection::TPhase::Busy;
  Watch(c, 0);
  const uint64_t id = c.Id;
  const size_t maxRequests = FLimits.MaxRequestsPerConnection;
  FPool->Enqueue([this, id, close, keepAliveS, maxRequests, request = std::move(request)] {
    THttpResponse response;
    try {
      FHandler(request, response);
    } catch (...) {
      response = THttpResponse{};
      response.Status = 500;
      pvs::base::LogCaught({}, "HTTP-сервер: запрос не обработан");
    }
    const bool head = request.Method == "HEAD";
    std::string bytes;
    std::shared_ptr<TStream> stream;
    bool closeAfter = close;
    if (response.Stream) {
      // HTTP/1.0 knows no chunks: the body ends with the connection.
      const bool chunked = request.Version == "HTTP/1.1";
      closeAfter = close || !chunked;
      if (chunked) response.Headers.emplace_back("Transfer-Encoding", "chunked");
      bytes = FormatHttpResponseHead(response.Status, response.ContentType, kHttpUnknownLength,
                                     head, closeAfter, keepAliveS, maxRequests, response.Headers);
      if (!head) {
        stream = std::make_shared<TStream>();
        stream->Producer = std::move(response.Stream);
        stream->Chunked = chunked;
      }
      response.Stream = nullptr;
    } else if (response.Headers.empty() && !response.File) {
      bytes = FormatHttpResponse(response.Status, response.ContentType, response.Body, head,
                                 close, keepAliveS, maxRequests);
    } else {
      const uint64_t length = response.File ? response.File->Length : response.Body.size();
      bytes = FormatHttpResponseHead(response.Status, response.ContentType, length, head, close,
                                     keepAliveS, maxRequests, response.Headers);
      if (!head && !response.File) bytes += response.Body;
      if (head) response.File.reset();
    }
    {
      std::lock_guard guard(FDoneLock);
      if (FStopping) return;
      FDone.push_back(
          {id, std::move(bytes), closeAfter, std::move(response.File), std::move(stream)});
    }
    Wake();
  });
}

void THttpServer::TakeDone() {
  std::vector<TDone> done;
  std::vector<TSlice> slices;
  {
    std::lock_guard guard(FDoneLock);
    done.swap(FDone);
    slices.swap(FSlices);
  }
  for (TDone& d : done) {
    const auto it = FConnections.find(d.Id);
    if (it == FConnections.end()) continue;  // the client went away meanwhile
    Reply(*it->second, std::move(d.Bytes), d.Close, std::move(d.File), std::move(d.Stream));
  }
  for (TSlice& s : slices) TakeSlice(s);
}

void THttpServer::Produce(TConnection& c) {
  if (!c.Stream || c.Producing || c.StreamEnded || c.Unsent() >= kStreamHighWater) return;
  c.Producing = true;
  FPool->Enqueue([this, id = c.Id, stream = c.Stream] {
    std::string bytes;
    THttpStep step = THttpStep::More;
    try {
      while (step == THttpStep::More && bytes.size() < kStreamSliceBytes && !stream->Cancelled)
        step = stream->Producer(bytes);
    } catch (...) {
      step = THttpStep::Failed;
      pvs::base::LogCaught({}, "HTTP-сервер: ответ не дописан");
    }
    if (stream->Cancelled) return;
    {
      std::lock_guard guard(FDoneLock);
      if (FStopping) return;
      FSlices.push_back({id, std::move(bytes), step});
    }
    Wake();
  });
}

void THttpServer::TakeSlice(TSlice& s) {
  const auto it = FConnections.find(s.Id);
  if (it == FConnections.end()) return;  // the client went away meanwhile
  TConnection& c = *it->second;
  c.Producing = false;
  if (!c.Stream || c.Phase != TConnection::TPhase::Writing) return;
  if (s.Step == THttpStep::Failed) return CloseConnection(c.Id);
  c.Out.erase(0, c.OutPos);
  c.OutPos = 0;
  if (!s.Bytes.empty()) {
    if (c.Stream->Chunked) {
      c.Out += fmt::format("{:x}\r\n", s.Bytes.size());
      c.Out += s.Bytes;
      c.Out += "\r\n";
    } else {
      c.Out += s.Bytes;
    }
  }
  if (s.Step == THttpStep::End) {
    c.StreamEnded = true;
    if (c.Stream->Chunked) c.Out += "0\r\n\r\n";
  }
  // Waiting for the body to be made does not count against the client.
  c.Since = c.Moved = FClock();
  OnWritable(c);
}

void THttpServer::Reply(TConnection& c, std::string bytes, bool close,
                        std::shared_ptr<THttpFileBody> file, std::shared_ptr<TStream> stream) {
  c.Out += bytes;
  c.OutPos = 0;
  c.File = std::move(file);
  c.FileSent = 0;
  c.Stream = std::move(stream);
  c.Producing = false;
  c.StreamEnded = false;
  c.CloseAfter = close;
  c.Phase = TConnection::TPhase::Writing;
  c.Since = c.Moved = FClock();
  OnWritable(c);
}

void THttpServer::OnWritable(TConnection& c) {
  while (c.OutPos < c.Out.size()) {
    const ssize_t n =
        ::send(c.Fd(), c.Out.data() + c.OutPos, c.Out.size() - c.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.OutPos += static_cast<size_t>(n);
      c.Moved = FClock();
      // A streamed body is timed by its progress, not as a whole.
      if (c.Stream) c.Since = c.Moved;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLOUT);
      Produce(c);
      return;
    } else {
      return CloseConnection(c.Id);
    }
  }
  if (c.File && !SendFile(c)) return;
  if (c.Stream && !c.StreamEnded) {
    // All sent: wait for the next slice, watching nothing meanwhile.
    c.Out.clear();
    c.OutPos = 0;
    Watch(c, 0);
    Produce(c);
    return;
  }
  c.Stream.reset();
  c.Out.clear();
  c.Out.shrink_to_fit();
  c.OutPos = 0;
  AfterReply(c);
}

bool THttpServer::SendFile(TConnection& c) {
  // A slice per turn, so one fast reader of a large file does not hold up the other
  // connections; the socket stays watched for writing and the next turn comes at once.
  constexpr uint64_t kSliceBytes = 1 << 20;
  uint64_t sliceLeft = kSliceBytes;
  while (c.FileSent < c.File->Length) {
    if (sliceLeft == 0) {
      Watch(c, EPOLLOUT);
      return false;
    }
    off_t offset = static_cast<off_t>(c.File->Offset + c.FileSent);
    const size_t want = static_cast<size_t>(std::min(c.File->Length - c.FileSent, sliceLeft));
    const ssize_t n = ::sendfile(c.Fd(), c.File->Fd, &offset, want);
    if (n > 0) {
      c.FileSent += static_cast<uint64_t>(n);
      sliceLeft -= static_cast<uint64_t>(n);
      // A long file is timed by its progress, not as a whole.
      c.Since = c.Moved = FClock();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLOUT);
      return false;
    } else {
      if (n < 0 && errno == EPIPE) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{};
        (void)::sigtimedwait(&pipe, nullptr, &now);
      }
      // The file ended early (shortened meanwhile) or the client went away: the promised
      // length cannot be kept, so the connection ends.
      CloseConnection(c.Id);
      return false;
    }
  }
  c.File.reset();
  return true;
}

void THttpServer::AfterReply(TConnection& c) {
  // The next wait is measured from when the answer was ready, or from when its last bytes
  // left if the client took a while.
  if (c.Events == EPOLLOUT) c.Since = FClock();
  if (c.CloseAfter) {
    // Close gracefully: a reset would make the client drop the answer it has not read.
    ::shutdown(c.Fd(), SHUT_WR);
    c.Phase = TConnection::TPhase::Lingering;
    Watch(c, EPOLLIN | EPOLLRDHUP);
    return;
  }
  c.Phase = TConnection::TPhase::Reading;
  c.First = false;
  Watch(c, EPOLLIN | EPOLLRDHUP);
  // A request the client pipelined may be waiting already.
  Advance(c);
}

void THttpServer::CheckDeadlines() {
  FPool->Trim();
  const int64_t now = FClock();
  std::vector<uint64_t> expired;
  for (auto& [id, c] : FConnections) {
    int64_t limit = -1;
    switch (c->Phase) {
      case TConnection::TPhase::Reading:
        limit = c->First || c->Reader.InRequest() ? FLimits.RequestTimeoutMs
                                                  : FLimits.KeepAliveTimeoutMs;
        break;
      case TConnection::TPhase::Writing:
        // A streamed body being made with nothing left to send waits for us, not the client.
        if (c->Stream && c->Producing && c->Unsent() == 0) break;
        // A reply is cut when it takes too long in all, or stops moving for a while.
        limit = now - c->Moved >= FLimits.StallTimeoutMs ? 0 : FLimits.WriteTimeoutMs;
        break;
      case TConnection::TPhase::Lingering:
        limit = FLimits.LingerMs;
        break;
      case TConnection::TPhase::Busy:
        break;
    }
    if (limit >= 0 && now - c->Since >= limit) expired.push_back(id);
  }
  const int keepAliveS = static_cast<int>(FLimits.KeepAliveTimeoutMs / 1000);
  for (uint64_t id : expired) {
    auto it = FConnections.find(id);
    if (it == FConnections.end()) continue;
    if (it->second->Phase == TConnection::TPhase::Reading) {
      // Bytes that arrived but were not read yet count: take them before judging.
      OnReadable(*it->second);
      it = FConnections.find(id);
      if (it == FConnections.end() || it->second->Phase != TConnection::TPhase::Reading) continue;
    }
    TConnection& c = *it->second;
    // A request not in by its deadline is told so; an idle kept-alive connection just ends.
    if (c.Phase == TConnection::TPhase::Reading && (c.First || c.Reader.InRequest()))
      Reply(c,
            FormatHttpResponse(408, "", "", false, true, keepAliveS,
                               FLimits.MaxRequestsPerConnection),
            true);
    else
      CloseConnection(id);
  }
}
