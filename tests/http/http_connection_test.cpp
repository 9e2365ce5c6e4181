// The snapshot service as clients meet it on the wire: the exact bytes of its replies, the
// bounds of a request head, deadlines, pipelining, half-closed connections, and hostile
// clients that must not take the service from everybody else.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_test_util.h"
#include "snapshot_fixture.h"
#include "support/loopback_listener.h"

namespace {

const std::string kAuth = "Authorization: Basic b3BlcmF0b3I6czNjcmV0\r\n";  // operator:s3cret

// Time moves only when a test moves it; the connection thread reads it meanwhile.
class TSharedClock : public TSnapshotClock {
 public:
  explicit TSharedClock(std::shared_ptr<TFakeCameraBackend> backend) : backend_(backend) {}
  int64_t NowMs() override { return Now.load(); }
  void SleepMs(int32_t ms) override {
    backend_->WaitForCaptures();
    Now += ms;
  }
  std::atomic<int64_t> Now{1000};

 private:
  std::shared_ptr<TFakeCameraBackend> backend_;
};

class TConnectionTest : public TSnapshotFixture {
 protected:
  void SetUp() override {
    TSnapshotFixture::SetUp();
    Settings.General.http_username = "operator";
    Settings.General.http_password = "s3cret";
    SharedClock = std::make_shared<TSharedClock>(Backend);
    StartService(THttpLimits{});
  }

  void StartService(const THttpLimits& limits) {
    Service = std::make_unique<TSnapshotService>(&Settings, TempFolder);
    Service->SetBindAddress("127.0.0.1");
    Service->SetPort(0);
    Service->SetClock(SharedClock);
    Service->SetHttpLimits(limits);
    ASSERT_EQ(Service->Start(), "");
    Port = Service->Port();
  }

  // Moves the service's clock and has it look at its deadlines.
  void Advance(int64_t ms) {
    SharedClock->Now += ms;
    Service->CheckDeadlinesNow();
  }

  int Connect() { return ConnectLoopback(Port); }

  static bool Send(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits until the server's side has received everything sent on fd (no byte unacknowledged),
  // so that a clock moved afterwards finds those bytes there.
  static void WaitDelivered(int fd) {
    for (int i = 0; i < 100000; ++i) {
      int unacked = 0;
      if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked == 0) return;
      std::this_thread::yield();
    }
  }

  // One answer: the head and as many body bytes as its Content-Length says (none after a
  // HEAD request). Empty when the connection ended first.
  static std::string ReadAnswer(int fd, std::string& pending, bool head = false) {
    for (;;) {
      const size_t split = pending.find("\r\n\r\n");
      if (split != std::string::npos) {
        if (pending.compare(0, 12, "HTTP/1.1 100") == 0) {
          pending.erase(0, split + 4);
          continue;
        }
        const size_t at = pending.find("Content-Length: ");
        const size_t length = at < split && !head ? std::stoul(pending.substr(at + 16)) : 0;
        if (pending.size() >= split + 4 + length) {
          std::string answer = pending.substr(0, split + 4 + length);
          pending.erase(0, answer.size());
          return answer;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Everything until the server closes; false when it did not close.
  static bool ReadToEnd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  std::string Exchange(const std::string& request, size_t bytes) {
    const int fd = Connect();
    if (fd < 0) return "no connection";
    Send(fd, request);
    std::string answer;
    char buf[65536];
    while (answer.size() < bytes) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), bytes - answer.size()), 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  static int Status(const std::string& answer) {
    return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  std::shared_ptr<TSharedClock> SharedClock;
  uint16_t Port = 0;
};

std::string Keep(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n" + body;
}

// Stations and tools parse these replies; their bytes stay as they have always been.
TEST_F(TConnectionTest, RepliesKeepTheirBytes) {
  struct TCase {
    const char* name;
    std::string request;
    std::string reply;
  };
  const TCase cases[] = {
      {"no credentials", "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\n\r\n",
       Keep("401 Unauthorized", "Invalid user name or password!")},
      {"closing", "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 30\r\n"
       "Content-Type: text/plain\r\n\r\nInvalid user name or password!"},
      {"HTTP/1.0", "GET /Cam1/snapshot.jpg HTTP/1.0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 30\r\n"
       "Content-Type: text/plain\r\n\r\nInvalid user name or password!"},
      {"HTTP/1.0 kept alive", "GET /Cam1/snapshot.jpg HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Keep("401 Unauthorized", "Invalid user name or password!")},
      {"other resource", "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("200 OK", "")},
      {"unknown camera", "GET /Nope/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("402 Payment Required", "Invalid CAM name!")},
      {"no resource", "GET /Cam1 HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("402 Payment Required", "Invalid resource name!")},
      {"camera without HTTP", "GET /NoHttp/x HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("402 Payment Required", "CAM is not supported HTTP requests!")},
      {"other method", "OPTIONS /Nope/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("402 Payment Required", "Invalid CAM name!")},
      {"HEAD", "HEAD /Nope/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       "HTTP/1.1 402 Payment Required\r\nAccept-Ranges: bytes\r\nContent-Length: 17\r\n"
       "Content-Type: text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n"},
      {"expect 100-continue",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + kAuth + "\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n" + Keep("200 OK", "")},
      {"query and escapes", "GET /%43am1/live.jpg?a=b HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("200 OK", "")},
      {"absolute form", "GET http://x/Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       Keep("402 Payment Required", "Invalid CAM name!")},
      {"first Authorization counts",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nAuthorization: Basic eDp5\r\n" + kAuth + "\r\n",
       Keep("401 Unauthorized", "Invalid user name or password!")},
      {"header without blank, lower case",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nauthorization:basic b3BlcmF0b3I6czNjcmV0 "
       "\r\n\r\n",
       Keep("200 OK", "")},
  };
  for (const TCase& c : cases) EXPECT_EQ(Exchange(c.request, c.reply.size()), c.reply) << c.name;

  const std::string picture =
      Exchange("GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n", 400);
  ASSERT_EQ(picture.compare(0, 33, "HTTP/1.1 200 OK\r\nContent-Length: "), 0) << picture;
  const size_t split = picture.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(picture.substr(picture.find("\r\n", 33), split + 4 - picture.find("\r\n", 33)),
            "\r\nContent-Type: image/jpeg\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n");
}

// The forms a request line and its line ends can take: each is answered at once (the clock
// never moves here), and the connection ends after the answer only where the form says so.
TEST_F(TConnectionTest, RequestFormsAreAnsweredAtOnce) {
  const std::string authLf = "Authorization: Basic b3BlcmF0b3I6czNjcmV0\n";
  struct TCase {
    const char* name;
    std::string request;
    int status;
    bool closes;
  };
  const TCase cases[] = {
      {"HTTP/1.1", "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n", 200, false},
      {"HTTP/1.0", "GET /Cam1/live.jpg HTTP/1.0\r\n" + kAuth + "\r\n", 200, true},
      {"HTTP/1.0 kept alive",
       "GET /Cam1/live.jpg HTTP/1.0\r\nConnection: Keep-Alive\r\n" + kAuth + "\r\n", 200, false},
      {"HTTP/1.1 asking to close",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + kAuth + "\r\n", 200,
       true},
      {"bare LF", "GET /Cam1/live.jpg HTTP/1.1\nHost: t\n" + authLf + "\n", 200, false},
      {"bare LF, chunked body",
       "POST /Cam1/live.jpg HTTP/1.1\nHost: t\nTransfer-Encoding: chunked\n" + authLf +
           "\n5\nhello\n0\n\n",
       200, false},
      {"CR LF and LF mixed", "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\n" + kAuth + "\n", 200, false},
      {"HTTP/0.9", "GET /Cam1/snapshot.jpg\r\n", 400, true},
      {"HTTP/0.9, bare LF", "GET /Cam1/snapshot.jpg\n", 400, true},
      {"unknown version", "GET /Cam1/snapshot.jpg HTTP/2.0\r\n", 400, true},
      {"HTTP/1.1 without Host", "GET /Cam1/live.jpg HTTP/1.1\r\n" + kAuth + "\r\n", 400, true},
  };
  for (const TCase& c : cases) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, c.request);
    std::string pending;
    EXPECT_EQ(Status(ReadAnswer(fd, pending)), c.status) << c.name;
    if (c.closes) {
      std::string rest;
      EXPECT_TRUE(ReadToEnd(fd, rest)) << c.name << ": the server kept the connection";
      EXPECT_EQ(rest, "") << c.name;
    } else {
      // Still open: a second request is answered on it.
      Send(fd, "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n");
      EXPECT_EQ(Status(ReadAnswer(fd, pending)), 200) << c.name << ": no second answer";
    }
    ::close(fd);
  }
}

// A head beyond the bounds is answered with a status and the connection closes, however
// much more the client meant to send.
TEST_F(TConnectionTest, OversizedHeadsAreRefusedAndClosed) {
  std::string manyHeaders;
  for (int i = 0; i < 200; ++i) manyHeaders += "X-H" + std::to_string(i) + ": 1\r\n";
  std::string bigHead;
  for (int i = 0; i < 40; ++i)
    bigHead += "X-Big" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  struct TCase {
    const char* name;
    std::string request;
    int status;
  };
  const TCase cases[] = {
      {"header line too long",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
       431},
      {"header line without end",
       "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20000, 'a'), 431},
      {"too many headers", "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + manyHeaders + "\r\n",
       431},
      {"head too large in all", "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + bigHead + "\r\n",
       431},
      {"request line too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       414},
      {"body too large",
       "POST /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n" + kAuth + "\r\n",
       413},
      {"body length not a number",
       "POST /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 12abc\r\n" + kAuth + "\r\n",
       400},
      {"unknown transfer coding",
       "POST /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n" + kAuth + "\r\n",
       400},
      {"chunked body too large",
       "POST /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + kAuth +
           "\r\nFFFFFF\r\n",
       413},
  };
  for (const TCase& c : cases) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, c.request);
    std::string answer;
    EXPECT_TRUE(ReadToEnd(fd, answer)) << c.name << ": the server kept the connection";
    ::close(fd);
    EXPECT_EQ(Status(answer), c.status) << c.name << ": " << answer.substr(0, 60);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
  }
}

// Each bound holds exactly: a head at the limit is answered, one byte or one header more
// is refused.
TEST_F(TConnectionTest, HeadsAtTheLimitsAreAnswered) {
  const THttpLimits limits;
  const std::string start = "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth;
  auto headerOf = [](size_t bytes) { return "X-L: " + std::string(bytes - 5, 'a') + "\r\n"; };
  auto headers = [](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += "X-" + std::to_string(i % 10) + ": 1\r\n";
    return s;
  };
  // Header lines filling the head up to total bytes (the Host and kAuth lines are two of them).
  auto filled = [&](size_t total) {
    std::string head = start;
    while (head.size() + 2 + 1000 < total) head += headerOf(998);
    const size_t rest = total - head.size() - 2 - 2;  // final CR LF, this line's CR LF
    return head + headerOf(rest) + "\r\n";
  };
  const std::string target(limits.MaxRequestLineBytes - 14, 'c');
  struct TCase {
    const char* name;
    std::string request;
    int status;
  };
  const TCase cases[] = {
      {"header line at the limit", start + headerOf(limits.MaxHeaderLineBytes) + "\r\n", 200},
      {"header line one over", start + headerOf(limits.MaxHeaderLineBytes + 1) + "\r\n", 431},
      {"headers at the count", start + headers(limits.MaxHeaderCount - 2) + "\r\n", 200},
      {"one header more", start + headers(limits.MaxHeaderCount - 1) + "\r\n", 431},
      {"head at the size", filled(limits.MaxHeaderBytes + 2), 200},
      {"head one over", filled(limits.MaxHeaderBytes + 3), 431},
      {"request line at the limit", "GET /" + target + " HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       402},
      {"request line one over", "GET /" + target + "c HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n",
       414},
  };
  ASSERT_EQ(std::string("GET /" + target + " HTTP/1.1").size(), limits.MaxRequestLineBytes);
  ASSERT_EQ(filled(limits.MaxHeaderBytes + 2).size(), limits.MaxHeaderBytes + 2);
  for (const TCase& c : cases) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, c.request);
    std::string pending;
    EXPECT_EQ(Status(ReadAnswer(fd, pending)), c.status) << c.name;
    ::close(fd);
  }
}

// One connection sending 40 MB of header lines gets its refusal and is cut off long before
// the server has taken them all.
TEST_F(TConnectionTest, HeaderFloodIsCutOff) {
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "X-Flood: " + std::string(30, 'f') + "\r\n";
    return s;
  }();
  Send(fd, "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\n");
  size_t sent = 0;
  while (sent < (40u << 20) && Send(fd, lines)) sent += lines.size();
  EXPECT_LT(sent, 40u << 20) << "the server took the whole flood";
  std::string answer;
  ReadToEnd(fd, answer);
  ::close(fd);
  EXPECT_EQ(Status(answer), 431) << answer.substr(0, 60);
}

// The deadline covers the whole head: a byte every few seconds keeps no request alive.
TEST_F(TConnectionTest, DrippedHeadMeetsItsDeadline) {
  const std::string request = "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n";
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  // A first request answered: from here the server waits for the next one.
  Send(fd, request);
  std::string pending;
  ASSERT_EQ(Status(ReadAnswer(fd, pending)), 200);
  for (size_t i = 0; i < 4; ++i) {
    Send(fd, request.substr(i, 1));
    WaitDelivered(fd);
    Advance(3000);  // each pause shorter than a read time-out would be; 12 s together
  }
  std::string answer;
  EXPECT_TRUE(ReadToEnd(fd, answer));
  ::close(fd);
  EXPECT_EQ(Status(answer), 408) << answer;

  // The same request arriving whole within the deadline is answered.
  const int fd2 = Connect();
  ASSERT_GE(fd2, 0);
  Send(fd2, request.substr(0, 10));
  WaitDelivered(fd2);
  Advance(9000);
  Send(fd2, request.substr(10));
  pending.clear();
  EXPECT_EQ(Status(ReadAnswer(fd2, pending)), 200);
  ::close(fd2);
}

// Requests sent back to back on one connection, even in one packet, are all answered, in
// order; a client that shuts its sending side after its requests gets every answer.
TEST_F(TConnectionTest, PipelinedAndHalfClosedRequestsAreAllAnswered) {
  const std::string a = "GET /Nope/x HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n";
  const std::string b = "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n";
  const std::string c = "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n";
  const std::string chunked = "POST /Cam1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" +
                              kAuth + "\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n";
  const std::string withBody =
      "POST /NoHttp/x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n" + kAuth + "\r\nGET ";
  struct TCase {
    const char* name;
    std::vector<std::string> requests;
    std::vector<int> statuses;
    bool halfClose;
  };
  const TCase cases[] = {
      {"two in one packet", {a + b}, {402, 200}, false},
      {"three with a picture", {a + c + b}, {402, 200, 200}, false},
      {"bodies between them", {withBody + chunked + b}, {402, 402, 200}, false},
      {"one, then half-closed", {c}, {200}, true},
      {"two, then half-closed", {b + a}, {200, 402}, true},
      {"more than are read ahead, then half-closed",
       {[&] {
         std::string all;
         for (int i = 0; i < 20; ++i) all += i % 2 ? a : b;
         return all;
       }()},
       {200, 402, 200, 402, 200, 402, 200, 402, 200, 402,
        200, 402, 200, 402, 200, 402, 200, 402, 200, 402},
       true},
      {"split across packets",
       {a.substr(0, 7), a.substr(7) + b.substr(0, 20), b.substr(20)},
       {402, 200},
       false},
  };
  for (const TCase& t : cases) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    for (const std::string& part : t.requests) Send(fd, part);
    if (t.halfClose) ::shutdown(fd, SHUT_WR);
    std::string pending;
    for (size_t i = 0; i < t.statuses.size(); ++i) {
      const std::string answer = ReadAnswer(fd, pending);
      EXPECT_EQ(Status(answer), t.statuses[i]) << t.name << ", answer " << i;
      if (t.statuses[i] == 200 && answer.find("image/jpeg") != std::string::npos) {
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_TRUE(ReadJpegInfo(body).Valid) << t.name;
      }
    }
    if (t.halfClose) {
      std::string rest;
      EXPECT_TRUE(ReadToEnd(fd, rest)) << t.name << ": the server did not close";
      EXPECT_EQ(rest, "") << t.name;
    }
    ::close(fd);
  }
  EXPECT_TRUE(TempFiles().empty());
}

// Hundreds of clients that send the start of a request and then nothing hold no thread
// that answers requests: a station still gets its picture at once.
TEST_F(TConnectionTest, SlowClientsDoNotHoldThePool) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1000) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1000);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 700) GTEST_SKIP() << "too few file descriptors for the clients";
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    Send(fd, "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\nX-Slow: ");
    slow.push_back(fd);
  }
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd, "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n");
  std::string pending;
  const std::string answer = ReadAnswer(fd, pending);
  EXPECT_NE(answer.find("Content-Type: image/jpeg"), std::string::npos) << answer.substr(0, 80);
  ::close(fd);

  // Their deadline passes: each gets its 408 and is closed.
  Advance(THttpLimits{}.RequestTimeoutMs);
  size_t timedOut = 0;
  for (int s : slow) {
    std::string rest;
    if (ReadToEnd(s, rest) && Status(rest) == 408) ++timedOut;
    ::close(s);
  }
  EXPECT_EQ(timedOut, slow.size());
}

// When the connections run out, a new client pushes out the one that has waited longest
// without sending a request.
TEST_F(TConnectionTest, NewClientsPushOutIdleOnesAtTheCap) {
  THttpLimits limits;
  limits.MaxConnections = 8;
  Service->Stop();
  StartService(limits);
  const std::string request = "GET /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Connect());
    ASSERT_GE(idle.back(), 0);
    // Answered, then idle; each one a little younger than the last.
    Send(idle.back(), request);
    std::string pending;
    ASSERT_EQ(Status(ReadAnswer(idle.back(), pending)), 200);
    Advance(1);
  }
  // Each new client is answered; the oldest idle ones make room.
  std::vector<int> fresh;
  for (int i = 0; i < 3; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    fresh.push_back(fd);
    Send(fd, request);
    std::string pending;
    EXPECT_EQ(Status(ReadAnswer(fd, pending)), 200) << i;
    std::string rest;
    EXPECT_TRUE(ReadToEnd(idle[static_cast<size_t>(i)], rest)) << "oldest idle client " << i;
  }
  // The youngest idle client is still served.
  Send(idle.back(), request);
  std::string pending;
  EXPECT_EQ(Status(ReadAnswer(idle.back(), pending)), 200);
  for (int fd : idle) ::close(fd);
  for (int fd : fresh) ::close(fd);
}

}  // namespace
