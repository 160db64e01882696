#include "os/calendar.h"

#include <ctime>

#include "os/internal.h"

namespace tarrow::os {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms), so UTC needs nothing from the system and covers every 64-bit second.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, Calendar& c) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

namespace internal {

Calendar calendarOf(const struct tm& tm, int64_t secs) {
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

}  // namespace internal

Calendar utcCalendar(int64_t secs) {
  Calendar c;
  const int64_t days = floorDiv(secs, 86400);
  const int64_t rest = secs - days * 86400;
  civilFromDays(days, c);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.utcOffset = 0;
  return c;
}

int64_t fromUtcCalendar(const Calendar& c) {
  // Months out of range carry into the year first; days, hours and the rest add up.
  const int64_t m0 = static_cast<int64_t>(c.month) - 1;
  const int64_t y = c.year + floorDiv(m0, 12);
  const int64_t m = m0 - floorDiv(m0, 12) * 12 + 1;
  const int64_t days = daysFromCivil(y, m, 1) + (static_cast<int64_t>(c.day) - 1);
  return days * 86400 + static_cast<int64_t>(c.hour) * 3600 + static_cast<int64_t>(c.minute) * 60 + c.second;
}

}  // namespace tarrow::os
