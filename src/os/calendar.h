// Calendar time: a moment (whole seconds since 1970 UTC) as a date and a time of day in
// UTC or in the machine's local time zone, and back from a UTC calendar.
//
// Thread-safety: safe from any thread (no shared buffers).
#pragma once

#include <cstdint>

namespace tarrow::os {

struct Calendar {
  int year = 1970;  // four digits
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;       // 0 is Sunday
  int utcOffset = 0;     // seconds east of UTC (0 for UTC)
};

Calendar utcCalendar(int64_t secs);
Calendar localCalendar(int64_t secs);

// The moment of a UTC calendar, fields out of range carried over ("month 13" is January
// of the next year, 29 February of a common year is 1 March). weekday and utcOffset
// are not read.
int64_t fromUtcCalendar(const Calendar& c);

}  // namespace tarrow::os
