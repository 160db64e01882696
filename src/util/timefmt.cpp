/*
 * Converts between Time, a count of nanoseconds since the Unix epoch, and text: RFC 3339 with an
 * offset, the three HTTP date forms, and a local log stamp. split takes an instant apart into
 * calendar fields with floor division, and join puts fields back together with overflow checks.
 * Cursor is the shared left-to-right reader the parsers build on, and every parser must consume
 * the whole text.
 */
#include "util/timefmt.h"

#include <time.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "os/calendar.h"
#include "util/log.h"

namespace tarrow {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthShort = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A UTC instant taken apart into calendar fields. The arithmetic stays in int64
// so that instants near the ends of Time's range do not overflow.
struct Fields {
  year_month_day date;
  weekday wday;
  int64_t hour, minute, second;
  int64_t nanos;  // 0 .. 999'999'999
};

// `offset`: seconds east of UTC of the clock reading wanted.
Fields split(Time t, int64_t offset = 0) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // C++ % truncates toward zero, so a negative count gives a negative remainder. Borrowing one
  // second keeps frac in 0..999'999'999: ns = -1 gives secs -1 and frac 999'999'999, that is
  // 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  secs += offset;
  int64_t day = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  // The same floor step for days: secs = -90000 gives day -1 and sod -3600, which becomes day -2
  // and sod 82800, that is 23:00:00 on 1969-12-30.
  if (sod < 0) {
    sod += kSecondsPerDay;
    day -= 1;
  }
  sys_days d{days{day}};
  // sys_days counts days from 1970-01-01, so both the date and the weekday come straight from the
  // day number.
  return Fields{year_month_day{d}, weekday{d}, sod / 3600, sod / 60 % 60, sod % 60, frac};
}

// The instant of a calendar date and time of day, shifted back by `offset` seconds
// east of UTC; nothing when a field is out of its range or the instant does not fit.
std::optional<Time> join(int y, int mo, int d, int h, int mi, int s, int64_t nanos,
                         int64_t offset) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  // ok() rejects a month outside 1..12 and a day past the month's end, such as February 29 in a
  // common year. A leap second of 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * kSecondsPerDay +
                 h * 3600 + mi * 60 + s - offset;
  // When secs is negative, secs * 1e9 alone can fall below the int64 range even though the final
  // sum fits. Borrowing a second keeps the product smaller: secs -5 with nanos 250'000'000 becomes
  // -4 and -750'000'000, both meaning -4.75e9 ns.
  if (secs < 0 && nanos > 0) {  // keep the product in range near Time::min()
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return Time{nanoseconds{ns}};
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A left-to-right reader over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool lit(char c) {
    if (done() || s[i] != c) return false;
    ++i;
    return true;
  }
  // Case-insensitive for ASCII letters only.
  bool litFold(char c) {
    if (done() || lower(s[i]) != lower(c)) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (done() || !isDigit(s[i])) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // One or two digits.
  bool digits12(int& out) {
    if (!digits(1, out)) return false;
    if (!done() && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
    return true;
  }
  bool word(std::string_view w) {
    // The remaining length is checked first so the loop never reads past the end. Matching is
    // case-insensitive, so "gmt" and "sun" are accepted.
    if (s.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (lower(s[i + k]) != lower(w[k])) return false;
    i += w.size();
    return true;
  }
  // One of `names`; its index in `idx`.
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& idx) {
    for (size_t k = 0; k < N; ++k) {
      if (word(names[k])) {
        idx = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // "hh:mm:ss"
  bool clock(int& h, int& mi, int& sec) {
    return digits(2, h) && lit(':') && digits(2, mi) && lit(':') && digits(2, sec);
  }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> parseIMF(std::string_view text) {
  Cursor c{text};
  int wd, d, mo, y, h, mi, s;
  if (c.oneOf(kDayShort, wd) && c.lit(',') && c.lit(' ') && c.digits(2, d) && c.lit(' ') &&
      c.oneOf(kMonthShort, mo) && c.lit(' ') && c.digits(4, y) && c.lit(' ') &&
      c.clock(h, mi, s) && c.lit(' ') && c.word("GMT") && c.done())
    return join(y, mo + 1, d, h, mi, s, 0, 0);
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> parseRFC850(std::string_view text) {
  Cursor c{text};
  int wd, d, mo, y, h, mi, s;
  if (c.oneOf(kDayLong, wd) && c.lit(',') && c.lit(' ') && c.digits(2, d) && c.lit('-') &&
      c.oneOf(kMonthShort, mo) && c.lit('-') && c.digits(2, y) && c.lit(' ') &&
      c.clock(h, mi, s) && c.lit(' ') && c.word("GMT") && c.done())
    return join(y < 69 ? 2000 + y : 1900 + y, mo + 1, d, h, mi, s, 0, 0);
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> parseAsctime(std::string_view text) {
  Cursor c{text};
  int wd, d, mo, y, h, mi, s;
  if (c.oneOf(kDayShort, wd) && c.lit(' ') && c.oneOf(kMonthShort, mo) && c.lit(' ') &&
      (c.lit(' '), c.digits12(d)) && c.lit(' ') && c.clock(h, mi, s) && c.lit(' ') &&
      c.digits(4, y) && c.done())
    return join(y, mo + 1, d, h, mi, s, 0, 0);
  return std::nullopt;
}

}  // namespace

Time now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string formatRFC3339(Time t) { return formatRFC3339(ZonedTime(t)); }

std::string formatRFC3339(ZonedTime t) {
  Fields f = split(t.at, t.offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                static_cast<int>(f.date.year()),
                                static_cast<unsigned>(f.date.month()),
                                static_cast<unsigned>(f.date.day()), f.hour, f.minute,
                                f.second);
  if (f.nanos != 0) {
    std::string frac = fmt::format("{:09}", f.nanos);
    // The fraction is printed as nine digits and then trailing zeros are dropped: 120'000'000 ns
    // becomes ".12". A zero fraction is left out entirely.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // A zero offset is written as Z, so a parsed "+00:00" or "-00:00" formats back as Z.
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The offset is shown in whole minutes: -19800 seconds gives m = 330, written "-05:30".
    int32_t m = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  Result<ZonedTime> t = parseRFC3339Zoned(text);
  if (!t) return t.error();
  return t->at;
}

Result<ZonedTime> parseRFC3339Zoned(std::string_view text) {
  auto bad = [&] { return Error::make("invalid RFC 3339 time " + quote(text)); };
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!(c.digits(4, y) && c.lit('-') && c.digits(2, mo) && c.lit('-') && c.digits(2, d) &&
        c.litFold('T') && c.clock(h, mi, s)))
    return bad();
  int64_t nanos = 0;
  if (c.lit('.')) {
    int n = 0;
    for (; !c.done() && isDigit(c.peek()); ++n) {
      // One to nine fraction digits are allowed, and a tenth is rejected rather than rounded. The
      // loop at 926 pads on the right, so ".5" gives 500'000'000 ns.
      if (n == 9) return bad();
      nanos = nanos * 10 + (c.s[c.i++] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (!c.litFold('Z')) {
    // Without Z, a sign is required. "-00:00" is accepted and yields offset 0.
    int sign = c.lit('+') ? 1 : c.lit('-') ? -1 : 0;
    int oh, om;
    if (sign == 0 || !c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!c.done()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Field ranges are checked here so that bad values report as invalid text. join's own checks are
  // then left to fail only on overflow, which reports as out of range.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  std::optional<Time> t = join(y, mo, d, h, mi, s, nanos, offset);
  if (!t) return Error::make("RFC 3339 time " + quote(text) + " is out of range");
  return ZonedTime(*t, static_cast<int32_t>(offset));
}

std::string formatHTTPDate(Time t) {
  Fields f = split(t);
  // c_encoding() counts Sunday as 0, matching kDayShort. Months are 1-based, hence the -1.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDayShort[f.wday.c_encoding()],
                     static_cast<unsigned>(f.date.day()),
                     kMonthShort[static_cast<unsigned>(f.date.month()) - 1],
                     static_cast<int>(f.date.year()), f.hour, f.minute, f.second);
}

std::optional<Time> parseHTTPDate(std::string_view text) {
  // The three forms are tried in order, and nothing is returned when none of them matches the
  // whole text.
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

std::string formatLocalLogStamp(system_clock::time_point t) {
  // to_time_t drops the sub-second part, so the stamp is local time to the second.
  const os::Calendar c = os::localCalendar(static_cast<int64_t>(system_clock::to_time_t(t)));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace tarrow
