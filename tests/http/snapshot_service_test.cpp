#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "jpeg_test_util.h"
#include "snapshot_fixture.h"
#include "support/loopback_listener.h"

namespace {

// The service on loopback with the real clock; the fake camera answers at once.
class TServiceTest : public TSnapshotFixture {
 protected:
  void SetUp() override {
    TSnapshotFixture::SetUp();
    Settings.General.http_username = "operator";
    Settings.General.http_password = "s3cret";
    Service = std::make_unique<TSnapshotService>(&Settings, TempFolder);
    Service->SetBindAddress("127.0.0.1");
    Service->SetPort(0);
    ASSERT_EQ(Service->Start(), "");
    ASSERT_TRUE(Service->Active());
    Port = Service->Port();
    ASSERT_NE(Port, 0);
  }

  std::unique_ptr<httplib::Client> Client(bool auth = true) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", Port);
    c->set_read_timeout(30, 0);
    if (auth) c->set_basic_auth("operator", "s3cret");
    return c;
  }

  // A connected socket, or -1.
  int Connect() { return ConnectLoopback(Port); }

  // Sends raw bytes on the connection and returns the first answer (headers and the
  // Content-Length bytes of body), or what arrived before the connection closed.
  static std::string Exchange(int fd, const std::string& bytes) {
    std::string answer;
    (void)!::write(fd, bytes.data(), bytes.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
      answer.append(buf, static_cast<size_t>(n));
      const size_t split = answer.find("\r\n\r\n");
      if (split == std::string::npos) continue;
      const size_t at = answer.find("Content-Length: ");
      const size_t length = at < split ? std::stoul(answer.substr(at + 16)) : 0;
      if (answer.size() >= split + 4 + length) break;
    }
    return answer;
  }

  // Exchange on a fresh connection.
  std::string Raw(const std::string& bytes) {
    const int fd = Connect();
    if (fd < 0) return {};
    std::string answer = Exchange(fd, bytes);
    ::close(fd);
    return answer;
  }

  void WaitForCaptureCalls(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CaptureNames().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CaptureNames().size(), n);
  }

  uint16_t Port = 0;
};

TEST_F(TServiceTest, SnapshotThroughTheNetwork) {
  Backend->SetCaptureSize(704, 576);
  int32_t index = -1;
  THikVisionCAMSettings* cam = Settings.FindByName("Cam1", index);
  cam->shapshot_width = 640;
  cam->shapshot_height = 480;

  auto res = Client()->Get("/Cam1/snapshot.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  const TJpegInfo info = ReadJpegInfo(res->body);
  EXPECT_TRUE(info.Valid && info.Baseline);
  EXPECT_EQ(info.Width, 640);
  EXPECT_EQ(info.Height, 480);

  // Percent-escapes are decoded before the camera is looked up.
  res = Client()->Get("/%43am1/snapshot%2Ejpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");

  res = Client(false)->Get("/Cam1/snapshot.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "Invalid user name or password!");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_FALSE(res->has_header("WWW-Authenticate"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TServiceTest, MalformedRequestsGetAStatusNotACrash) {
  const std::string auth = "Authorization: Basic b3BlcmF0b3I6czNjcmV0\r\n";
  struct TCase {
    const char* name;
    std::string request;
    int status;
    const char* body;  // nullptr: not checked
  };
  const TCase cases[] = {
      {"bad base64",
       "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\nAuthorization: Basic !!!\r\n\r\n", 401,
       "Invalid user name or password!"},
      {"other scheme",
       "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\nAuthorization: Digest x=1\r\n\r\n", 401,
       "Invalid user name or password!"},
      {"raw bytes in the path",
       "GET /\xff\xfe\x80/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n", 402,
       "Invalid CAM name!"},
      {"escaped NUL", "GET /Cam1%00/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n", 402,
       "Invalid CAM name!"},
      {"broken escape", "GET /Cam1%/snapshot.jpg HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n", 402,
       "Invalid CAM name!"},
      {"dot segments", "GET /../../etc/passwd HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n", 402,
       "Invalid CAM name!"},
      {"query string ignored", "GET /Cam1/live.jpg?x=/../a HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n",
       200, ""},
      {"post with body",
       "POST /Cam1/live.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n" + auth + "\r\nhello", 200,
       ""},
      {"overlong path",
       "GET /" + std::string(20000, 'a') + "/snapshot.jpg HTTP/1.1\r\nHost: t\r\n\r\n", 414,
       nullptr},
      {"not HTTP", "HELLO\r\n\r\n", 400, nullptr},
  };
  for (const TCase& c : cases) {
    std::string request = c.request;
    // Ask the server to close after the answer so that the read ends.
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    const std::string answer = Raw(request);
    ASSERT_GE(answer.size(), 12u) << c.name;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << c.name << ": " << answer.substr(0, 40);
    if (c.body) {
      const size_t split = answer.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos) << c.name;
      EXPECT_EQ(answer.substr(split + 4), c.body) << c.name;
    }
  }
  // Still serving.
  auto res = Client()->Get("/Cam1/snapshot.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_TRUE(TempFiles().empty());
}

// A station polls over one connection; being told to reconnect every few pictures would
// cost it a handshake each time.
TEST_F(TServiceTest, OneConnectionCarriesAStationsPolling) {
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /Cam1/snapshot.jpg HTTP/1.1\r\nHost: t\r\nAuthorization: Basic "
      "b3BlcmF0b3I6czNjcmV0\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    const std::string answer = Exchange(fd, request);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << "request " << i;
    ASSERT_NE(answer.find("Content-Type: image/jpeg\r\n"), std::string::npos) << "request " << i;
    ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << "request " << i;
  }
  ::close(fd);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TServiceTest, FortyConcurrentRequestsForFortyCamerasEachGetTheirOwnFile) {
  SnapshotWaitingInterval = 60000;
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) AddCamera("Wall" + std::to_string(i), LiveView, 64, 48);
  // Hold every capture until all forty requests are waiting at once: a pool that could
  // not run them side by side would never get there.
  Backend->HoldCaptures(true);
  std::vector<int> status(kClients, 0);
  std::vector<std::string> type(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto res = Client()->Get("/Wall" + std::to_string(i) + "/snapshot.jpg");
      if (res) {
        status[i] = res->status;
        type[i] = res->get_header_value("Content-Type");
      }
    });
  WaitForCaptureCalls(kClients);
  Backend->HoldCaptures(false);
  for (auto& t : clients) t.join();

  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(status[i], 200) << i;
    EXPECT_EQ(type[i], "image/jpeg") << i;
  }
  const std::vector<std::string> names = CaptureNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(SnapshotCounter.load(), kClients + 1);
  EXPECT_TRUE(TempFiles().empty());
}

// Time that moves only when the test says so; pauses are real, so waiting threads idle.
class TSteppedClock : public TSnapshotClock {
 public:
  int64_t NowMs() override { return Now.load(); }
  void SleepMs(int32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  std::atomic<int64_t> Now{1000};
};

// Many screens showing one camera: requests that arrive while its capture is under way
// are answered from that capture, each with its own complete reply.
TEST_F(TServiceTest, ConcurrentRequestsForOneCameraShareOneCapture) {
  auto clock = std::make_shared<TSteppedClock>();
  Service->Stop();
  Service->SetClock(clock);
  ASSERT_EQ(Service->Start(), "");
  Port = Service->Port();
  SnapshotWaitingInterval = 5000;
  Backend->SetCaptureSize(704, 576);
  int32_t index = -1;
  THikVisionCAMSettings* cam = Settings.FindByName("Cam1", index);
  cam->shapshot_width = 640;
  cam->shapshot_height = 480;
  struct TCase {
    const char* name;
    bool delivered;  // false: the camera misses the waiting interval
  };
  for (const TCase& c : {TCase{"picture", true}, TCase{"not ready in time", false}}) {
    const size_t capturesBefore = CaptureNames().size();
    const int32_t counterBefore = SnapshotCounter.load();
    Backend->HoldCaptures(true);
    constexpr int kClients = 20;
    std::vector<int> status(kClients, 0);
    std::vector<std::string> type(kClients), body(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        auto res = Client()->Get("/Cam1/snapshot.jpg");
        if (res) {
          status[i] = res->status;
          type[i] = res->get_header_value("Content-Type");
          body[i] = res->body;
        }
      });
    // All twenty are waiting before the camera delivers (or the interval runs out).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Service->SnapshotsWaiting() < kClients && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Service->SnapshotsWaiting(), static_cast<size_t>(kClients)) << c.name;
    if (c.delivered)
      Backend->HoldCaptures(false);
    else
      clock->Now += 5001;
    for (auto& t : clients) t.join();

    EXPECT_EQ(CaptureNames().size(), capturesBefore + 1) << c.name;
    EXPECT_EQ(SnapshotCounter.load(), counterBefore + 1) << c.name;
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(status[i], 200) << c.name << " " << i;
      EXPECT_EQ(type[i], c.delivered ? "image/jpeg" : "text/plain") << c.name << " " << i;
      EXPECT_TRUE(body[i] == body[0]) << c.name << " " << i;
    }
    if (c.delivered) {
      const TJpegInfo info = ReadJpegInfo(body[0]);
      EXPECT_TRUE(info.Valid && info.Baseline);
      EXPECT_EQ(info.Width, 640);
      EXPECT_EQ(info.Height, 480);
    } else {
      EXPECT_TRUE(body[0].empty());
    }
    EXPECT_EQ(Service->SnapshotsWaiting(), 0u) << c.name;
    EXPECT_TRUE(TempFiles().empty()) << c.name;
  }
  // The late picture of the missed capture lands; the next request takes a new picture of
  // its own and removes the late one.
  Backend->HoldCaptures(false);
  Backend->WaitForCaptures();
  const size_t capturesBefore = CaptureNames().size();
  auto res = Client()->Get("/Cam1/snapshot.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(CaptureNames().size(), capturesBefore + 1);
  EXPECT_TRUE(TempFiles().empty());
}

// The memory a crowd of requests took is given back once the crowd has gone, not while a
// few stations keep polling.
TEST_F(TServiceTest, MemoryOfABurstIsGivenBackOnceItIsOver) {
  auto clock = std::make_shared<TSteppedClock>();
  Service->Stop();
  Service->SetClock(clock);
  ASSERT_EQ(Service->Start(), "");
  Port = Service->Port();

  // A station polling now and then is no burst, however long the pause after it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Client()->Get("/Cam1/snapshot.jpg"));
  clock->Now += 60000;
  Service->GiveBackMemoryIfQuiet();
  EXPECT_EQ(Service->MemoryReleases(), 0u);

  // Twenty screens at once.
  Backend->HoldCaptures(true);
  constexpr int kClients = 20;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] { Client()->Get("/Cam1/snapshot.jpg"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Service->SnapshotsWaiting() < kClients && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Service->SnapshotsWaiting(), static_cast<size_t>(kClients));
  Service->GiveBackMemoryIfQuiet();  // still under way
  EXPECT_EQ(Service->MemoryReleases(), 0u);
  Backend->HoldCaptures(false);
  for (auto& t : clients) t.join();

  struct TStep {
    int64_t advanceMs;
    size_t releases;
  };
  // Not before two quiet seconds, then once.
  for (const TStep& step : {TStep{0, 0}, TStep{1999, 0}, TStep{1, 1}, TStep{5000, 1}}) {
    clock->Now += step.advanceMs;
    Service->GiveBackMemoryIfQuiet();
    EXPECT_EQ(Service->MemoryReleases(), step.releases) << "after " << step.advanceMs << " ms more";
  }
  // Still serving afterwards.
  auto res = Client()->Get("/Cam1/snapshot.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TServiceTest, TwoSizesOfOneCameraGetTheirOwnPictures) {
  SnapshotWaitingInterval = 60000;
  int32_t index = -1;
  const THikVisionCAMSettings* cam = Settings.FindByName("Cam1", index);
  Backend->HoldCaptures(true);
  struct TSize {
    uint16_t w, h;
  };
  const TSize sizes[] = {{64, 48}, {32, 24}};
  constexpr int kPerSize = 6;
  std::vector<std::shared_ptr<const std::string>> got(2 * kPerSize);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerSize; ++i)
    threads.emplace_back([&, i] {
      const TSize s = sizes[i % 2];
      got[i] = Service->SnapshotJpeg(*cam, s.w, s.h);
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Service->SnapshotsWaiting() < 2 * kPerSize && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Service->SnapshotsWaiting(), 2u * kPerSize);
  Backend->HoldCaptures(false);
  for (auto& t : threads) t.join();

  const std::vector<std::string> names = CaptureNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (int i = 0; i < 2 * kPerSize; ++i) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_TRUE(*got[i] == *got[i % 2]) << i;
    const TJpegInfo info = ReadJpegInfo(*got[i]);
    EXPECT_EQ(info.Width, sizes[i % 2].w) << i;
    EXPECT_EQ(info.Height, sizes[i % 2].h) << i;
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(TServiceTest, StopEndsWaitingRequestsAndCleansUp) {
  SnapshotWaitingInterval = 60000;
  Backend->HoldCaptures(true);
  std::thread client([&] { Client()->Get("/Cam1/snapshot.jpg"); });
  WaitForCaptureCalls(1);
  const auto before = std::chrono::steady_clock::now();
  Service->Stop();
  // The request gave up at once instead of waiting out its minute.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_FALSE(Service->Active());
  EXPECT_TRUE(TempFiles().empty());
  client.join();
  EXPECT_FALSE(Client()->Get("/Cam1/live.jpg"));  // nobody listens any more
  Service->Stop();                                // twice is harmless
}

TEST_F(TServiceTest, BusyPortIsReportedAndRestartWorks) {
  TSnapshotService second(&Settings, TempFolder);
  second.SetBindAddress("127.0.0.1");
  second.SetPort(Port);
  const std::string error = second.Start();
  EXPECT_NE(error.find(std::to_string(Port)), std::string::npos) << error;
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(error.find("s3cret"), std::string::npos);

  Service->Stop();
  EXPECT_EQ(second.Start(), "");
  auto res = httplib::Client("127.0.0.1", Port).Get("/Cam1/live.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

}  // namespace
