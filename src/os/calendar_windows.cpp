/*
 * Fills localCalendar from _localtime64_s, which signals failure by a nonzero result; the UTC
 * calendar is then used.
 */
#include "os/calendar.h"

#include <ctime>

#include "os/internal.h"

namespace tarrow::os {

Calendar localCalendar(int64_t secs) {
  const __time64_t t = static_cast<__time64_t>(secs);
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return utcCalendar(secs);
  return internal::calendarOf(tm, secs);
}

}  // namespace tarrow::os
