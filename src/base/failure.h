#pragma once
// What a catch-all handler logs, so that no failure is swallowed without a line naming it.
// Any thread.

#include <functional>
#include <string>
#include <string_view>

namespace pvs::base {

using TStatusLine = std::function<void(const std::string& line)>;

// The text of the exception being handled: what() of a std::exception, otherwise
// "неизвестная ошибка". Call only inside a catch block.
std::string CurrentExceptionText();

// "pellmar_video_server: <what><detail>" on standard error, for a failure where no status
// log is at hand or writing to it failed too. Allocates nothing, never throws.
void ReportOnStderr(std::string_view what, std::string_view detail = {}) noexcept;

// Logs "<what>: <CurrentExceptionText()>" as a status line, or on standard error when there is
// no status line or it fails. clean, if given, filters the exception's text first (a
// camera's URL or password). Call only inside a catch block; never throws.
void LogCaught(const TStatusLine& statusLine, std::string_view what,
               const std::function<std::string(std::string)>& clean = {}) noexcept;

}  // namespace pvs::base
