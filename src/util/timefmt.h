// Time values and their text forms. Every time the server records is a UTC instant
// with nanosecond precision (`Time`); JSON carries it as RFC 3339 text, HTTP headers
// as an HTTP date, and the process log stamps its lines with the local date and time.
//
// `Time` covers the years 1677 to 2262 (signed 64-bit nanoseconds since 1970); text
// naming an instant outside that range does not parse.
//
// Thread-safety: every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC instant.
Time now();

// "2026-12-15T02:47:31Z", "2026-12-15T02:47:31.5Z", "...31.000000001Z": UTC, the
// fraction only when it is not zero, trailing zeros dropped.
std::string formatRFC3339(Time t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with zero to nine
// fraction digits and returns the UTC instant. "t" and "z" are read as "T" and "Z".
Result<Time> parseRFC3339(std::string_view text);

// A time together with the UTC offset its text was written with: what a record keeps
// when it must give a time back in the zone it came in (an audit event read from a
// hand-edited or restored log). Times the server takes itself have offset 0.
struct ZonedTime {
  Time at{};           // the instant
  int32_t offset = 0;  // seconds east of UTC of the clock reading; 0 is written "Z"

  ZonedTime() = default;
  ZonedTime(Time t, int32_t off = 0) : at(t), offset(off) {}  // NOLINT: a UTC time is a zoned one
  bool operator==(const ZonedTime&) const = default;
};

// The clock reading in the time's own zone: "2026-07-01T11:30:00+02:00", or with "Z"
// for offset 0; the fraction as formatRFC3339 writes it.
std::string formatRFC3339(ZonedTime t);

// parseRFC3339 keeping the offset ("-00:00" and "Z" alike give 0).
Result<ZonedTime> parseRFC3339Zoned(std::string_view text);

// The IMF-fixdate form of HTTP: "Tue, 15 Dec 2026 02:47:31 GMT" (whole seconds).
std::string formatHTTPDate(Time t);

// Reads an HTTP date in any of its three forms: IMF-fixdate, the obsolete RFC 850
// form ("Tuesday, 15-Dec-26 02:47:31 GMT"; years 69-99 are 1969-1999, 00-68 are
// 2000-2068) and the asctime form ("Tue Dec 15 02:47:31 2026"). Names of days and
// months compare without regard to case; the day name is not checked against the date.
std::optional<Time> parseHTTPDate(std::string_view text);

// "2026/12/15 02:47:31" in the machine's local time zone: the process log stamp.
std::string formatLocalLogStamp(std::chrono::system_clock::time_point t);

}  // namespace tarrow
