#include "os/calendar.h"

#include <ctime>

namespace tarrow::os {

Calendar localCalendar(int64_t secs) {
  const __time64_t t = static_cast<__time64_t>(secs);
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return utcCalendar(secs);
  Calendar c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  // The offset in force at that moment, daylight saving included.
  c.utcOffset = static_cast<int>(fromUtcCalendar(c) - secs);
  return c;
}

}  // namespace tarrow::os
