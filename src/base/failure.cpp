/*
 * Turns the exception being handled into one line, given to the status log or, failing that, to
 * standard error.
 */
#include "base/failure.h"

#include <cstdio>
#include <exception>

namespace pvs::base {

std::string CurrentExceptionText() {
  try {
    // Throws the current exception again so that its type can be told apart here.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

void ReportOnStderr(std::string_view what, std::string_view detail) noexcept {
  // A string_view need not end in a zero byte, so the lengths are passed along.
  std::fprintf(stderr, "pellmar_video_server: %.*s%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
}

void LogCaught(const TStatusLine& statusLine, std::string_view what,
               const std::function<std::string(std::string)>& clean) noexcept {
  std::string line;
  try {
    std::string text = CurrentExceptionText();
    if (clean) text = clean(std::move(text));
    line = std::string(what) + ": " + text;
    if (statusLine) {
      statusLine(line);
      return;
    }
  } catch (...) {
    // The line could not be made: at least what failed.
    if (line.empty()) {
      ReportOnStderr(what, ": строка журнала не записана");
      return;
    }
  }
  // Reached without a status line, or when it threw after the text was complete.
  ReportOnStderr(line);
}

}  // namespace pvs::base
