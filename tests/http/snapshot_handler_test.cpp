// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "http/bitmap24.h"
#include "jpeg_test_util.h"
#include "snapshot_fixture.h"

namespace {

using THandlerTest = TSnapshotFixture;

struct TRow {
  bool credentials;  // operator / s3cret configured
  std::string path;
  const char* user;  // nullptr: no credentials sent
  const char* password;
  int status;
  const char* contentType;
  const char* body;  // nullptr: a JPEG of jpegW x jpegH
  int jpegW, jpegH;
};

constexpr const char* kJpeg = nullptr;

TEST_F(THandlerTest, ReplyTable) {
  const TRow rows[] = {
      {true, "/Cam1/snapshot.jpg", nullptr, nullptr, 401, "text/plain",
       "Invalid user name or password!"},
      {true, "/Cam1/snapshot.jpg", "OPERATOR", "s3cret", 401, "text/plain",
       "Invalid user name or password!"},
      {true, "/Cam1/snapshot.jpg", "operator", "S3cret", 401, "text/plain",
       "Invalid user name or password!"},
      {true, "/Cam1/snapshot.jpg", "operator", "", 401, "text/plain",
       "Invalid user name or password!"},
      {true, "/Cam1/snapshot.jpg", "", "", 401, "text/plain", "Invalid user name or password!"},
      {true, "/Nope", nullptr, nullptr, 401, "text/plain", "Invalid user name or password!"},
      {true, "/Cam1/snapshot.jpg", "operator", "s3cret", 200, "image/jpeg", kJpeg, 64, 48},
      {true, "/cam1/SNAPSHOT.JPG", "operator", "s3cret", 200, "image/jpeg", kJpeg, 64, 48},
      {true, "Cam1/snapshot.jpg", "operator", "s3cret", 200, "image/jpeg", kJpeg, 64, 48},
      {false, "/Cam1/snapshot.jpg", nullptr, nullptr, 200, "image/jpeg", kJpeg, 64, 48},
      {false, "/Cam1/snapshot.jpg", "anyone", "anything", 200, "image/jpeg", kJpeg, 64, 48},
      {false, "/Камера/snapshot.jpg", nullptr, nullptr, 200, "image/jpeg", kJpeg, 32, 24},
      {false, "/Full/snapshot.jpg", nullptr, nullptr, 200, "image/jpeg", kJpeg, 96, 72},
      {false, "/камера/snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/Cam1", nullptr, nullptr, 402, "text/plain", "Invalid resource name!"},
      {false, "/", nullptr, nullptr, 402, "text/plain", "Invalid resource name!"},
      {false, "", nullptr, nullptr, 402, "text/plain", "Invalid resource name!"},
      {false, "/Cam1/", nullptr, nullptr, 200, "text/plain", ""},
      {false, "/Cam1/live.jpg", nullptr, nullptr, 200, "text/plain", ""},
      {false, "/Cam1/snapshot.jpg/", nullptr, nullptr, 200, "text/plain", ""},
      {false, "/Cam1/x/snapshot.jpg", nullptr, nullptr, 200, "text/plain", ""},
      {false, "//snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/Nope/snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/Cam/snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/Off/snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/NoHttp/snapshot.jpg", nullptr, nullptr, 402, "text/plain",
       "CAM is not supported HTTP requests!"},
      {false, "/NoHttp/live.jpg", nullptr, nullptr, 402, "text/plain",
       "CAM is not supported HTTP requests!"},
      {false, "/\xff\xfe/snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, "/../snapshot.jpg", nullptr, nullptr, 402, "text/plain", "Invalid CAM name!"},
      {false, std::string("/Cam1\0/snapshot.jpg", 19), nullptr, nullptr, 402, "text/plain",
       "Invalid CAM name!"},
      // A camera without a live view: the capture fails.
      {false, "/Dead/snapshot.jpg", nullptr, nullptr, 200, "text/plain", ""},
  };
  for (const TRow& row : rows) {
    Settings.General.http_username = row.credentials ? "operator" : "";
    Settings.General.http_password = row.credentials ? "s3cret" : "";
    const size_t capturesBefore = CaptureNames().size();
    const TSnapshotReply reply = Get(row.path, row.user, row.password);
    const std::string label = row.path + (row.user ? std::string(" as ") + row.user : "");
    EXPECT_EQ(reply.ResponseNo, row.status) << label;
    EXPECT_EQ(reply.ContentType, row.contentType) << label;
    const bool wantsPicture = row.body == kJpeg;
    if (wantsPicture) {
      const TJpegInfo info = ReadJpegInfo(reply.Body());
      EXPECT_TRUE(info.Valid && info.Baseline) << label;
      EXPECT_EQ(info.Width, row.jpegW) << label;
      EXPECT_EQ(info.Height, row.jpegH) << label;
    } else {
      EXPECT_EQ(reply.Body(), row.body) << label;
    }
    // Only a snapshot of an enabled camera reaches the camera.
    const bool capture = wantsPicture || row.path == "/Dead/snapshot.jpg";
    EXPECT_EQ(CaptureNames().size(), capturesBefore + (capture ? 1 : 0)) << label;
    EXPECT_TRUE(TempFiles().empty()) << label;
  }
}

TEST_F(THandlerTest, TemporaryNamesComeFromTheSettingsAndTheCounterWraps) {
  SnapshotCounter = 9998;
  for (const char* path : {"/cam1/snapshot.jpg", "/CAM1/Snapshot.Jpg", "/cam1/snapshot.jpg"})
    EXPECT_EQ(Get(path).ContentType, "image/jpeg") << path;
  EXPECT_EQ(CaptureNames(),
            (std::vector<std::string>{TempFolder + "Cam1_9998.tmp", TempFolder + "Cam1_9999.tmp",
                                      TempFolder + "Cam1_1.tmp"}));
  EXPECT_EQ(SnapshotCounter.load(), 2);
  // Requests that never capture leave the counter alone.
  Get("/Cam1/live.jpg");
  Get("/Nope/snapshot.jpg");
  EXPECT_EQ(SnapshotCounter.load(), 2);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(THandlerTest, LeftoverFileOfTheSameNameIsReplaced) {
  // A stale file under the next name (say from a crash) must not be served.
  { std::ofstream(TempFolder + "Cam1_1.tmp") << "stale"; }
  const TSnapshotReply reply = Get("/Cam1/snapshot.jpg");
  EXPECT_EQ(reply.ContentType, "image/jpeg");
  EXPECT_EQ(ReadJpegInfo(reply.Body()).Width, 64);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(THandlerTest, WaitsForTheCaptureUpToTheInterval) {
  struct TCase {
    uint16_t interval;
    int64_t readyAfterMs;  // -1: never
    bool picture;
  };
  const TCase cases[] = {
      {100, 0, true},   {100, 50, true}, {100, 100, true},   {100, 250, false},
      {100, -1, false}, {0, -1, false},  {5000, 4000, true},
  };
  for (const TCase& c : cases) {
    SnapshotWaitingInterval = c.interval;
    Backend->HoldCaptures(true);
    const int64_t start = Clock->Now;
    Clock->OnSleep = [&](int64_t now) {
      if (c.readyAfterMs >= 0 && now - start >= c.readyAfterMs) {
        Backend->HoldCaptures(false);
        Backend->WaitForCaptures();
      }
    };
    const TSnapshotReply reply = Get("/Cam1/snapshot.jpg");
    const std::string label = std::to_string(c.interval) + "/" + std::to_string(c.readyAfterMs);
    EXPECT_EQ(reply.ResponseNo, 200) << label;
    EXPECT_EQ(reply.ContentType, c.picture ? "image/jpeg" : "text/plain") << label;
    EXPECT_EQ(reply.Body().empty(), !c.picture) << label;
    if (!c.picture) {
      // Gave up on the first look past the interval, not before and not much later.
      EXPECT_GT(Clock->Now - start, c.interval) << label;
      EXPECT_LE(Clock->Now - start, c.interval + 20) << label;
    }
    EXPECT_TRUE(TempFiles().empty()) << label;
    // A capture given up on may still be written later; the next snapshot removes it.
    Backend->HoldCaptures(false);
    Backend->WaitForCaptures();
    Clock->OnSleep = [this](int64_t) { Backend->WaitForCaptures(); };
    SnapshotWaitingInterval = 5000;
    EXPECT_EQ(Get("/Cam1/snapshot.jpg").ContentType, "image/jpeg") << label;
    EXPECT_TRUE(TempFiles().empty()) << label;
  }
}

TEST_F(THandlerTest, DamagedPictureGivesAnEmptyReply) {
  // The camera writes something that is not a bitmap: nothing to scale, empty reply.
  Backend->HoldCaptures(true);
  Clock->OnSleep = [&](int64_t) {
    std::ofstream(CaptureNames().back()) << "not a picture at all, but long enough to be whole";
  };
  const TSnapshotReply reply = Get("/Cam1/snapshot.jpg");
  EXPECT_EQ(reply.ResponseNo, 200);
  EXPECT_EQ(reply.ContentType, "text/plain");
  EXPECT_TRUE(reply.Body().empty());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(THandlerTest, FileIsReadyOnlyForWholeFiles) {
  TBitmap24 picture;
  picture.SetSize(704, 576);
  const std::string whole = SaveBitmapToMemory(picture);
  struct TCase {
    const char* name;
    std::string content;  // "<dir>": a folder; "<none>": no file
    bool ready;
  };
  const TCase cases[] = {
      {"missing", "<none>", false},
      {"folder", "<dir>", false},
      {"empty", "", false},
      {"first byte", "B", false},
      {"headers only", whole.substr(0, 54), false},
      {"one byte short", whole.substr(0, whole.size() - 1), false},
      {"whole", whole, true},
      {"not a bitmap", std::string(100, 'x'), true},
  };
  for (const TCase& c : cases) {
    const std::string name = TempFolder + "probe.tmp";
    std::filesystem::remove_all(name);
    if (c.content == "<dir>")
      std::filesystem::create_directory(name);
    else if (c.content != "<none>")
      std::ofstream(name, std::ios::binary) << c.content;
    EXPECT_EQ(TSnapshotService::FileIsReady(name), c.ready) << c.name;
    std::filesystem::remove_all(name);
  }
}

// A client guessing passwords leaves one status line a minute per address, with the count
// and never what it tried; requests without credentials or with the right ones do not count.
TEST_F(THandlerTest, WrongPasswordsGiveOneLineAMinutePerAddress) {
  Settings.General.http_username = "operator";
  Settings.General.http_password = "s3cret";
  std::mutex lock;
  std::vector<std::string> lines;
  Service->SetStatusLine([&](const std::string& line) {
    std::lock_guard guard(lock);
    lines.push_back(line);
  });
  auto ask = [&](const char* address, const char* user, const char* password, int times) {
    for (int i = 0; i < times; ++i) {
      TSnapshotRequest request;
      request.Document = "/Cam1/live.jpg";
      request.PeerAddress = address;
      request.AuthExists = user != nullptr;
      request.AuthUsername = user ? user : "";
      request.AuthPassword = password ? password : "";
      TSnapshotReply reply;
      Service->OnHTTPCommandGet(request, reply);
    }
  };
  auto taken = [&] {
    Service->ReportFailedLogins();
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  };
  ask("127.0.0.1", "operator", "guess-1", 10000);
  ask("127.0.0.2", "admin", "guess-2", 3);
  ask("127.0.0.3", nullptr, nullptr, 5);
  ask("127.0.0.1", "operator", "s3cret", 2);
  Clock->Now += 59999;
  EXPECT_EQ(taken(), std::vector<std::string>{});
  Clock->Now += 1;
  EXPECT_EQ(taken(), (std::vector<std::string>{
                         "HTTP-сервис: неверных паролей с адреса 127.0.0.1 за минуту: 10000.",
                         "HTTP-сервис: неверных паролей с адреса 127.0.0.2 за минуту: 3."}));
  // The next minute counts anew.
  ask("127.0.0.1", "operator", "guess-3", 1);
  Clock->Now += 60000;
  EXPECT_EQ(taken(), std::vector<std::string>{
                         "HTTP-сервис: неверных паролей с адреса 127.0.0.1 за минуту: 1."});
}

}  // namespace
