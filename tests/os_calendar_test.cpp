/*
 * Checks that utcCalendar and fromUtcCalendar are inverses for chosen instants, including negative
 * seconds, a leap day, values past 32 bits and year 1. It also checks that out-of-range fields
 * roll over into the next month or year, and that a local calendar's fields read as UTC differ
 * from the instant by exactly utcOffset.
 */
#include "os/calendar.h"

#include <gtest/gtest.h>

namespace tarrow::os {
namespace {

TEST(CalendarTest, UtcBothWays) {
  struct Case {
    int64_t secs;
    int y, mo, d, h, mi, s, wd;
  };
  // Weekday counts from Sunday as 0: 1 January 1970 was a Thursday, so 4. 4102444799 is above
  // 2147483647, so a 32-bit time_t would overflow. -62135596800 is 1 January of year 1.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {-1, 1969, 12, 31, 23, 59, 59, 3},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {4102444799, 2099, 12, 31, 23, 59, 59, 4},  // past 2038
      {-62135596800, 1, 1, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Calendar cal = utcCalendar(c.secs);
    EXPECT_EQ(cal.year, c.y) << c.secs;
    EXPECT_EQ(cal.month, c.mo) << c.secs;
    EXPECT_EQ(cal.day, c.d) << c.secs;
    EXPECT_EQ(cal.hour, c.h) << c.secs;
    EXPECT_EQ(cal.minute, c.mi) << c.secs;
    EXPECT_EQ(cal.second, c.s) << c.secs;
    EXPECT_EQ(cal.weekday, c.wd) << c.secs;
    EXPECT_EQ(fromUtcCalendar(cal), c.secs);
  }
  // Out-of-range fields carry over: 29 February of a common year is 1 March, month 13
  // is January of the next year.
  EXPECT_EQ(fromUtcCalendar({.year = 2023, .month = 2, .day = 29}), fromUtcCalendar({.year = 2023, .month = 3, .day = 1}));
  EXPECT_EQ(fromUtcCalendar({.year = 2023, .month = 13, .day = 1}), fromUtcCalendar({.year = 2024, .month = 1, .day = 1}));
}

TEST(CalendarTest, LocalIsUtcShiftedByItsOffset) {
  // These checks hold in any time zone, because they relate the local fields only to the offset
  // reported with them.
  for (int64_t secs : {int64_t(0), int64_t(1700000000), int64_t(1720000000)}) {
    Calendar local = localCalendar(secs);
    // Real zones lie between UTC-12 and UTC+14.
    EXPECT_LE(local.utcOffset, 14 * 3600);
    EXPECT_GE(local.utcOffset, -12 * 3600);
    // Reading local fields as UTC moves the instant by the offset. With an offset of +3600, secs 0
    // comes back as 3600.
    EXPECT_EQ(fromUtcCalendar(local), secs + local.utcOffset) << secs;
  }
}

}  // namespace
}  // namespace tarrow::os
