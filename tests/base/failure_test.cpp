/*
 * Checks what text a caught exception yields and where LogCaught writes it. Each case throws and
 * calls the tested function inside catch (...), because the exception is not passed as an argument
 * and is current only there. The LogCaught cases compare both the collected lines and the captured
 * standard error, so a line that goes to both places, or to neither, fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.h"

namespace {

using pvs::base::LogCaught;
using pvs::base::TStatusLine;

TEST(CurrentExceptionText, NamesWhatWasThrownOrSaysItIsUnknown) {
  const struct {
    const char* what;
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("диск полон"); }, "диск полон"},
      {"derived from std::exception", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"not an exception class", [] { throw 42; }, "неизвестная ошибка"},
  };
  for (const auto& c : cases) {
    try {
      c.thrower();
      ADD_FAILURE() << c.what << ": nothing thrown";
    } catch (...) {
      EXPECT_EQ(pvs::base::CurrentExceptionText(), c.text) << c.what;
    }
  }
}

// Where the line goes: the status line, else standard error, also when the status line
// itself throws; the filter sees the exception's text only.
TEST(LogCaught, EveryCaughtFailureLeavesOneLineNamingIt) {
  std::vector<std::string> lines;
  const TStatusLine log = [&](const std::string& line) { lines.push_back(line); };
  // The second exception must not replace the first: the expected line still names the rtsp
  // failure.
  const TStatusLine broken = [](const std::string&) { throw std::bad_alloc(); };
  // Works only on a text that contains "pw"; otherwise find gives npos and replace throws.
  const auto mask = [](std::string text) { return text.replace(text.find("pw"), 2, "***"); };
  const struct {
    const char* what;
    TStatusLine statusLine;
    std::function<std::string(std::string)> clean;
    std::string logged;
    std::string onStderr;
  } cases[] = {
      {"status line", log, {}, "Камера: снимок не сделан: rtsp://u:pw@h", ""},
      {"filtered", log, mask, "Камера: снимок не сделан: rtsp://u:***@h", ""},
      {"no status line",
       {},
       mask,
       "",
       "pellmar_video_server: Камера: снимок не сделан: rtsp://u:***@h\n"},
      {"status line fails", broken, mask, "",
       "pellmar_video_server: Камера: снимок не сделан: rtsp://u:***@h\n"},
  };
  for (const auto& c : cases) {
    // The log function adds to this one vector in each case that uses it, so it is emptied first.
    lines.clear();
    testing::internal::CaptureStderr();
    try {
      throw std::runtime_error("rtsp://u:pw@h");
    } catch (...) {
      LogCaught(c.statusLine, "Камера: снимок не сделан", c.clean);
    }
    // Reading the captured text also ends the capture, so it is done once per case, before the
    // next one starts.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.onStderr) << c.what;
    EXPECT_EQ(lines,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << c.what;
  }
}

}  // namespace
