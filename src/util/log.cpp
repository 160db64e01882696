#include "util/log.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "os/host.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow {

namespace {

// Lines are handed over under the lock and written outside it, by one thread at a
// time: a thread that finds another writing leaves its line to that one, which writes
// everything handed over before it stops. So lines keep their order, never interleave,
// and no thread waits on another's write.
struct LogState {
  std::mutex mu;
  std::condition_variable idle;
  std::function<void(std::string_view)> sink;  // guarded by mu; empty: standard error
  std::vector<std::string> pending;            // guarded by mu: lines not yet written
  bool writing = false;                        // guarded by mu: a thread writes now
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

// The stamp of the current second, made once per second on each thread.
const std::string& stampNow() {
  thread_local std::string stamp;
  thread_local time_t made = -1;
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != made) {
    stamp = formatLocalLogStamp(now);
    made = secs;
  }
  return stamp;
}

void logLine(std::string_view message) {
  LogState& s = state();
  std::string line;
  line.reserve(message.size() + 21);
  std::unique_lock lock(s.mu);
  line = stampNow();  // under the lock: lines go out in stamp order
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  s.pending.push_back(std::move(line));
  if (s.writing) return;  // the thread writing now takes this line too
  s.writing = true;
  std::vector<std::string> batch;
  while (!s.pending.empty()) {
    batch.clear();
    batch.swap(s.pending);
    const auto* sink = s.sink ? &s.sink : nullptr;  // not replaced while writing is set
    lock.unlock();
    if (sink) {
      for (const auto& l : batch) (*sink)(l);
    } else if (batch.size() == 1) {
      os::writeStderr(batch[0]);
    } else {
      std::string all;
      for (const auto& l : batch) all += l;
      os::writeStderr(all);
    }
    lock.lock();
  }
  s.writing = false;
  s.idle.notify_all();
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  LogState& s = state();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return !s.writing; });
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
