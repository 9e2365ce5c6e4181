// Parts of the RTSP backend that need no camera: file names of split recordings, error
// numbers, and logins to loopback servers that refuse, stay silent or talk nonsense.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "camera/mp4_recorder.h"
#include "camera/rtsp_session.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/rtsp_backend.h"
#include "support/loopback_listener.h"

namespace {

// Checks the naming of recording parts, the way logins end against scripted loopback servers, and
// the refusal of unknown handles. A server object accepts connections on its own thread while the
// test thread calls the backend, and the counters and lists shared between them are atomic,
// locked, or read only after the join. Login takes no port, so a test passes the server's port
// through SetCameraStreamLocation before it logs in. Each backend needs a successful Startup
// first, and its calls report failure by -1 or false plus a code in the error argument.
TEST(RtspNames, RecordingPartPathsSortAfterTheFirstFile) {
  struct Case {
    const char* path;
    int n;
    const char* expected;
  };
  // The number is padded to three digits and simply grows beyond them, so 12 gives _012 and 1000
  // gives _1000. It goes before the extension, but a dot in a directory name (/v/a.b/record) or at
  // the start of a file name (/v/.hidden) begins no extension, and there the number goes at the
  // end.
  const Case cases[] = {
      {"/v/Cam1/(000)_03-03-2024-09-05-07.mp4", 1, "/v/Cam1/(000)_03-03-2024-09-05-07_001.mp4"},
      {"/v/Cam1/(000)_03-03-2024-09-05-07.mp4", 12, "/v/Cam1/(000)_03-03-2024-09-05-07_012.mp4"},
      {"/v/Cam1/(000)_03-03-2024-09-05-07.mp4", 1000, "/v/Cam1/(000)_03-03-2024-09-05-07_1000.mp4"},
      {"/v/a.b/record", 2, "/v/a.b/record_002"},
      {"/v/.hidden", 1, "/v/.hidden_001"},
      {"plain.mp4", 3, "plain_003.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordingPartPath(c.path, c.n), c.expected) << c.path;
  // The names start out of order so that the sort has work to do. A dot comes before an underscore
  // in byte order, which puts (001)_x.mp4 ahead of (001)_x_001.mp4, and the differing digit in
  // (002) puts the next recording after every part of the first.
  std::vector<std::string> names = {RecordingPartPath("/v/(001)_x.mp4", 2), "/v/(001)_x.mp4",
                                    RecordingPartPath("/v/(001)_x.mp4", 1), "/v/(002)_x.mp4"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/v/(001)_x.mp4", "/v/(001)_x_001.mp4",
                                             "/v/(001)_x_002.mp4", "/v/(002)_x.mp4"}));
}

// A loopback TCP server that accepts one connection and then stays silent, answers
// nonsense, or closes at once.
class TLoopbackServer {
 public:
  enum class TMode { Silent, Nonsense, Close };
  // The thread starts in the constructor's body, when all other members are already initialised,
  // so Serve never sees a half-built object.
  TLoopbackServer(const char* address, TMode mode) : mode_(mode), listener_(4, address) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLoopbackServer() {
    stop_ = true;
    // The flag alone would not end a thread blocked in accept4; shutting down the listening socket
    // makes that call fail, and Serve returns.
    shutdown(listener_.Fd, SHUT_RDWR);
    thread_.join();
    // The client list has no lock: the server thread alone touches it until the join, and this
    // loop runs after it.
    for (int c : clients_) close(c);
  }
  int Port() const { return listener_.Port; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(listener_.Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Counted before the mode is looked at, so a connection closed at once still shows in
      // Accepted().
      ++accepted_;
      if (mode_ == TMode::Close) {
        close(c);
        continue;
      }
      if (mode_ == TMode::Nonsense) {
        // One read comes first, so the junk arrives as the answer to a request. The connection
        // then stays open, and the client has to give up because of what it read, not because of a
        // close.
        char buf[2048];
        (void)!read(c, buf, sizeof buf);
        const char junk[] = "HELLO THIS IS NOT RTSP\r\n\r\n";
        (void)!write(c, junk, sizeof junk - 1);
      }
      clients_.push_back(c);  // kept open and silent until the test ends
    }
  }
  TMode mode_;
  TLoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// Captures what the process writes to standard error while it lives.
class TStderrCapture {
 public:
  // Descriptor 2 itself is redirected, so direct writes are caught as well as those through
  // stderr. The flush before the switch sends earlier buffered text to the old target. No
  // destructor undoes this: Finish must be called exactly once.
  TStderrCapture() {
    file_ = std::tmpfile();
    saved_ = dup(2);
    fflush(stderr);
    dup2(fileno(file_), 2);
  }
  std::string Finish() {
    // Buffered text has to be flushed while descriptor 2 still leads to the temporary file, or it
    // would be missing from the result.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    // The duplicated descriptor shares its file position with file_, which therefore stands at the
    // end of the captured text.
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    fclose(file_);
    return text;
  }

 private:
  FILE* file_;
  int saved_;
};

TEST(RtspLogin, DeadOrStrangeServersFailWithConnectErrorWithinTheDeadline) {
  struct Case {
    const char* what;
    TLoopbackServer::TMode mode;
  };
  const Case cases[] = {{"silent", TLoopbackServer::TMode::Silent},
                        {"nonsense", TLoopbackServer::TMode::Nonsense},
                        {"closes", TLoopbackServer::TMode::Close}};
  TRtspTimings t;
  // The silent server makes the login run into this deadline; the limit of 4 seconds checked below
  // is ten times as long, to leave room for a slow machine.
  t.connectTimeoutMs = 400;
  TRtspCameraBackend backend(t);
  uint32_t error = 0;
  ASSERT_TRUE(backend.Startup(nullptr, error));
  for (const Case& c : cases) {
    TLoopbackServer server("127.0.0.52", c.mode);
    SetCameraStreamLocation(static_cast<uint16_t>(server.Port()), "/Streaming/Channels/101");
    TStderrCapture capture;
    const auto started = std::chrono::steady_clock::now();
    int32_t id = backend.Login("127.0.0.52", "admin", "TopSecret42", error);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string logged = capture.Finish();
    EXPECT_EQ(id, -1) << c.what;
    EXPECT_EQ(error, DVR_ERR_CONNECT) << c.what;
    // Not a speed figure: proves the call cannot hang on a server that never answers.
    EXPECT_LT(took, std::chrono::seconds(4)) << c.what;
    EXPECT_EQ(logged.find("TopSecret42"), std::string::npos) << c.what << ": " << logged;
  }
  backend.Shutdown();
}

// A loopback RTSP server that answers like a hostile camera: an SDP announcing thousands
// of streams (an audio one first), or a DESCRIBE answer whose body claims 2 GB and is sent
// as fast as the client takes it. It counts the SETUP requests and the bytes sent.
class THostileRtspServer {
 public:
  enum class TMode { ManyStreams, HugeBody };
  THostileRtspServer(const char* address, TMode mode) : mode_(mode), listener_(4, address) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve may be inside Talk when this runs. Talk checks the flag between requests and between
  // chunks, and the socket timeouts limit how long the join waits for a blocked call.
  ~THostileRtspServer() {
    stop_ = true;
    shutdown(listener_.Fd, SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return listener_.Port; }
  // Returns a copy made under the lock, because Talk may append while the test reads.
  std::vector<std::string> SetupUrls() {
    std::lock_guard guard(lock_);
    return setups_;
  }
  // Counts what send accepted over all connections, including bytes still in socket buffers that
  // the client never read.
  uint64_t BytesSent() const { return sent_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(listener_.Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Shutting down the listener does not wake a recv or send on an accepted socket; after 2
      // seconds these timeouts do.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Talk(c);
      close(c);
    }
  }
  bool Send(int c, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed connection into an error, where SIGPIPE would by default kill the whole test
      // process.
      ssize_t n = send(c, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
      sent_ += static_cast<uint64_t>(n);
    }
    return true;
  }
  void Talk(int c) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      size_t end;
      // A request ends at its blank line. It may arrive in several pieces, and bytes beyond it
      // stay in the buffer for the next round.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string request = in.substr(0, end);
      in.erase(0, end + 4);
      const std::string method = request.substr(0, request.find(' '));
      // Six characters skip "CSeq: ", so "CSeq: 12" yields "12". If it is the last header, no line
      // end is found and substr stops at the end of the request.
      const size_t at = request.find("CSeq:");
      const std::string cseq =
          at == std::string::npos ? "0" : request.substr(at + 6, request.find("\r\n", at) - at - 6);
      // The request's number is echoed so that the client can match the answer. The head has no
      // blank line yet; each answer adds its own headers and then closes it.
      const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
      if (method == "DESCRIBE" && mode_ == TMode::HugeBody) {
        Send(c, head + "Content-Type: application/sdp\r\nContent-Length: 2000000000\r\n\r\n");
        const std::string chunk(65536, 'x');
        // Ends early once the client closes the connection, since Send then fails.
        while (!stop_ && sent_ < 2000000000ull && Send(c, chunk)) {
        }
        return;
      }
      if (method == "DESCRIBE") {
        // The announced streams number 3001: trackA first, then trackV0 to trackV2999. The control
        // names reappear in the SETUP requests and show which streams the client chose.
        std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                          "m=audio 0 RTP/AVP 0\r\na=control:trackA\r\n";
        for (int i = 0; i < 3000; ++i)
          sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackV" +
                 std::to_string(i) + "\r\n";
        if (!Send(c, head + "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/s/\r\n"
                            "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp))
          return;
      } else if (method == "SETUP") {
        {
          std::lock_guard guard(lock_);
          // Only the request line is kept. It has a space after the URL, so searching for
          // "/trackV0 " with that space matches the whole name.
          setups_.push_back(request.substr(0, request.find("\r\n")));
        }
        const size_t t = request.find("Transport:");
        // The client's own transport is sent back, which accepts whatever it proposed.
        const std::string transport = request.substr(t + 11, request.find("\r\n", t) - t - 11);
        if (!Send(c, head + "Session: 1234\r\nTransport: " + transport + "\r\n\r\n")) return;
      } else if (!Send(c, head + "Session: 1234\r\nPublic: DESCRIBE, SETUP, PLAY\r\n\r\n")) {
        // Other methods, such as OPTIONS and PLAY, get this plain success, so a login can complete
        // although no media is ever sent.
        return;
      }
    }
  }
  TMode mode_;
  TLoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex lock_;
  std::vector<std::string> setups_;
  std::thread thread_;
};

TEST(RtspLogin, HostileCamerasCostNeitherStreamsNorDownloads) {
  TRtspTimings t;
  t.connectTimeoutMs = 3000;
  TRtspCameraBackend backend(t);
  uint32_t error = 0;
  ASSERT_TRUE(backend.Startup(nullptr, error));
  {
    // Thousands of announced streams: the first video stream and the audio alone are set up.
    THostileRtspServer server("127.0.0.53", THostileRtspServer::TMode::ManyStreams);
    SetCameraStreamLocation(static_cast<uint16_t>(server.Port()), "/s");
    const int32_t id = backend.Login("127.0.0.53", "admin", "12345", error);
    EXPECT_GE(id, 0) << error;
    const std::vector<std::string> setups = server.SetupUrls();
    // Asserted because both entries are indexed next. The video is expected first, although the
    // audio leads the SDP.
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_NE(setups[0].find("/trackV0 "), std::string::npos) << setups[0];
    EXPECT_NE(setups[1].find("/trackA "), std::string::npos) << setups[1];
  }
  {
    // A DESCRIBE body of 2 GB is refused by its announced size, not downloaded.
    THostileRtspServer server("127.0.0.53", THostileRtspServer::TMode::HugeBody);
    SetCameraStreamLocation(static_cast<uint16_t>(server.Port()), "/s");
    EXPECT_EQ(backend.Login("127.0.0.53", "admin", "12345", error), -1);
    // 64 MiB is about 3 % of the announced body and leaves room for what the socket buffers
    // swallow before the client closes.
    EXPECT_LT(server.BytesSent(), 64ull << 20);
  }
  backend.Shutdown();
}

// A login already waiting on a silent camera, with a deadline far away, gives up as soon
// as its camera is stopped (the shutdown does that); a hang here is the fault.
TEST(RtspLogin, StoppingTheCameraEndsALoginInProgress) {
  TRtspTimings t;
  // Ten minutes, so the deadline cannot be what ends the login.
  t.connectTimeoutMs = 600000;
  TRtspCameraBackend backend(t);
  uint32_t error = 0;
  ASSERT_TRUE(backend.Startup(nullptr, error));
  TLoopbackServer server("127.0.0.54", TLoopbackServer::TMode::Silent);
  SetCameraStreamLocation(static_cast<uint16_t>(server.Port()), "/Streaming/Channels/101");

  std::stop_source camera;
  // Waits for the accepted connection, so the stop arrives during the login and not before it.
  std::thread stopper([&] {
    while (server.Accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    camera.request_stop();
  });
  int32_t id = 0;
  {
    TCameraStopScope scope(camera.get_token());
    id = backend.Login("127.0.0.54", "admin", "12345", error);
  }
  stopper.join();
  EXPECT_EQ(id, -1);
  EXPECT_EQ(error, DVR_ERR_CONNECT);
  // One connection means that the stopped login did not try again.
  EXPECT_EQ(server.Accepted(), 1);

  // Under a token already stopped nothing is tried at all; outside the scope the thread's
  // calls carry no stop again.
  {
    TCameraStopScope scope(camera.get_token());
    EXPECT_EQ(backend.Login("127.0.0.54", "admin", "12345", error), -1);
  }
  EXPECT_EQ(error, DVR_ERR_CONNECT);
  // A token without a stop source shows that leaving the scope removed the camera's token from
  // this thread.
  EXPECT_FALSE(CameraCallStopToken().stop_possible());
  backend.Shutdown();
}

TEST(RtspLogin, MalformedAddressesNeverReachTheUrl) {
  TRtspCameraBackend backend;
  uint32_t error = 0;
  ASSERT_TRUE(backend.Startup(nullptr, error));
  // Characters such as @, / and ? separate the parts of a URL, so a host containing them would
  // change where it points. The error is reset for each address, so each refusal must set the code
  // itself.
  for (const char* address : {"", "cam@127.0.0.1", "127.0.0.1/other", "127.0.0.1 -x", "a?b"}) {
    error = 0;
    EXPECT_EQ(backend.Login(address, "admin", "12345", error), -1) << address;
    EXPECT_EQ(error, DVR_ERR_PARAMETER) << address;
  }
}

TEST(RtspHandles, UnknownHandlesAreRefused) {
  TRtspCameraBackend backend;
  uint32_t error = 0;
  ASSERT_TRUE(backend.Startup(nullptr, error));
  // Nothing has logged in on this backend, so 5 was never handed out as a handle.
  EXPECT_EQ(backend.RealPlay(5, 1, 0, error), -1);
  EXPECT_EQ(error, DVR_ERR_INVALID_HANDLE);
  EXPECT_FALSE(backend.CapturePicture(5, "/tmp/x.bmp", error));
  EXPECT_EQ(error, DVR_ERR_INVALID_HANDLE);
  EXPECT_FALSE(backend.SaveRealData(5, "/tmp/x.mp4", error));
  EXPECT_EQ(error, DVR_ERR_INVALID_HANDLE);
  EXPECT_FALSE(backend.StopSaveRealData(5, error));
  EXPECT_FALSE(backend.StopRealPlay(5, error));
  EXPECT_FALSE(backend.Logout(5, error));
  EXPECT_EQ(error, DVR_ERR_INVALID_HANDLE);
}

}  // namespace
