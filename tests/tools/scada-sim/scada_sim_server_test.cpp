// The simulator's socket server in-process: protocol answers, close events, and clients
// that misbehave.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_server.h"
#include "sim_tags.h"

namespace {

// A blocking client that works line by line. One object is one connection, closed by Close() or at
// the latest by the destructor.
class TClient {
 public:
  explicit TClient(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy leaves out the last byte, so the path stays terminated; a
    // longer path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds without data make recv fail, so a silent server shows up as "<timeout>" in a
    // comparison instead of blocking the test. Sending has no such limit.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The result is stored, not asserted, because some tests open connections that the server may
    // turn away.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TClient() { Close(); }
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 lets the destructor run after an explicit Close() without closing a
    // descriptor number that may be in use again.
    fd_ = -1;
  }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL turns a connection closed by the server into a false result; without it SIGPIPE
    // would end the test program.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The next line without its newline; "<eof>" when the server closed the connection.
  std::string Line() {
    for (;;) {
      // Whatever follows the first newline stays in in_ for the next call. If "1 OK" and an event
      // arrive in one recv, two calls return them one after the other.
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return n == 0 ? "<eof>" : "<timeout>";
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Returns the next line received, whatever it is. An event still unread from before would be
  // taken for the answer, so tests read their events first.
  std::string Ask(const std::string& request) {
    Send(request + "\n");
    return Line();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Listen() finishes before the thread starts, so a test can connect at once: the kernel queues
  // the connection until Run() accepts it.
  void SetUp() override {
    char tmpl[] = "/tmp/scada-srv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sim.sock";
    TSimTagStore tags;
    std::string error;
    ASSERT_TRUE(tags.Parse("TEMP_1 20 0 100 10 60\nТемп -5.5\n", error)) << error;
    // The callback runs on the server's thread while the test reads the log from its own, hence
    // the lock here and in Log().
    server_ = std::make_unique<TSimServer>(std::move(tags), [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(line);
    });
    ASSERT_TRUE(server_->Listen(path_, error)) << error;
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { server_->Run(stop_); });
  }
  void TearDown() override {
    // When SetUp stopped early there is no thread to end, and joining one that never started would
    // throw.
    if (thread_.joinable()) {
      uint64_t one = 1;
      // An eventfd takes exactly an 8-byte integer; the write makes stop_ readable, which is the
      // signal for Run() to return.
      ASSERT_EQ(write(stop_, &one, sizeof one), 8);
      thread_.join();
    }
    close(stop_);
    // Checked after the join, when Run() has returned. The rmdir below also depends on it, as it
    // removes empty directories only.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "socket file left behind";
    rmdir(dir_.c_str());
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  std::string dir_, path_;
  std::unique_ptr<TSimServer> server_;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, AnswersRequestsInOrder) {
  // All requests share one connection and one tag store, so later answers build on earlier writes.
  // Tag identifiers are 2^32 + index + 1: 4294967297 is index 0, 4294967298 is index 1. Request 11
  // pairs a valid identifier with an unknown one, and request 12 still reads 1.5, not 3. LIST then
  // shows 7 from request 15 and 2 from request 9. Request 26 passes its length explicitly, since a
  // plain literal would end at the zero byte.
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"1 PING", "1 OK"},
      {"2 INFO temp_1", "2 OK 4294967297 0 20 0 100 10 60 TEMP_1"},
      {"3 INFO ТЕМП", "3 OK 4294967298 1 -5.5 0 100 0 100 Темп"},
      {"4 INFO nope", "4 ERR -4 unknown tag nope"},
      {"5 GET 1", "5 OK -5.5"},
      {"6 GET 2", "6 ERR -4 no tag with index 2"},
      {"7 GET -1", "7 ERR -4 no tag with index -1"},
      {"8 GET x", "8 ERR -5 usage: GET INDEX"},
      {"9 WRITE 4294967297 1.5 4294967298 2", "9 OK"},
      {"10 GET 0", "10 OK 1.5"},
      {"11 WRITE 4294967297 3 1 1", "11 ERR -4 no tag with id 1"},
      {"12 GET 0", "12 OK 1.5"},  // all or nothing
      {"13 WRITE 4294967297", "13 ERR -5 usage: WRITE TAGID VALUE [TAGID VALUE]..."},
      {"14 WRITE 4294967297 nan", "14 ERR -5 usage: WRITE TAGID VALUE [TAGID VALUE]..."},
      {"15 SET temp_1 7", "15 OK"},
      {"16 SET temp_1 7,5", "16 ERR -5 usage: SET NAME VALUE"},
      {"17 SET nope 1", "17 ERR -4 unknown tag nope"},
      {"18 LIST", "18 OK 2 TEMP_1 7 Темп 2"},
      {"19 LIST x", "19 ERR -5 usage: LIST"},
      {"20 FOO", "20 ERR -5 unknown request FOO"},
      {"21", "21 ERR -5 missing request"},
      {"x PING", "0 ERR -5 a request starts with its ID"},
      {"123456789012345678901 PING", "0 ERR -5 a request starts with its ID"},
      {"22 HELLO -1", "22 ERR -5 usage: HELLO PID"},
      {"23 CLOSE 4294967296", "23 ERR -5 usage: CLOSE WPARAM (0 to 4294967295)"},
      {"24 CLOSE 2", "24 OK 0"},
      {"25 INFO \xFF\xFE", "25 ERR -4 unknown tag \xFF\xFE"},
      {std::string("26 INFO TEMP_1\0X", 16), std::string("26 ERR -4 unknown tag TEMP_1\0X", 30)},
      {"27\tPING\r", "27 OK"},
      {"\n28 PING", "28 OK"},  // an empty line gets no answer
  };
  TClient c(path_);
  ASSERT_TRUE(c.Connected());
  for (const auto& k : cases) EXPECT_EQ(c.Ask(k.request), k.answer) << k.request;
}

TEST_F(ServerTest, CloseRequestGoesToEveryProgram) {
  // operatorCli never says HELLO, so it is not counted as a program: the first CLOSE reports 2,
  // for a and b.
  TClient a(path_), b(path_), operatorCli(path_);
  // Just the beginning is compared; what follows "1 OK " is left open here.
  EXPECT_EQ(a.Ask("1 HELLO 42").rfind("1 OK ", 0), 0u);
  EXPECT_EQ(b.Ask("1 HELLO 43").rfind("1 OK ", 0), 0u);
  EXPECT_EQ(operatorCli.Ask("1 CLOSE 2"), "1 OK 2");
  // Events start with "*" where an answer has its request number, which is how a client tells them
  // apart.
  EXPECT_EQ(a.Line(), "* CLOSE 2");
  EXPECT_EQ(b.Line(), "* CLOSE 2");
  b.Close();
  EXPECT_EQ(a.Ask("2 PING"), "2 OK");  // a's link goes on after the event
  // b has closed its connection, so the count falls from 2 to 1.
  EXPECT_EQ(operatorCli.Ask("2 CLOSE 3"), "2 OK 1");
  EXPECT_EQ(a.Line(), "* CLOSE 3");
}

TEST_F(ServerTest, MisbehavingClientsHarmOnlyThemselves) {
  // Connected before the trouble starts and asked again during and after it, to show that an
  // existing link survives.
  TClient good(path_);
  ASSERT_EQ(good.Ask("1 PING"), "1 OK");

  TClient longLine(path_);
  // No newline is sent: the server has to refuse once the limit is passed, not wait for the line
  // to end.
  longLine.Send(std::string(5000, 'A'));
  EXPECT_EQ(longLine.Line(), "0 ERR -5 request line longer than 4096 bytes");
  EXPECT_EQ(longLine.Line(), "<eof>");

  TClient longWithNewline(path_);
  // Three lines in one send. The first is answered, the second is too long and gets number 0
  // despite its own "2", and the third gets no answer because the connection ends there.
  longWithNewline.Send("1 PING\n2 INFO " + std::string(5000, 'B') + "\n3 PING\n");
  EXPECT_EQ(longWithNewline.Line(), "1 OK");
  EXPECT_EQ(longWithNewline.Line(), "0 ERR -5 request line longer than 4096 bytes");
  EXPECT_EQ(longWithNewline.Line(), "<eof>");

  {
    TClient halfLine(path_);
    halfLine.Send("2 WRITE 4294967297");  // gone before the rest of the line
  }

  // Sends a flood and never reads: the server must keep serving others meanwhile.
  TClient deaf(path_);
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += "1 LIST\n";
  // The flood is 140000 bytes and its sender never reads the answers, so send may block; on the
  // test's own thread that would stop the checks that follow.
  std::thread floodThread([&] { deaf.Send(flood); });
  EXPECT_EQ(good.Ask("2 GET 0"), "2 OK 20");

  std::vector<std::unique_ptr<TClient>> crowd;
  // Twenty connections more than the server's limit. TClient does not assert on connecting, so
  // refused ones do no harm here.
  for (size_t i = 0; i < TSimServer::kMaxClients + 20; ++i)
    crowd.push_back(std::make_unique<TClient>(path_));
  crowd.clear();
  EXPECT_EQ(good.Ask("3 PING"), "3 OK");
  deaf.Close();
  floodThread.join();
  // A new connection succeeds after the crowd has gone, so its places were given back; the value
  // 20 shows that none of the above changed the tag.
  TClient late(path_);
  EXPECT_EQ(late.Ask("1 GET 0"), "1 OK 20");
}

TEST_F(ServerTest, LogsProgramsWritesAndCloseRequests) {
  TClient c(path_);
  c.Ask("1 HELLO 42");
  c.Ask("2 WRITE 4294967298 1");
  c.Ask("3 SET TEMP_1 2.5");
  c.Ask("4 CLOSE 3");
  // CLOSE produces two lines for this client, the answer and the event, as it is a program itself.
  // Both are read before it disconnects.
  c.Line();  // its own close event
  c.Close();
  TClient other(path_);
  other.Ask("1 PING");  // the disconnect has been handled by now
  // WRITE is logged with the program's number, SET without one, even on the same connection. The
  // second client adds nothing to the log, since it never says HELLO.
  std::vector<std::string> expected = {"program 1 (pid 42) connected",
                                       "Темп = 1 (written by program 1)", "TEMP_1 = 2.5",
                                       "close request 3 sent to 1 program(s)",
                                       "program 1 (pid 42) disconnected"};
  EXPECT_EQ(Log(), expected);
}

// A refused Listen() must leave what it found in place: the plain file has to exist afterwards.
TEST(ServerListenTest, RefusesPathsItMustNotTake) {
  char tmpl[] = "/tmp/scada-srv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, file = dir + "/plain.txt", sock = dir + "/live.sock";
  { FILE* f = fopen(file.c_str(), "w"); fputs("keep me", f); fclose(f); }
  // Listening is enough to count as a live simulator; Run() is never called.
  TSimServer live(TSimTagStore(), nullptr);
  std::string error;
  ASSERT_TRUE(live.Listen(sock, error)) << error;
  // The long path is 125 bytes. Linux gives sun_path 108 bytes, which leaves 107 beside the
  // terminating zero.
  struct Case {
    std::string path, error;
  } cases[] = {
      {file, file + " exists and is not a socket"},
      {sock, "another simulator is already listening on " + sock},
      {"/tmp/" + std::string(120, 'x'), "socket path must be 1 to 107 bytes long"},
      {"", "socket path must be 1 to 107 bytes long"},
  };
  for (const auto& c : cases) {
    TSimServer s(TSimTagStore(), nullptr);
    EXPECT_FALSE(s.Listen(c.path, error)) << c.path;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_EQ(access(file.c_str(), F_OK), 0) << "a plain file was removed";
  // Both files have to go before rmdir, which fails on a directory that is not empty.
  unlink(file.c_str());
  unlink(sock.c_str());
  rmdir(tmpl);
}

}  // namespace
