#include "util/timefmt.h"

#include <gtest/gtest.h>

#include "support/portable.h"

namespace tarrow {
namespace {

using namespace std::chrono;

Time at(int y, int mo, int d, nanoseconds extra = {}) {
  return Time{sys_days{year{y} / mo / d}} + extra;
}

constexpr auto kClock = 2h + 47min + 31s;  // 02:47:31

TEST(RFC3339, FormatAndRoundTrip) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {at(2026, 12, 15, kClock), "2026-12-15T02:47:31Z"},
      {at(2026, 12, 15, kClock + 1ns), "2026-12-15T02:47:31.000000001Z"},
      {at(2026, 12, 15, kClock + 500ms), "2026-12-15T02:47:31.5Z"},
      {at(2026, 12, 15, kClock + 120ms), "2026-12-15T02:47:31.12Z"},
      {at(2026, 12, 15, kClock + 123456789ns), "2026-12-15T02:47:31.123456789Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {at(2024, 2, 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
      {at(2000, 3, 1), "2000-03-01T00:00:00Z"},
      {Time::min(), "1677-09-21T00:12:43.145224192Z"},
      {Time::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.want);
    Result<Time> back = parseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(RFC3339, ParseOffsetsAndFractions) {
  struct Case {
    std::string in;
    Time want;
  };
  const Case cases[] = {
      {"2026-12-15T03:47:31+01:00", at(2026, 12, 15, kClock)},
      {"2026-12-14T21:17:31.25-05:30", at(2026, 12, 15, kClock + 250ms)},
      {"2026-12-15T02:47:31-00:00", at(2026, 12, 15, kClock)},
      {"2026-12-15T02:47:31.000Z", at(2026, 12, 15, kClock)},
      {"2026-12-15T02:47:31.1Z", at(2026, 12, 15, kClock + 100ms)},
      {"2026-12-15t02:47:31z", at(2026, 12, 15, kClock)},
      {"2027-01-01T01:00:00+23:59", at(2026, 12, 31, 1h + 1min)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
  };
  for (const Case& c : cases) {
    Result<Time> r = parseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in << " read as " << formatRFC3339(*r);
  }
}

TEST(RFC3339, ZonedTimesKeepTheirOffset) {
  const struct {
    std::string in, out;
    int32_t offset;
  } cases[] = {
      {"2026-07-01T11:30:00+02:00", "2026-07-01T11:30:00+02:00", 7200},
      {"2026-07-01T04:00:00.250-05:30", "2026-07-01T04:00:00.25-05:30", -19800},
      {"2026-07-01T09:30:00Z", "2026-07-01T09:30:00Z", 0},
      {"2026-07-01T09:30:00-00:00", "2026-07-01T09:30:00Z", 0},
      {"2026-12-31T23:30:00-01:00", "2026-12-31T23:30:00-01:00", -3600},  // the next year in UTC
  };
  for (const auto& c : cases) {
    Result<ZonedTime> z = parseRFC3339Zoned(c.in);
    ASSERT_TRUE(z.ok()) << c.in;
    EXPECT_EQ(z->offset, c.offset) << c.in;
    EXPECT_EQ(z->at, parseRFC3339(c.in).value()) << c.in;
    EXPECT_EQ(formatRFC3339(*z), c.out);
  }
}

TEST(RFC3339, RejectsBadText) {
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15T02:47Z",
      "2026-12-15 02:47:31Z",
      "2026-12-15T02:47:31",
      "2026-12-15T02:47:31Z ",
      " 2026-12-15T02:47:31Z",
      "26-12-15T02:47:31Z",
      "2026-2-15T02:47:31Z",
      "2026-12-15T02:47:31.Z",
      "2026-12-15T02:47:31.1234567890Z",
      "2026-12-15T02:47:31,5Z",
      "2026-12-15T02:47:31+0100",
      "2026-12-15T02:47:31+01",
      "2026-12-15T02:47:31+24:00",
      "2026-12-15T02:47:31+01:60",
      "2026-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "+2026-12-15T02:47:31Z",
  };
  for (const char* in : bad) {
    Result<Time> r = parseRFC3339(in);
    EXPECT_FALSE(r.ok()) << in << " read as " << (r.ok() ? formatRFC3339(*r) : "");
  }
  // Valid text, but outside the years a Time can hold.
  for (const char* in : {"9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z",
                         "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z"}) {
    Result<Time> r = parseRFC3339(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << in;
  }
}

TEST(HTTPDate, ThreeFormsAndRoundTrip) {
  Time want = at(1994, 11, 6, 8h + 49min + 37s);
  EXPECT_EQ(formatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPDate(at(2026, 12, 15, kClock + 999ms)), "Tue, 15 Dec 2026 02:47:31 GMT");
  EXPECT_EQ(formatHTTPDate(Time{} - 1ns), "Wed, 31 Dec 1969 23:59:59 GMT");

  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "Sun Nov 6 08:49:37 1994",
                         "sun, 06 NOV 1994 08:49:37 gmt"}) {
    std::optional<Time> t = parseHTTPDate(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(*t, want) << in;
  }
  EXPECT_EQ(parseHTTPDate("Thu, 29 Feb 2024 12:00:00 GMT"), at(2024, 2, 29, 12h));
  EXPECT_EQ(parseHTTPDate("Sat, 06-Nov-30 00:00:00 GMT"), std::nullopt);  // short day name
  EXPECT_EQ(parseHTTPDate("Wednesday, 06-Nov-30 00:00:00 GMT"), at(2030, 11, 6));
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), Time{});
  EXPECT_EQ(parseHTTPDate("Thu Dec 31 23:59:59 2026"), at(2026, 12, 31, 23h + 59min + 59s));

  for (Time t : {at(2026, 12, 15, kClock), at(1970, 1, 1), at(2024, 2, 29, 23h), at(1800, 3, 1)})
    EXPECT_EQ(parseHTTPDate(formatHTTPDate(t)), t) << formatHTTPDate(t);
}

TEST(HTTPDate, RejectsBadText) {
  for (const char* in : {
           "", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 29 Feb 2026 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nox 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "Sun Nov  6 08:49:37 94",
           "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    EXPECT_EQ(parseHTTPDate(in), std::nullopt) << in;
  }
}

TEST(LocalLogStamp, UsesLocalZone) {
  auto instant = system_clock::time_point{sys_days{year{2026} / 12 / 31}.time_since_epoch()} +
                 21h + 47min + 31s + 900ms;
  testing::ScopedTimeZone tz("UTC0");
  EXPECT_EQ(formatLocalLogStamp(instant), "2026/12/31 21:47:31");
  tz.set("IST-5:30");  // five and a half hours east: into the next year
  EXPECT_EQ(formatLocalLogStamp(instant), "2027/01/01 03:17:31");
}

TEST(Now, IsCurrentUTC) {
  auto before = system_clock::now();
  Time t = now();
  EXPECT_GE(t, time_point_cast<nanoseconds>(before));
  EXPECT_LE(t, time_point_cast<nanoseconds>(system_clock::now()));
}

}  // namespace
}  // namespace tarrow
