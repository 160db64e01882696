#include "server/events.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/fsutil.h"
#include "util/json.h"
#include "util/random.h"

namespace tarrow::server {

using protocol::Event;
using protocol::Machine;

namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;

Error logError(const Error& e) { return Error::wrap("events: ", e); }

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one event straight from the JSON library's parser callbacks, without building
// the JSON value first: the reader of every line the fast reader below declines. The
// outcome is that of fromJSON(Event) on the decoded value, except that only an object
// is an event (a line "null" is not).
class eventSax final : public nlohmann::json_sax<json::Value> {
 public:
  explicit eventSax(Event& out) : ev_(out) {}

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override {
    if (!wanted(Field::duration)) return skipped();
    ev_.DurationS = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!wanted(Field::duration)) return skipped();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    ev_.DurationS = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override {
    if (wanted(Field::text)) {
      *text_ = std::move(v);
      return true;
    }
    if (wanted(Field::time)) {
      Result<ZonedTime> t = parseRFC3339Zoned(v);
      if (!t) return false;
      ev_.Time = *t;
      return true;
    }
    return skipped();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }  // a list is no event
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) pick(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { none, time, duration, text };
  enum class Kind { null, other };

  // True when the value now arriving is the event's member `f`.
  bool wanted(Field f) const { return depth_ == 1 && field_ == f; }
  // The answer for a value that no member of the event takes: fine inside the event
  // (an unknown member or something nested in one), the wrong type for a known member,
  // and no event at all when the line holds no object.
  bool skipped() const { return depth_ > 1 || (depth_ == 1 && field_ == Field::none); }

  bool scalar(Kind k) {
    if (depth_ == 1 && field_ != Field::none && k == Kind::null) return true;  // null leaves a field as it is
    return skipped();
  }
  bool open() {
    if (depth_ == 1 && field_ != Field::none) return false;  // a known member holding a list or object
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  void pick(std::string_view k) {
    field_ = Field::text;
    if (k == "id") text_ = &ev_.ID;
    else if (k == "time") field_ = Field::time;
    else if (k == "type") text_ = &ev_.Type;
    else if (k == "result") text_ = &ev_.Result;
    else if (k == "technician") text_ = &ev_.Technician;
    else if (k == "serial") text_ = &ev_.Serial;
    else if (k == "model") text_ = &ev_.Model;
    else if (k == "mac") text_ = &ev_.MAC;
    else if (k == "hostname") text_ = &ev_.Hostname;
    else if (k == "image_id") text_ = &ev_.ImageID;
    else if (k == "image_name") text_ = &ev_.ImageName;
    else if (k == "profile") text_ = &ev_.Profile;
    else if (k == "duration_s") field_ = Field::duration;
    else if (k == "message") text_ = &ev_.Message;
    else field_ = Field::none;
  }

  Event& ev_;
  int depth_ = 0;
  Field field_ = Field::none;
  std::string* text_ = nullptr;
};

// The lines this server writes are compact objects of plain texts and integers, and
// they are read here directly, several times faster than through the JSON library.
// Anything else (white space between the members, an escape in a text, a value of
// another kind, a malformed line) is declined and left to the library, so that every
// line decodes exactly as the library decodes it. `s` is valid UTF-8.
class fastEventReader {
 public:
  fastEventReader(std::string_view s, Event& out) : s_(s), ev_(out) {}

  // False: declined, `out` may be half filled.
  bool read() {
    if (!eat('{')) return false;
    if (eat('}')) return i_ == s_.size();
    for (;;) {
      std::string_view key;
      if (!text(key) || !eat(':')) return false;
      if (!value(key)) return false;
      if (eat(',')) continue;
      return eat('}') && i_ == s_.size();
    }
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }

  // A text without escapes or control characters.
  bool text(std::string_view& out) {
    if (!eat('"')) return false;
    size_t j = i_;
    for (; j < s_.size(); ++j) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
    }
    if (j == s_.size()) return false;
    out = s_.substr(i_, j - i_);
    i_ = j + 1;
    return true;
  }

  // An integer in plain notation that fits in 64 bits.
  bool integer(int64_t& out) {
    bool neg = eat('-');
    size_t begin = i_;
    int64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      int d = s_[i_++] - '0';
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, neg ? -d : d, &n)) return false;
    }
    size_t digits = i_ - begin;
    if (digits == 0 || (digits > 1 && s_[begin] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = n;
    return true;
  }

  bool value(std::string_view key) {
    std::string* field = textField(key);
    bool isTime = key == "time", isDuration = key == "duration_s";
    if (i_ < s_.size() && s_[i_] == '"') {
      std::string_view v;
      if (!text(v) || isDuration) return false;
      if (field) {
        field->assign(v);
      } else if (isTime) {
        Result<ZonedTime> t = parseRFC3339Zoned(v);
        if (!t) return false;
        ev_.Time = *t;
      }
      return true;
    }
    int64_t n;
    if (!integer(n) || field || isTime) return false;
    if (isDuration) ev_.DurationS = n;
    return true;
  }

  std::string* textField(std::string_view k) {
    switch (k.size()) {
      case 2: return k == "id" ? &ev_.ID : nullptr;
      case 3: return k == "mac" ? &ev_.MAC : nullptr;
      case 4: return k == "type" ? &ev_.Type : nullptr;
      case 5: return k == "model" ? &ev_.Model : nullptr;
      case 6: return k == "result" ? &ev_.Result : k == "serial" ? &ev_.Serial : nullptr;
      case 7: return k == "profile" ? &ev_.Profile : k == "message" ? &ev_.Message : nullptr;
      case 8: return k == "hostname" ? &ev_.Hostname : k == "image_id" ? &ev_.ImageID : nullptr;
      case 10: return k == "technician" ? &ev_.Technician : k == "image_name" ? &ev_.ImageName : nullptr;
      default: return nullptr;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  Event& ev_;
};

// True when no byte has its high bit set: such text is valid UTF-8 as it is.
bool asciiOnly(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t bits = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    bits |= w;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080ull) == 0;
}

void clearEvent(Event& e) {
  for (std::string* t : {&e.ID, &e.Type, &e.Result, &e.Technician, &e.Serial, &e.Model, &e.MAC, &e.Hostname,
                         &e.ImageID, &e.ImageName, &e.Profile, &e.Message})
    t->clear();
  e.Time = ZonedTime{};
  e.DurationS = 0;
}

// decodeEventLine into `e`, whose earlier content is cleared first; on false `e` holds
// anything.
bool decodeReusing(std::string_view line, Event& e) {
  std::string fixed;
  if (!asciiOnly(line) && !json::validUTF8(line)) {  // as every JSON reader of the server: bad bytes read as U+FFFD
    fixed = json::toValidUTF8(line);
    line = fixed;
  }
  line = trimLine(line);
  clearEvent(e);
  if (fastEventReader(line, e).read()) return true;
  clearEvent(e);
  eventSax sax(e);
  return json::Value::sax_parse(line.begin(), line.end(), &sax);
}

// Hands each event that decodes from the lines of `lines` (the forward or the reverse
// reader) to `fn` until it returns false.
template <class LineReader>
Error readEvents(LineReader& lines, const std::function<bool(Event&&)>& fn) {
  std::string_view line;
  Event e;  // reused, so that its texts keep their storage from line to line
  while (lines.next(line)) {
    line = trimLine(line);
    if (line.empty() || !decodeReusing(line, e)) continue;
    if (!fn(std::move(e))) return {};
  }
  if (lines.error()) return logError(lines.error());
  return {};
}

// Reads the lines of [0, size) of a file from the last to the first, through a buffer
// that starts at 64 KiB and grows only for a line longer than that. The lines are the
// forward reader's, in reverse order (empty ones included).
class reverseLineReader {
 public:
  reverseLineReader(const os::File& file, int64_t size) : file_(file), pos_(size) {
    buf_.resize(kInitialLineBuffer);
    // The line feed that ends the last line starts no line after it.
    char last = 0;
    if (size > 0) {
      Result<size_t> n = file_.readAt(&last, 1, size - 1);
      if (n && *n == 1 && last == '\n') --pos_;
    }
  }

  bool next(std::string_view& line) {
    if (err_ || done_) return false;
    size_t scanned = 0;  // bytes at the end of the held ones known to hold no line feed
    for (;;) {
      if (size_t at = std::string_view(buf_.data(), held_ - scanned).rfind('\n'); at != std::string_view::npos) {
        line = std::string_view(buf_.data() + at + 1, held_ - at - 1);
        held_ = at;
        return true;
      }
      scanned = held_;
      if (held_ > kMaxEventLine) {
        err_ = Error::make(fmt::format("reading {}: a line is longer than {} bytes", file_.path(), kMaxEventLine));
        return false;
      }
      if (pos_ == 0) {  // the first line of the file
        line = std::string_view(buf_.data(), held_);
        done_ = true;
        return true;
      }
      if (!fill()) return false;
    }
  }
  const Error& error() const { return err_; }

 private:
  // Puts the next block before the held bytes.
  bool fill() {
    size_t want = static_cast<size_t>(std::min<int64_t>(pos_, kInitialLineBuffer));
    if (held_ + want > buf_.size()) buf_.resize(std::max(buf_.size() * 2, held_ + want));
    std::memmove(buf_.data() + want, buf_.data(), held_);
    pos_ -= static_cast<int64_t>(want);
    for (size_t got = 0; got < want;) {
      Result<size_t> n = file_.readAt(buf_.data() + got, want - got, pos_ + static_cast<int64_t>(got));
      if (!n || *n == 0) {
        err_ = !n ? n.error() : Error::make("reading " + file_.path() + ": the file was cut short");
        return false;
      }
      got += *n;
    }
    held_ += want;
    return true;
  }

  const os::File& file_;
  int64_t pos_;       // file offset of the first held byte
  std::string buf_;   // buf_[0, held_) holds the file's bytes [pos_, pos_ + held_) not yet returned
  size_t held_ = 0;
  bool done_ = false;
  Error err_;
};

// Opens the log for reading: the file, one not open for a missing file, or the error.
Result<os::File> openForReading(const std::string& path) {
  Result<os::File> f = os::openRead(path);
  if (f || f.error().is(ErrNotExist)) return f ? std::move(*f) : os::File();
  return logError(f.error());
}

}  // namespace

// ---- Records and lines ------------------------------------------------------------------------

Result<std::string> newEventID() {
  auto id = randomHex(8);
  if (!id.ok()) return logError(id.error());
  return id;
}

namespace {

// A JSON text as json::encode writes it: plain printable ASCII as it is, anything else
// through the JSON library.
void appendText(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += json::encode(json::Value(std::string(v)));
      return;
    }
  }
  out += '"';
  out += v;
  out += '"';
}

void appendMember(std::string& out, std::string_view key, std::string_view v, bool always = false) {
  if (v.empty() && !always) return;
  out += ",\"";
  out += key;
  out += "\":";
  appendText(out, v);
}

}  // namespace

void appendEventJSON(std::string& out, const Event& e) {
  out += "{\"id\":";
  appendText(out, e.ID);
  out += ",\"time\":\"";
  out += formatRFC3339(e.Time);
  out += '"';
  appendMember(out, "type", e.Type, true);
  appendMember(out, "result", e.Result, true);
  appendMember(out, "technician", e.Technician);
  appendMember(out, "serial", e.Serial);
  appendMember(out, "model", e.Model);
  appendMember(out, "mac", e.MAC);
  appendMember(out, "hostname", e.Hostname);
  appendMember(out, "image_id", e.ImageID);
  appendMember(out, "image_name", e.ImageName);
  appendMember(out, "profile", e.Profile);
  if (e.DurationS != 0) {
    out += ",\"duration_s\":";
    out += std::to_string(e.DurationS);
  }
  appendMember(out, "message", e.Message);
  out += '}';
}

std::string eventLine(const Event& e) {
  std::string line;
  appendEventJSON(line, e);
  line += '\n';
  return line;
}

bool decodeEventLine(std::string_view line, Event& out) {
  Event e;
  if (!decodeReusing(line, e)) return false;
  out = std::move(e);
  return true;
}

// ---- The line reader ---------------------------------------------------------------------------

lineReader::lineReader(const os::File& file, std::string name, int64_t limit)
    : file_(file), name_(std::move(name)), left_(limit) {
  buf_.resize(kInitialLineBuffer);
}

bool lineReader::fill() {
  if (start_ > 0) {  // keep the unread bytes at the front
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxEventLine + 1));
  size_t want = buf_.size() - end_;
  if (left_ >= 0 && static_cast<int64_t>(want) > left_) want = static_cast<size_t>(left_);
  if (want == 0) {
    eof_ = true;
    return false;
  }
  Result<size_t> n = file_.readAt(buf_.data() + end_, want, pos_);
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  pos_ += static_cast<int64_t>(*n);
  if (left_ >= 0) left_ -= static_cast<int64_t>(*n);
  return true;
}

bool lineReader::next(std::string_view& line) {
  if (err_) return false;
  size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t have = end_ - start_;
    if (const void* lf = std::memchr(base + scanned, '\n', have - scanned)) {
      size_t len = static_cast<const char*>(lf) - base;
      if (len > kMaxEventLine) break;
      start_ += len + 1;
      ++lineNo_;
      line = std::string_view(base, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    scanned = have;
    if (have > kMaxEventLine) break;
    if (eof_ || !fill()) {
      if (err_) return false;
      if (end_ == start_) return false;  // the clean end
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
  }
  err_ = Error::make(
      fmt::format("reading {}: line {} is longer than {} bytes", name_, lineNo_ + 1, kMaxEventLine));
  return false;
}

// ---- The log ------------------------------------------------------------------------------------

Error eventLog::append(const Event& e) {
  std::string line = eventLine(e);
  if (line.size() - 1 > kMaxEventLine) return ErrEventTooLarge;
  std::lock_guard lk(mu_);
  bool created = false;
  Result<os::File> opened = os::openReadWrite(path_, true);
  if (!opened && opened.error().is(ErrNotExist)) {  // the first event: the file is made, and its entry synced below
    opened = os::create(path_, {.mode = 0600, .how = os::CreateMode::Exclusive, .read = true, .append = true});
    created = opened.ok();
    if (!opened && opened.error().is(ErrExist)) opened = os::openReadWrite(path_, true);
  }
  if (!opened) return logError(opened.error());
  os::File& f = *opened;
  Result<os::Info> info = f.info();
  if (!info) return logError(info.error());
  logFileState before = logFileState::of(*info);
  if (before.size > 0) {  // a last line left without its line feed is ended first
    char last = '\n';
    Result<size_t> n = f.readAt(&last, 1, before.size - 1);
    if (n && *n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  Error err = f.write(line);
  if (!err) err = f.syncData();
  if (err) {
    // Cut off what part of the line reached the file, so the next event starts a line.
    (void)f.truncate(before.size);  // nothing more can be done when even that fails
    return logError(err);
  }
  // A file checked before this line is still checked with it: the line is short
  // enough, and a torn last line it ended was counted as a line already.
  if (created || (checked_.valid && checked_ == before)) {
    if (created) checkedErr_ = {};
    checked_ = logFileState::of(f);
  }
  if (Error ce = f.close()) return logError(ce);
  if (created)
    if (Error de = os::syncDir(os::parentDir(path_))) return logError(de);
  return {};
}

eventLog::Listing eventLog::list() {
  Listing out;
  Result<eventSnapshot> snap = snapshot();
  if (!snap) {
    out.err = snap.error();
    return out;
  }
  out.err = snap->forEach([&](Event&& e) {
    out.events.push_back(std::move(e));
    return true;
  });
  return out;
}

logFileState logFileState::of(const os::Info& i) {
  logFileState s;
  s.valid = true;
  s.dev = i.id.volume;
  s.ino = i.id.index[0];
  s.size = i.size;
  s.mtimeNs = i.modifiedNanos;
  s.ctimeNs = i.changedNanos;
  return s;
}

logFileState logFileState::of(const os::File& file) {
  Result<os::Info> i = file.info();
  return i ? of(*i) : logFileState{};
}

Result<eventSnapshot> eventLog::snapshot() {
  eventSnapshot snap;
  std::lock_guard lk(mu_);
  Result<os::File> f = openForReading(path_);
  if (!f) return f.error();
  if (!f->isOpen()) return snap;
  Result<os::Info> info = f->info();
  if (!info) return logError(info.error());
  snap.file_ = std::move(*f);
  snap.state_ = logFileState::of(*info);
  return snap;
}

Error eventLog::checkLines(const eventSnapshot& snap) {
  if (!snap.file_.isOpen()) return {};
  {
    std::lock_guard lk(mu_);
    if (checked_.valid && checked_ == snap.state_) return checkedErr_;
  }
  lineReader lines(snap.file_, path_, snap.state_.size);
  std::string_view line;
  while (lines.next(line)) {
  }
  Error err = lines.error() ? logError(lines.error()) : Error{};
  std::lock_guard lk(mu_);
  checked_ = snap.state_;
  checkedErr_ = err;
  return err;
}

// ---- Snapshots ----------------------------------------------------------------------------------

Error eventSnapshot::forEach(const std::function<bool(Event&&)>& fn) {
  if (!file_.isOpen()) return {};
  lineReader lines(file_, file_.path(), state_.size);
  return readEvents(lines, fn);
}

Error eventSnapshot::forEachNewestFirst(const std::function<bool(Event&&)>& fn) {
  if (!file_.isOpen()) return {};
  reverseLineReader lines(file_, state_.size);
  return readEvents(lines, fn);
}

// ---- The machine inventory ------------------------------------------------------------------------

void machineFolder::add(const Event& e) {
  const std::string& key = !e.Serial.empty() ? e.Serial : e.MAC;
  if (key.empty()) return;
  auto [it, fresh] = index_.try_emplace(key, machines_.size());
  if (fresh) {
    Machine m;
    m.Serial = e.Serial;
    m.LastSeen = Time::min();  // earlier than any event, so the first one always counts
    machines_.push_back(std::move(m));
  }
  Machine& m = machines_[it->second];
  if (!e.Model.empty()) m.Model = e.Model;
  if (!e.MAC.empty()) m.MAC = e.MAC;
  if (e.Type == "deploy") ++m.Deploys;
  if (e.Type == "capture") ++m.Captures;
  if (e.Time.at >= m.LastSeen.at) {
    m.LastSeen = e.Time;
    m.LastActivity.assign(e.Type);
    if (!e.ImageName.empty()) m.LastActivity.append(" ").append(e.ImageName);
    if (e.Result == "failure") m.LastActivity.append(" (failed)");
    if (!e.Hostname.empty()) m.LastHostname = e.Hostname;
  }
}

std::vector<Machine> machineFolder::take() {
  std::vector<Machine> out = std::move(machines_);
  machines_.clear();
  index_.clear();
  std::stable_sort(out.begin(), out.end(), [](const Machine& a, const Machine& b) { return a.LastSeen.at > b.LastSeen.at; });
  return out;
}

std::vector<Machine> machinesFrom(const std::vector<Event>& events) {
  machineFolder f;
  for (const Event& e : events) f.add(e);
  return f.take();
}

// ---- The CSV export -------------------------------------------------------------------------------

namespace {

// White space as the first character of a field: Unicode's White_Space property.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  json::Rune r = json::decodeRune(f);
  return r.valid && isUnicodeSpace(r.cp);
}

// A text cell that a spreadsheet would take for a formula gets a leading apostrophe.
std::string_view safeCell(std::string_view s, std::string& scratch) {
  if (s.empty() || std::string_view("=+-@\t\r").find(s.front()) == std::string_view::npos) return s;
  scratch.assign("'").append(s);
  return scratch;
}

}  // namespace

csvWriter::csvWriter(std::function<bool(std::string_view)> sink) : sink_(std::move(sink)) {
  buf_.reserve(kBufferSize);
}

void csvWriter::put(std::string_view s) {
  while (!s.empty()) {
    if (buf_.size() == kBufferSize) flush();
    size_t n = std::min(s.size(), kBufferSize - buf_.size());
    buf_.append(s.data(), n);
    s.remove_prefix(n);
  }
}

void csvWriter::field(std::string_view f) {
  if (!needsQuotes(f)) return put(f);
  put("\"");
  for (size_t q; (q = f.find('"')) != std::string_view::npos; f.remove_prefix(q + 1)) {
    put(f.substr(0, q + 1));
    put("\"");
  }
  put(f);
  put("\"");
}

bool csvWriter::record(const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) put(",");
    field(fields[i]);
  }
  put("\n");
  return ok_;
}

bool csvWriter::flush() {
  if (!buf_.empty() && ok_) ok_ = sink_(buf_);
  buf_.clear();
  return ok_;
}

const std::vector<std::string_view>& csvHeader() {
  static const std::vector<std::string_view> header = {"time",     "type", "result",   "technician",
                                                       "serial",   "model", "mac",     "hostname",
                                                       "image",    "profile", "duration_s", "message"};
  return header;
}

bool writeEventCSV(csvWriter& w, const Event& e) {
  // At whole seconds, in the zone the event's time was written in.
  std::string time = formatRFC3339(ZonedTime(std::chrono::floor<std::chrono::seconds>(e.Time.at), e.Time.offset));
  std::string duration = std::to_string(e.DurationS);
  std::string s[10];
  return w.record({time, safeCell(e.Type, s[0]), safeCell(e.Result, s[1]), safeCell(e.Technician, s[2]),
                   safeCell(e.Serial, s[3]), safeCell(e.Model, s[4]), safeCell(e.MAC, s[5]),
                   safeCell(e.Hostname, s[6]), safeCell(e.ImageName, s[7]), safeCell(e.Profile, s[8]),
                   duration, safeCell(e.Message, s[9])});
}

}  // namespace tarrow::server
