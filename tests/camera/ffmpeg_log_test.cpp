// FFmpeg's log lines: one camera's same text at most once a minute with the count of the
// lines held back, other cameras and other texts untouched, and never a credential.
#include "camera/ffmpeg_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// FFmpeg's levels (libavutil/log.h), which the layer keeps out of its interface.
constexpr int AV_LOG_ERROR = 16;
constexpr int AV_LOG_WARNING = 24;

TEST(RateLimitedLog, SameTextOncePerMinutePerCameraWithTheRepeatCount) {
  int64_t now = 1000;
  std::vector<std::string> lines;
  TRateLimitedLog log([&](const std::string& l) { lines.push_back(l); }, [&] { return now; });

  const std::string refused = "Connection to tcp://127.0.0.5:554?timeout=5000000 failed: "
                              "Connection refused";
  // A camera that answers ping but not RTSP: one attempt a second for three minutes.
  for (int s = 0; s < 180; ++s, now += 1000) log.Add("127.0.0.5", refused);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "camera 127.0.0.5: " + refused);
  EXPECT_EQ(lines[1], "camera 127.0.0.5: " + refused + " (and 59 more times since it was last shown)");
  EXPECT_EQ(lines[2], lines[1]);

  lines.clear();
  ASSERT_EQ(now, 181000);  // a minute after the last line shown
  log.Add("127.0.0.6", refused);  // another camera: its own minute
  log.Add("127.0.0.5", "method DESCRIBE failed: 404 Not Found");  // another text
  log.Add("127.0.0.5", refused);
  now += 59999;
  log.Add("127.0.0.5", refused);  // within the minute: held back
  now += 1;
  log.Add("127.0.0.5", refused);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "camera 127.0.0.6: " + refused);
  EXPECT_EQ(lines[1], "camera 127.0.0.5: method DESCRIBE failed: 404 Not Found");
  EXPECT_EQ(lines[2], "camera 127.0.0.5: " + refused + " (and 59 more times since it was last shown)");
  EXPECT_EQ(lines[3], "camera 127.0.0.5: " + refused + " (and 1 more time since it was last shown)");
}

void Log(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogFfmpegLine(level, fmt, args);
  va_end(args);
}

// The program's logger as FFmpeg's callback feeds it: standard error, the thread's camera,
// no credential, no repeat within the minute, nothing below the error level.
TEST(RateLimitedLog, FfmpegLinesOnStandardErrorWithoutCredentials) {
  char path[] = "/tmp/pvs_ffmpeg_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  {
    const TFfmpegLogCamera camera("rtsp://admin:Secret-pw@127.0.0.9:554/Streaming/Channels/101");
    for (int i = 0; i < 5; ++i)
      Log(AV_LOG_ERROR, "Could not open rtsp://admin:Secret-pw@127.0.0.9:554/x: %s\n", "refused");
    Log(AV_LOG_WARNING, "a warning\n");
  }
  Log(AV_LOG_ERROR, "outside any camera\n");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  close(fd);
  unlink(path);
  EXPECT_EQ(out,
            "camera 127.0.0.9: Could not open rtsp://127.0.0.9:554/x: refused\n"
            "camera (unknown): outside any camera\n");
}

}  // namespace
