// --test-connection ADDRESS USER: the camera connection test of the camera settings dialog,
// from the command line. The password is read from standard input (never from the command
// line, where other users could see it). Standard output gets the dialog's log lines; the
// picture check goes to standard error. With a second stream configured ([camera]
// snapshot_path) it is tried as well. Exit code 0 when the live view runs and delivered a
// picture (and so did the second stream, if configured), 3 otherwise (1 stays the code of a
// missing SCADA runtime).

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "command_registry.h"
#include "run_report.h"
#include "external/camera_sdk/camera_backend.h"
#include "external/camera_sdk/connection_test.h"
#include "external/camera_sdk/hcnetsdk.h"
#include "settings/app_paths.h"
#include "settings/ini_file.h"

namespace {

std::string ReadPassword() {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
  }
  std::string password;
  std::getline(std::cin, password);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
    password.pop_back();
  return password;
}

void ApplyStreamSettings(const TAppPaths& paths) {
  for (const std::string& warning : LoadCameraStreamSettings(TIniFile(paths.IniFile())))
    ReportLine(warning);
}

// Captures one picture into a private temporary folder and reports its size, the line
// beginning with `what`.
bool CheckPicture(int32_t realPlayHandle, const char* what) {
  char folder[] = "/tmp/pvs_test_connection_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::fprintf(stderr, "%s: cannot create a temporary folder\n", what);
    return false;
  }
  const std::string file = std::string(folder) + "/picture.bmp";
  // The live view opens before the camera's first key frame, which may be a whole key-frame
  // interval away: a camera whose pictures have not begun is given as long as a connection
  // waits for them.
  const auto firstPictureDue = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ok = false;
  for (;;) {
    TNetDvrStreamState before{};
    const bool begun =
        !NET_DVR_GetRealPlayStreamState(realPlayHandle, &before) || before.Pictures > 0;
    ok = NET_DVR_CapturePicture(realPlayHandle, file.c_str()) != 0;
    if (ok || begun || NET_DVR_GetLastError() != DVR_ERR_NO_PICTURE ||
        std::chrono::steady_clock::now() >= firstPictureDue)
      break;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: NET_DVR_CapturePicture failed, code %u\n", what,
                 NET_DVR_GetLastError());
    // Why no picture came, when the stream itself is down ("нет ключевого кадра за 30 с").
    TNetDvrStreamState state{};
    if (NET_DVR_GetRealPlayStreamState(realPlayHandle, &state) && state.StreamUp == 0) {
      state.Reason[sizeof state.Reason - 1] = '\0';
      std::fprintf(stderr, "picture: the stream is down: %s\n", state.Reason);
    }
  } else {
    unsigned char header[54] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(header), sizeof header);
    auto le32 = [&](int at) {
      return static_cast<int32_t>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                                  static_cast<uint32_t>(header[at + 3]) << 24);
    };
    ok = in.gcount() == sizeof header && header[0] == 'B' && header[1] == 'M';
    if (ok)
      std::fprintf(stderr, "%s: %dx%d, %d bits\n", what, le32(18), le32(22), header[28]);
    else
      std::fprintf(stderr, "%s: the captured file is not a bitmap\n", what);
  }
  std::remove(file.c_str());
  rmdir(folder);
  return ok;
}

int RunTestConnection(const TCommandContext& ctx) {
  const std::string& address = ctx.args.at(0);
  const std::string& user = ctx.args.at(1);
  const TAppPaths paths(ctx.dir.empty() ? TAppPaths::FolderOf(ctx.executablePath) : ctx.dir);
  ApplyStreamSettings(paths);
  const std::string password = ReadPassword();

  const TTestLogLine log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  TConnectionTestSession session = RunConnectionTest(address, user, password, 0, log);
  const bool live = session.RealPlayHandle >= 0;
  const bool picture = live && CheckPicture(session.RealPlayHandle, "picture");
  bool second = true;  // nothing to try without a second stream
  if (live && !CameraSnapshotPath().empty()) {
    const int32_t handle = TestSecondStream(session, log);
    second = handle >= 0 && CheckPicture(handle, "second stream picture");
    if (handle >= 0) NET_DVR_StopRealPlay(handle);
  }
  EndConnectionTest(session);
  if (live && picture && second) return kExitOk;
  ReportLine(std::string("the camera test failed: ") + (!live ? "no live view (see the lines above)"
                                                        : !picture
                                                            ? "the live view gave no picture"
                                                            : "the second stream gave no picture"));
  return kExitCameraTestFailed;
}

TRegisterCommand reg({"--test-connection", "--test-connection ADDRESS USER",
                      "try a camera: log in, live view, one picture (password on stdin)", 2,
                      &RunTestConnection, 40});

}  // namespace
