// The one process log. Each message becomes one line "YYYY/MM/DD HH:MM:SS message"
// stamped with the local date and time, handed whole to the current sink. The
// console run keeps the default sink, standard error; the service run plugs its
// rotating log file in with setLogSink. There are no levels; warnings begin with
// "WARNING:".
//
// Thread-safety: every function may be called from any thread. Lines are stamped and
// queued under one mutex and handed to the sink by one thread at a time, so lines of
// concurrent tasks never interleave and appear in stamp order; a line may reach the
// sink just after logLine returns, when another thread is writing. The sink must not
// log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarrow {

// Writes one line: stamp, a blank, the message and a newline (none is added when the
// message already ends with one). Sink failures are ignored.
void logLine(std::string_view message);

// logLine with a {fmt} message: logf("image {} stored as {} ({} bytes)", quote(name), id, n).
template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

// Replaces the destination of the log. The sink receives each complete line, newline
// included, and should write it in one piece. An empty function restores the
// default, which writes each line to file descriptor 2 with a single write(2).
void setLogSink(std::function<void(std::string_view line)> sink);

// A text in double quotes with backslash escapes, for messages that show names and
// paths: `\\`, `\"`, \a \b \f \n \r \t \v, other control bytes and invalid UTF-8
// bytes as \xNN, and the invisible or line-breaking characters U+0080-U+009F,
// U+2028/U+2029, the bidirectional controls and U+FEFF as \uNNNN. Other text,
// non-ASCII included, stays as it is. quote("C:\\images") == "\"C:\\\\images\"".
std::string quote(std::string_view text);

}  // namespace tarrow
