#include "util/log.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow {

namespace {

// Writes the line to standard error; a short write (a pipe that is nearly full) is
// finished with further writes, and failures are dropped.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu; empty: standard error
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

void logLine(std::string_view message) {
  LogState& s = state();
  std::string line;
  line.reserve(message.size() + 21);
  std::lock_guard lock(s.mu);
  line = formatLocalLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  if (s.sink)
    s.sink(line);
  else
    writeStderr(line);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    json::Rune r = json::decodeRune(text);
    if (!r.valid || (r.len == 1 && (r.cp < 0x20 || r.cp == 0x7f))) {
      unsigned char b = static_cast<unsigned char>(text[0]);
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      text.remove_prefix(1);
      continue;
    }
    if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if ((r.cp >= 0x80 && r.cp <= 0x9f) || r.cp == 0x2028 || r.cp == 0x2029 ||
               r.cp == 0xfeff || isBidiControl(r.cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 0xf];
    } else {
      out.append(text.data(), r.len);
    }
    text.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

}  // namespace tarrow
