// Recordings on the wire: file bodies sent by the connection thread arrive byte for byte,
// in ranges and pipelined, while a reader that does not read holds up nobody else, and a
// reader that leaves mid-file or a stop during a transfer leaves the server sound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/loopback_listener.h"
#include "web/web_service.h"

namespace {

namespace fs = std::filesystem;

const char* kFile = "(000)_01-02-2026-10-00-00.mp4";

class TWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pvs_webnet_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    fs::create_directories(Root + "/Cam1");
    std::mt19937 random(7);
    Data.resize(6 << 20);
    for (char& c : Data) c = static_cast<char>(random());
    std::ofstream(Root + "/Cam1/" + kFile, std::ios::binary) << Data;
    THikVisionCAMSettings cam;
    cam.name = "Cam1";
    cam.enabled = true;
    Settings.AddCamera(cam);
    TWebSources sources;
    sources.ArchiveFolder = [this](const THikVisionCAMSettings&) { return Root + "/Cam1/"; };
    Service = std::make_unique<TWebService>(&Settings, sources);
    Service->SetBindAddress("127.0.0.1");
    ASSERT_EQ(Service->Start(), "");
  }
  void TearDown() override {
    Service.reset();
    fs::remove_all(Root);
  }

  int Request(const std::string& target, const std::string& extra = "") {
    const int fd = ConnectLoopback(Service->Port());
    EXPECT_GE(fd, 0);
    Send(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return fd;
  }
  static void Send(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // One reply: head and exactly Content-Length body bytes.
  static std::pair<std::string, std::string> Reply(int fd, std::string& buffer) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!Read(fd, buffer)) return {};
    std::string head = buffer.substr(0, end + 4);
    const size_t at = head.find("Content-Length: ");
    const size_t length = std::stoul(head.substr(at + 16));
    while (buffer.size() < end + 4 + length)
      if (!Read(fd, buffer)) return {};
    std::string body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return {head, body};
  }
  static bool Read(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::string Root;
  std::string Data;
  TPellmarSettings Settings;
  std::unique_ptr<TWebService> Service;
};

TEST_F(TWebServerTest, FileBodiesArriveWholeWhileAStalledReaderWaits) {
  const std::string path = std::string("/recordings/Cam1/") + kFile;
  // A reader that takes nothing: its reply stalls once the socket buffers are full.
  const int stalled = Request(path);
  // Pipelined on another connection: a range, the whole file, a range at the very end.
  const int fd = ConnectLoopback(Service->Port());
  ASSERT_GE(fd, 0);
  Send(fd, "GET " + path +
               " HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-2000999\r\n\r\n"
               "GET " +
               path +
               " HTTP/1.1\r\nHost: t\r\n\r\n"
               "GET " +
               path +
               " HTTP/1.1\r\nHost: t\r\nRange: bytes=-7\r\n\r\n"
               "GET /api/cameras HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string buffer;
  auto [head1, body1] = Reply(fd, buffer);
  EXPECT_EQ(head1.rfind("HTTP/1.1 206", 0), 0u) << head1;
  EXPECT_NE(head1.find("Content-Range: bytes 1000-2000999/6291456\r\n"), std::string::npos);
  EXPECT_TRUE(body1 == Data.substr(1000, 2000000));
  auto [head2, body2] = Reply(fd, buffer);
  EXPECT_EQ(head2.rfind("HTTP/1.1 200", 0), 0u) << head2;
  EXPECT_TRUE(body2 == Data);
  auto [head3, body3] = Reply(fd, buffer);
  EXPECT_EQ(head3.rfind("HTTP/1.1 206", 0), 0u) << head3;
  EXPECT_TRUE(body3 == Data.substr(Data.size() - 7));
  auto [head4, body4] = Reply(fd, buffer);
  EXPECT_EQ(body4.rfind("{\"cameras\":[{\"name\":\"Cam1\"", 0), 0u) << body4;
  ::close(fd);

  // A reader that leaves in the middle of the file; then the server is stopped with the
  // stalled reply still pending.
  const int leaving = Request(path);
  std::string some;
  ASSERT_TRUE(Read(leaving, some));
  ::close(leaving);
  const int again = Request("/api/cameras");
  std::string b;
  EXPECT_NE(Reply(again, b).second.find("Cam1"), std::string::npos);
  ::close(again);
  Service->Stop();
  ::close(stalled);
}

}  // namespace
