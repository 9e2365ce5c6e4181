/*
 * Converts between system_clock instants and calendar fields through localtime_r and mktime, so
 * both directions follow the time zone of the process.
 */
#include "monitor/date_time.h"

TLocalTime ToLocalTime(TDateTime t) {
  using namespace std::chrono;
  // Rounding down keeps Millisecond within 0..999 before 1970 too: 250 ms before the epoch becomes
  // second -1 plus 750 ms.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  TLocalTime lt;
  lt.Year = tm.tm_year + 1900;
  lt.Month = tm.tm_mon + 1;
  lt.Day = tm.tm_mday;
  lt.Hour = tm.tm_hour;
  lt.Minute = tm.tm_min;
  lt.Second = tm.tm_sec;
  lt.Millisecond = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  lt.DayOfYear = tm.tm_yday;
  return lt;
}

TDateTime FromLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(millisecond);
}
