// pellmar_video_server --test-connection against fake-camera: the dialog's lines on standard
// output, the exit code, and the password nowhere in the output.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "fake_camera_process.h"

namespace fs = std::filesystem;

namespace {

// Runs the server program as a child process in its connection test mode against fake cameras on
// loopback addresses, then checks its exit code and output. Each test starts its cameras, writes
// their port into an ini file in a temporary directory and passes that directory on the command
// line. RunProgram feeds the password through standard input and collects both output streams
// until they close. An exit code of -1 means that the program did not start or did not exit
// normally.
struct TRunResult {
  int exitCode = -1;
  std::string out, err;
};

TRunResult RunProgram(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  TRunResult r;
  // Close-on-exec leaves the child only the copies made on descriptors 0 to 2. If it inherited the
  // write end of its own input, it would never see the end of that input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  std::vector<std::string> all = {SERVER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends: an output pipe reports its end only when no write end is
  // left open, and the loop below waits for that.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) return r;
  (void)!write(in[1], input.data(), input.size());
  // Closing the pipe marks the end of input. The input is one short line that fits in the pipe's
  // buffer, so writing it before reading any output cannot block.
  close(in[1]);
  // Both outputs are watched together; reading one to its end first could leave the child stuck on
  // the other once that pipe is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // The minute is counted afresh at each poll, so it limits silence and not the whole run.
  while (open > 0 && poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so index 0 stays the output and index 1 the errors
        // after one of them closes.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(TestConnectionCommand, PrintsTheDialogLinesAndKeepsThePasswordSecret) {
  TFakeCameraProcess camera;
  const std::string password = "S3cr3t-pass";
  ASSERT_TRUE(camera.Start("127.0.0.46", 0, {"--password", password}));
  // One key frame every 20 s, on the same port of another address, joined a second after one.
  TFakeCameraProcess slow;
  // The ini file holds a single port for every case, so the later cameras take the first one's
  // port and differ only by address.
  ASSERT_TRUE(slow.Start("127.0.0.48", camera.Port(),
                         {"--password", password, "--fps", "5", "--gop", "100", "--join-mid-gop"}));
  // One that refuses RTP over TCP: the default auto mode takes UDP and says so.
  TFakeCameraProcess udpOnly;
  ASSERT_TRUE(udpOnly.Start("127.0.0.47", camera.Port(),
                            {"--password", password, "--transport", "udp-only"}));
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("pvs_testconn_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pellmar_video_server.ini")
      << "[camera]\r\nrtsp_port=" << camera.Port() << "\r\n";

  struct Case {
    const char* what;
    const char* address;
    std::string input;
    int exitCode;
    std::string out;
  };
  // The address tried stands in the output, without the user and password.
  const auto urlOf = [&](const std::string& address) {
    return "Адрес видеопотока: rtsp://" + address + ":" + std::to_string(camera.Port()) +
           "/Streaming/Channels/101.\n";
  };
  const std::string url = urlOf("127.0.0.46");
  // Each expected text is compared with the start of the output only, because the wrong password
  // case goes on with words from the camera.
  const Case cases[] = {
      {"works", "127.0.0.46", password + "\n", 0,
       "Библиотека HickVision инициализирована.\n" + url +
           "NET_DVR_Login OK.\nNET_DVR_RealPlay OK.\nТранспорт видеопотока: RTP через TCP.\n"},
      {"key frame every 20 s", "127.0.0.48", password + "\n", 0,
       "Библиотека HickVision инициализирована.\n" + urlOf("127.0.0.48") +
           "NET_DVR_Login OK.\nNET_DVR_RealPlay OK.\nТранспорт видеопотока: RTP через TCP.\n"},
      {"RTP over UDP only", "127.0.0.47", password + "\n", 0,
       "Библиотека HickVision инициализирована.\n" + urlOf("127.0.0.47") +
           "NET_DVR_Login OK.\nNET_DVR_RealPlay OK.\nТранспорт видеопотока: RTP через UDP.\n"},
      // 3, not 1: 1 is the code of a missing SCADA runtime.
      {"wrong password", "127.0.0.46", "nope\n", 3,
       "Библиотека HickVision инициализирована.\n" + url +
           "NET_DVR_Login failure.\nПричина: неверное имя пользователя или пароль"},
      {"empty address", " ", password + "\n", 3,
       "Invalid IP address.\nБиблиотека HickVision инициализирована.\nNET_DVR_Login failure.\n"
       "Причина: неверный параметр (код 17).\n"},
  };
  for (const Case& c : cases) {
    // The password goes in through standard input and is not among the arguments.
    TRunResult r = RunProgram({"--dir", dir.string(), "--test-connection", c.address, "admin"},
                              c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
    // The camera's own words for a refusal follow the class of the reason.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.what;
    EXPECT_EQ(r.out.back(), '\n') << c.what;
    if (c.exitCode == 0) {
      // The picture's size is looked for on standard error, apart from the dialog's lines on
      // standard output.
      EXPECT_NE(r.err.find("picture: 704x576, 24 bits"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find(password), std::string::npos) << c.what;
    EXPECT_EQ(r.err.find(password), std::string::npos) << c.what;
  }
  fs::remove_all(dir);
}

// A configured second stream is tried as well: its picture's size, or why it failed.
TEST(TestConnectionCommand, TriesTheSecondStream) {
  TFakeCameraProcess camera;
  ASSERT_TRUE(camera.Start("127.0.0.49", 0, {"--sub-size", "320x176"}));
  fs::path dir = fs::temp_directory_path() / ("pvs_testconn2_" + std::to_string(getpid()));
  struct Case {
    const char* path;
    int exitCode;
    const char* out;
    const char* err;
  };
  // The first stream works in both cases. A failing second stream alone is enough to turn the exit
  // code from 0 into 3.
  const Case cases[] = {
      {"/Streaming/Channels/102", 0,
       "Второй поток (/Streaming/Channels/102): NET_DVR_RealPlay OK.\n",
       "second stream picture: 320x176, 24 bits"},
      {"/Streaming/Channels/103", 3,
       "Второй поток (/Streaming/Channels/103): NET_DVR_RealPlay failure. Code = 404\n",
       "the camera test failed: the second stream gave no picture"},
  };
  for (const Case& c : cases) {
    // The directory is made anew for each case and removed at its end, so no settings carry over
    // from one path to the next.
    fs::create_directories(dir);
    std::ofstream(dir / "pellmar_video_server.ini")
        << "[camera]\r\nrtsp_port=" << camera.Port() << "\r\nsnapshot_path=" << c.path << "\r\n";
    TRunResult r =
        RunProgram({"--dir", dir.string(), "--test-connection", "127.0.0.49", "admin"}, "12345\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.path << "\n" << r.err;
    // Searched for anywhere in the output, since the first stream's lines are printed as well.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.path << "\n" << r.out;
    EXPECT_NE(r.err.find("picture: 704x576, 24 bits"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.path << "\n" << r.err;
    fs::remove_all(dir);
  }
}

}  // namespace
