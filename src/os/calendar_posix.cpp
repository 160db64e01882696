#include "os/calendar.h"

#include <ctime>

namespace tarrow::os {

Calendar localCalendar(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return utcCalendar(secs);
  Calendar c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  c.utcOffset = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace tarrow::os
