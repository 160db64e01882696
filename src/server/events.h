// The audit log, `eventLog`: every deploy and capture that a client reports, one
// compact JSON object per line of events.ndjson in the data directory, oldest first.
// The file is the only store: nothing is kept in memory, every reader reads it afresh
// (so a restored file is in effect at once), and nothing ever rewrites it.
//
// Beside the log itself this header has what is folded from it: the line reader that
// every read goes through, the machine inventory (`machinesFrom`) and the CSV export.
//
// Thread-safety: an eventLog may be used from concurrent handlers. Its mutex is held
// for the whole of every append, so appends never interleave. Readers take it only
// while they open the file and note its length, and then read up to that length
// without it: a reader never sees half a line this server is writing, and an append
// never waits for a reader. Everything else here keeps no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "os/file.h"
#include "protocol/event_records.h"
#include "util/error.h"

namespace tarrow::server {

// The longest line a reader of the log accepts, its line feed not counted. A longer
// line stops every reader with an error.
constexpr size_t kMaxEventLine = 1 << 20;

// An event whose line would be longer than kMaxEventLine: append refuses to write what
// no reader could read back.
inline const Error ErrEventTooLarge = Error::make("events: event is longer than 1 MiB as stored");

// A new event id: 16 lower-case hexadecimal characters from 8 secure random bytes.
Result<std::string> newEventID();

// Appends `e` as compact JSON, byte for byte what json::encode(json::toValue(e)) gives,
// without building the JSON value first (a long list is written event by event).
void appendEventJSON(std::string& out, const protocol::Event& e);

// The line of events.ndjson for `e`: compact JSON and one line feed.
std::string eventLine(const protocol::Event& e);

// Reads `line` (white space around it allowed) as an event. False for a line that is
// not a JSON object or holds a member of the wrong type; unknown members are ignored.
bool decodeEventLine(std::string_view line, protocol::Event& out);

// Reads lines from an open file it does not own, starting with a 64 KiB buffer
// that grows for longer lines up to kMaxEventLine. A line ends at a line feed, a
// carriage return before it is dropped, and a last line without a line feed is read
// as well. A longer line or a failed read stops the reader with an error.
class lineReader {
 public:
  // `name` names the file in errors; reading starts at the beginning of the file
  // (whatever its position) and stops after `limit` bytes (-1: at the end).
  lineReader(const os::File& file, std::string name, int64_t limit = -1);

  // The next line, valid until the next call: true; false at the end or on an error.
  bool next(std::string_view& line);
  // Why reading stopped; empty at a clean end.
  const Error& error() const { return err_; }

 private:
  bool fill();

  const os::File& file_;
  const std::string name_;
  int64_t pos_ = 0;   // file offset of the next read
  int64_t left_;      // bytes still to read; -1: no bound
  std::string buf_;   // holds buf_[start_, end_) of unread bytes
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  int64_t lineNo_ = 0;
  Error err_;
};

// One state of the log file as the system shows it: which file, how long, when changed.
// Two equal states are taken to hold the same bytes.
struct logFileState {
  bool valid = false;  // false: not known
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const logFileState&) const = default;

  static logFileState of(const os::Info& info);
  static logFileState of(const os::File& file);  // not valid when the system will not say
};

// A fixed view of the log: the file as it was when the snapshot was taken, read
// without the log's mutex for as long as the reader takes (a client downloading the
// export, a long list). Made by eventLog::snapshot.
class eventSnapshot {
 public:
  eventSnapshot() = default;

  // Calls `fn` with each readable event in file order until it returns false. An
  // error when reading stops early (a read failure, a line longer than kMaxEventLine).
  Error forEach(const std::function<bool(protocol::Event&&)>& fn);
  // The same newest first, reading the file backwards from its end, so that the
  // newest events cost the same however long the log is.
  Error forEachNewestFirst(const std::function<bool(protocol::Event&&)>& fn);

 private:
  friend class eventLog;
  os::File file_;       // not open: no file, an empty log
  logFileState state_;  // the file when the snapshot was taken; its size bounds every read
};

// The log object: one per server, made at start-up; the file is created by the first
// append (mode 0600).
class eventLog {
 public:
  explicit eventLog(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Appends the event as one line with one write, synced to disk; ErrEventTooLarge for
  // an event whose line would be too long to read back. A file whose last
  // line was left without its line feed (a hand edit, a crash) gets one first, so the
  // new event never joins a broken line. A write that fails part-way is cut back off.
  Error append(const protocol::Event& e);

  // Every readable event in file order. When reading stops with an error (a read
  // failure, a line longer than kMaxEventLine) `events` holds those read before it.
  struct Listing {
    std::vector<protocol::Event> events;
    Error err;
  };
  Listing list();

  // Opens the log and fixes its length; the mutex is held only for that. The bytes
  // before that length never change afterwards: appends add whole lines under the
  // mutex, and a whole-file writer (a restore) replaces the file by rename.
  Result<eventSnapshot> snapshot();

  // The line reader's error for the first line of the snapshot that is longer than
  // kMaxEventLine, or none: what a reader that sends as it reads must know before it
  // sends anything. The answer is remembered for the file as it stands and carried
  // over the appends of this log, so only a file changed behind its back (or the first
  // look after start-up) is read through.
  Error checkLines(const eventSnapshot& snap);

 private:
  // Constant after construction.
  const std::string path_;

  // Serialises every append and the opening of every snapshot.
  std::mutex mu_;
  // Guarded by mu_: the last state of the file that checkLines read through or that
  // an append grew from one so read, and what the check found.
  logFileState checked_;
  Error checkedErr_;
};

// ---- The machine inventory ----------------------------------------------------------------

// Folds events, fed in file order, into one summary per machine. An event's machine is
// its serial when it has one, else its MAC; an event with neither counts nowhere. Model
// and MAC follow file order; the last activity and hostname follow the event times, of
// two equal times the later event winning.
class machineFolder {
 public:
  void add(const protocol::Event& e);
  // The summaries, newest "last_seen" first (machines of equal times in the order
  // they first appeared).
  std::vector<protocol::Machine> take();

 private:
  std::unordered_map<std::string, size_t> index_;  // machine key -> machines_ index
  std::vector<protocol::Machine> machines_;
};

std::vector<protocol::Machine> machinesFrom(const std::vector<protocol::Event>& events);

// ---- The CSV export ---------------------------------------------------------------------

// Writes CSV records, each ended by a line feed, through a buffer of 4096 bytes. A
// field is quoted when it holds a comma, a double quote, a carriage return or a line
// feed, when it begins with white space, or when it is exactly `\.`; a double quote
// inside is doubled; every other field, an empty one too, is written bare.
class csvWriter {
 public:
  // `sink` receives the buffered bytes; it returns false once nobody takes them.
  explicit csvWriter(std::function<bool(std::string_view)> sink);
  // False once the sink has refused bytes.
  bool record(const std::vector<std::string_view>& fields);
  bool flush();

  static constexpr size_t kBufferSize = 4096;

 private:
  void put(std::string_view s);
  void field(std::string_view f);

  std::function<bool(std::string_view)> sink_;
  std::string buf_;
  bool ok_ = true;
};

// The twelve column names of the export.
const std::vector<std::string_view>& csvHeader();

// Writes the record of one event: its time at whole seconds in the zone it was
// written in, its texts and its duration. A text that a spreadsheet would run as a
// formula (one beginning with =, +, -, @, a tab or a carriage return) is written with
// a leading apostrophe, so opening the export never runs what a client sent.
bool writeEventCSV(csvWriter& w, const protocol::Event& e);

}  // namespace tarrow::server
