/*
 * Fills localCalendar from the thread-safe localtime_r, and falls back to the UTC calendar when
 * the conversion fails.
 */
#include "os/calendar.h"

#include <ctime>

#include "os/internal.h"

namespace tarrow::os {

Calendar localCalendar(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return utcCalendar(secs);
  return internal::calendarOf(tm, secs);
}

}  // namespace tarrow::os
