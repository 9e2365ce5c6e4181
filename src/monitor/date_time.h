#pragma once
// Wall-clock time as the monitoring code sees it: a system_clock instant, broken down in
// local time where names or the day of the year need it.

#include <chrono>
#include <cstdint>
#include <ctime>

using TDateTime = std::chrono::system_clock::time_point;

struct TLocalTime {
  int Year = 0, Month = 0, Day = 0;  // Month 1..12, Day 1..31
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfYear = 0;  // 0..365
};

TLocalTime ToLocalTime(TDateTime t);
// The instant of a local date and time (the zone's rules decide DST).
TDateTime FromLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond = 0);

// Whole milliseconds from `since` to `now`, the fraction dropped; negative when the clock
// went back.
inline int64_t MillisecondsBetween(TDateTime since, TDateTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}
