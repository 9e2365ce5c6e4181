// The connection loop under clients that do not take their replies, and the request threads
// after a burst, with the server's clock in the test's hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/task_pool.h"
#include "support/wait_until.h"

namespace {

// Larger than what the kernel buffers between a client that does not read and the server.
constexpr size_t kBigBody = 24u << 20;
constexpr size_t kEndlessBody = size_t{1} << 31;
// A streamed body of this many chunks, each of its own length and letter.
constexpr int kStreamChunks = 200;
// An endless streamed body fails once it has made this much, so that a server that does not
// hold it back fails a test instead of filling the memory.
constexpr size_t kStreamCap = 256u << 20;

std::string StreamChunk(int i) {
  return std::string(static_cast<size_t>(1 + i * 997 % 9000), static_cast<char>('a' + i % 26));
}

// Sets the flag when the producer that holds it is destroyed.
struct TGoneFlag {
  explicit TGoneFlag(std::atomic<bool>* flag) : Flag(flag) {}
  ~TGoneFlag() { *Flag = true; }
  TGoneFlag(const TGoneFlag&) = delete;
  TGoneFlag& operator=(const TGoneFlag&) = delete;
  std::atomic<bool>* Flag;
};

class THttpServerTest : public ::testing::Test {
 protected:
  void Start(const THttpLimits& limits) {
    Server = std::make_unique<THttpServer>(
        [this](const THttpRequest& request, THttpResponse& response) {
          if (request.Path == "/wait") {
            std::unique_lock guard(Lock);
            ++Waiting;
            Changed.notify_all();
            Changed.wait(guard, [this] { return Released; });
          }
          response.ContentType = "text/plain";
          if (request.Path == "/stream" || request.Path == "/stream-endless") {
            const bool endless = request.Path == "/stream-endless";
            auto gone = std::make_shared<TGoneFlag>(&ProducerGone);
            auto calls = std::make_shared<int>(0);
            auto made = std::make_shared<size_t>(0);
            response.Stream = [this, gone, calls, made, endless](std::string& chunk) {
              const int i = (*calls)++;
              if (!endless && i == kStreamChunks) return THttpStep::End;
              if (*made >= kStreamCap) return THttpStep::Failed;
              const std::string bytes = endless ? std::string(16 << 10, 'e') : StreamChunk(i);
              chunk += bytes;
              *made += bytes.size();
              Made += bytes.size();
              return THttpStep::More;
            };
            return;
          }
          if (request.Path == "/endless") {
            // A sparse file: as long as any test reads, and costs nothing.
            const int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kEndlessBody), 0);
            response.File = std::make_shared<THttpFileBody>(fd, 0, kEndlessBody);
            return;
          }
          response.Body = request.Path == "/big" ? std::string(kBigBody, 'b') : "ok";
        },
        limits, 64, [this] { return Now.load(); });
    ASSERT_EQ(Server->Bind("127.0.0.1", 0), 0);
    Server->Start();
  }
  void TearDown() override {
    Release();
    if (Server) Server->Stop();
    for (int fd : Sockets) ::close(fd);
  }

  void Advance(int64_t ms) {
    Now += ms;
    Server->Wake();
  }
  void ExpectStalledCutMovingKept(const std::string& path);
  void Release() {
    std::lock_guard guard(Lock);
    Released = true;
    Changed.notify_all();
  }

  // A client whose receive buffer stays small (set before the connection is made, so the
  // window never grows), so that what it leaves unread soon holds the server up.
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval tv{20, 0};  // only keeps a broken test from hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Server->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Sockets.push_back(fd);
    return fd;
  }
  // Waits, reading nothing, until the reply to a request on fd has filled what the kernel
  // buffers and stopped: nothing more arrives for a while. Only a wait for the kernel; the
  // server's clock does not move meanwhile.
  static void WaitHeldUp(int fd) {
    int last = -1, same = 0;
    while (same < 5) {
      int ready = 0;
      ::ioctl(fd, FIONREAD, &ready);
      same = ready > 0 && ready == last ? same + 1 : 0;
      last = ready;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static void Send(int fd, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Exactly n bytes, fewer if the connection ended first.
  static size_t Read(int fd, size_t n) {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  // Everything to the end; false when the server kept the connection open.
  static bool ReadToEnd(int fd, size_t& total) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;
      total += static_cast<size_t>(r);
    }
  }
  // A small request answered on fd.
  static bool Served(int fd) {
    Send(fd, "/small");
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n"
        "Keep-Alive: timeout=5, max=1000\r\n\r\nok";
    std::string got(expected.size(), '\0');
    size_t n = 0;
    while (n < got.size()) {
      const ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
      if (r <= 0) return false;
      n += static_cast<size_t>(r);
    }
    return got == expected;
  }

  // Everything up to the end of the connection.
  static std::string ReadAll(int fd) {
    std::string all;
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      if (r <= 0) return all;
      all.append(buf, static_cast<size_t>(r));
    }
  }

  std::atomic<int64_t> Now{1000};
  std::atomic<size_t> Made{0};  // bytes the streamed bodies made
  std::atomic<bool> ProducerGone{false};
  std::unique_ptr<THttpServer> Server;
  std::vector<int> Sockets;
  std::mutex Lock;
  std::condition_variable Changed;
  size_t Waiting = 0;
  bool Released = false;
};

// A reply the client stops taking ends the connection once it has not moved for the stall
// time; a reply that keeps moving, however slowly, is not cut. The kernel may still let a
// few bytes of the stalled reply through now and then (window probes), so the clock moves
// in steps until the stall shows, while the other reply must keep going at every step.
// Alike for a file and for a body made as it is sent.
TEST_F(THttpServerTest, StalledReplyIsCutMovingOneIsNot) {
  for (const char* path : {"/endless", "/stream-endless"}) {
    SCOPED_TRACE(path);
    ExpectStalledCutMovingKept(path);
  }
}

void THttpServerTest::ExpectStalledCutMovingKept(const std::string& path) {
  THttpLimits limits;
  limits.WriteTimeoutMs = 3600000;  // only the stall rule applies here
  Start(limits);
  const int stalled = Connect();
  const int slow = Connect();
  Send(stalled, path);
  Send(slow, path);
  WaitHeldUp(stalled);
  ASSERT_EQ(Read(slow, 4), 4u);
  // Each step the slow client takes more than the kernel can have buffered, so the server
  // has sent to it after the clock moved.
  constexpr size_t kStep = 9u << 19;
  int step = 0;
  for (; step < 40 && Server->Connections() == 2; ++step) {
    Advance(limits.StallTimeoutMs * 6 / 10);
    ASSERT_EQ(Read(slow, kStep), kStep) << "the moving reply was cut at step " << step;
  }
  EXPECT_TRUE(pvs::test::WaitUntil([&] { return Server->Connections() == 1; }))
      << "the stalled reply was not cut in " << step << " steps";
  size_t rest = 0;
  EXPECT_TRUE(ReadToEnd(stalled, rest));
  EXPECT_LT(rest, kEndlessBody) << "the stalled reply was sent whole";
  EXPECT_EQ(Read(slow, kStep), kStep) << "the moving reply was cut";
}

std::string DecodeChunked(const std::string& body, size_t& used) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t line = body.find("\r\n", at);
    if (line == std::string::npos) return "(no chunk size)";
    const size_t n = std::stoul(body.substr(at, line - at), nullptr, 16);
    at = line + 2;
    if (n == 0) {
      used = at + 2;
      return body.compare(at, 2, "\r\n") == 0 ? out : "(no end)";
    }
    if (body.size() < at + n + 2 || body.compare(at + n, 2, "\r\n") != 0) return "(cut chunk)";
    out += body.substr(at, n);
    at += n + 2;
  }
}

// A streamed body arrives whole: in chunks over HTTP/1.1, after which the connection serves
// the next request; as it comes over HTTP/1.0, ended by the connection's end.
TEST_F(THttpServerTest, StreamedBodyArrivesWhole) {
  Start(THttpLimits{});
  std::string expected;
  for (int i = 0; i < kStreamChunks; ++i) expected += StreamChunk(i);

  // The reply's head and what follows it, to the connection's end.
  auto exchange = [this](const std::string& requests, std::string& head, std::string& rest) {
    const int fd = Connect();
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    const std::string all = ReadAll(fd);
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    head = all.substr(0, end);
    rest = all.substr(end + 4);
  };
  std::string head, rest;
  exchange(
      "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
      head, rest);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  size_t used = 0;
  EXPECT_EQ(DecodeChunked(rest, used), expected);
  const std::string next = rest.substr(std::min(used, rest.size()));
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 80);
  EXPECT_EQ(next.substr(next.size() - 2), "ok");

  exchange("GET /stream HTTP/1.0\r\n\r\n", head, rest);
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(rest, expected);
}

// A client that takes nothing holds the producer back to what the connection buffers; one
// that goes away mid-stream ends the producer.
TEST_F(THttpServerTest, StreamFollowsTheClient) {
  Start(THttpLimits{});
  const int client = Connect();
  Send(client, "/stream-endless");
  ASSERT_EQ(Read(client, 100000), 100000u);
  WaitHeldUp(client);
  // Then the producer stops too: at what the kernel buffers on both sides and the server's
  // own share, nothing like the cap (where one not held back would stop).
  size_t made = 0;
  int same = 0;
  ASSERT_TRUE(pvs::test::WaitUntil([&] {
    const size_t now = Made;
    same = now == made ? same + 1 : 0;
    made = now;
    return same >= 5;
  })) << "the producer never stopped";
  EXPECT_LT(made, size_t{16} << 20);
  EXPECT_FALSE(ProducerGone);
  ::close(client);
  Sockets.clear();
  EXPECT_TRUE(pvs::test::WaitUntil([&] { return ProducerGone.load(); }))
      << "the producer outlived its client";
  EXPECT_TRUE(pvs::test::WaitUntil([&] { return Server->Connections() == 0; }));
  EXPECT_LT(Made, kStreamCap) << "the producer ran on without its client";
}

// At the cap, the connection that has made no progress for longest goes first, whether it
// waits for a request or does not take its reply; one being answered stays.
TEST_F(THttpServerTest, LongestStalledIsPushedOutAtTheCap) {
  THttpLimits limits;
  limits.MaxConnections = 4;
  Start(limits);
  const int busy = Connect();
  Send(busy, "/wait");
  {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [this] { return Waiting == 1; });
  }
  const int stalled = Connect();
  Send(stalled, "/big");
  WaitHeldUp(stalled);
  Advance(1000);
  const int idle = Connect();
  ASSERT_TRUE(Served(idle));
  Advance(1000);
  const int younger = Connect();
  ASSERT_TRUE(Served(younger));
  Advance(1000);

  // The stalled reply (3 s) goes before the idle connections (2 s and 1 s).
  const int fresh = Connect();
  EXPECT_TRUE(Served(fresh));
  size_t rest = 0;
  EXPECT_TRUE(ReadToEnd(stalled, rest));
  EXPECT_LT(rest, kBigBody);
  EXPECT_TRUE(Served(idle));
  // Now the idle one that waited longest, never the one being answered.
  Advance(500);
  const int another = Connect();
  EXPECT_TRUE(Served(another));
  rest = 0;
  EXPECT_TRUE(ReadToEnd(younger, rest));
  Release();
  EXPECT_GT(Read(busy, 40), 0u) << "the connection being answered was pushed out";
}

// At the cap with every connection busy or just opened, a client pipelining requests has had
// its share: it goes before a connection just opened, and one on its first request stays.
TEST_F(THttpServerTest, PipeliningClientMakesRoomWhenNoneIsStalled) {
  THttpLimits limits;
  limits.MaxConnections = 3;
  Start(limits);
  const int pipelining = Connect();
  ASSERT_TRUE(Served(pipelining));
  Send(pipelining, "/wait");
  const int first = Connect();
  Send(first, "/wait");
  {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [this] { return Waiting == 2; });
  }
  const int opened = Connect();

  const int newcomer = Connect();
  EXPECT_TRUE(Served(newcomer)) << "the newcomer was refused";
  EXPECT_TRUE(Served(opened)) << "the connection just opened was pushed out";
  Release();
  EXPECT_GT(Read(first, 40), 0u) << "the connection on its first request was pushed out";
  size_t rest = 0;
  EXPECT_TRUE(ReadToEnd(pipelining, rest));
  EXPECT_EQ(rest, 0u) << "the pipelining client kept its connection";
}

// Threads a burst took end once idle for a minute by the clock, down to the floor; a trickle
// of requests does not keep them.
TEST(ElasticTaskQueue, IdleThreadsEndAfterAMinute) {
  std::atomic<int64_t> now{0};
  TElasticTaskQueue pool(2, 16, 60000, [&] { return now.load(); });
  std::mutex lock;
  std::condition_variable changed;
  size_t running = 0, done = 0;
  bool go = false;
  auto job = [&] {
    std::unique_lock guard(lock);
    ++running;
    changed.notify_all();
    changed.wait(guard, [&] { return go; });
    ++done;
    changed.notify_all();
  };
  auto burst = [&](size_t n) {
    {
      std::lock_guard guard(lock);
      go = false;
      running = done = 0;
    }
    for (size_t i = 0; i < n; ++i) pool.Enqueue(job);
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return running == n; });
  };
  auto finish = [&](size_t n) {
    std::unique_lock guard(lock);
    go = true;
    changed.notify_all();
    changed.wait(guard, [&] { return done == n; });
    guard.unlock();
    while (pool.IdleThreads() < pool.Threads()) std::this_thread::yield();
  };

  burst(6);
  EXPECT_EQ(pool.Threads(), 6u);
  now += 120000;
  pool.Trim();
  EXPECT_EQ(pool.Threads(), 6u) << "busy threads ended";
  finish(6);
  now += 59999;
  pool.Trim();
  EXPECT_EQ(pool.Threads(), 6u);
  now += 1;
  pool.Trim();
  EXPECT_EQ(pool.Threads(), 2u);

  // The burst again, then one job each half minute: the pool shrinks all the same.
  burst(6);
  finish(6);
  for (int i = 0; i < 4; ++i) {
    now += 30000;
    burst(1);
    finish(1);
    pool.Trim();
  }
  EXPECT_EQ(pool.Threads(), 2u);
}

// The server's own request threads after a burst of requests waiting together.
TEST_F(THttpServerTest, RequestThreadsShrinkAfterAMinuteIdle) {
  Start(THttpLimits{});
  constexpr size_t kClients = 12;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    Send(clients.back(), "/wait");
  }
  {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [this] { return Waiting == kClients; });
  }
  EXPECT_GE(Server->Threads(), kClients);
  Release();
  for (int fd : clients) EXPECT_GT(Read(fd, 40), 0u);
  // The connection thread ends them when it next looks (a thread still finishing its reply
  // goes idle a moment later, so the clock moves on each look).
  for (int i = 0; i < 2000 && Server->Threads() > 4; ++i) {
    Advance(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Server->Threads(), 4u);
}

}  // namespace
