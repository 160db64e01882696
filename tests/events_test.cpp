/*
 * Exercises the event log from its single-line JSON form up to its exports. The one-line encoder
 * and decoder are checked against the generic JSON record mapping. The line reader is checked for
 * its line ends and its 1048576-byte line limit. eventLog is checked for append, list, snapshot
 * and checkLines, including snapshots read forward and newest first while appends go on.
 * machinesFrom is checked as it folds events into a per-machine inventory, and the CSV writer and
 * event export are checked for quoting, buffering and defusing of spreadsheet formulas.
 */
#include "server/events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "util/json.h"

namespace tarrow::server {
namespace {

using protocol::Event;
using protocol::Machine;
using tarrow::testing::readWholeFile;
using tarrow::testing::ScratchDir;

// Parses an RFC 3339 literal to a Time, taking value() unchecked because every literal in these
// tests is well formed.
Time at(const char* rfc3339) { return parseRFC3339(rfc3339).value(); }

void writeFile(const std::string& path, const std::string& content) {
  // A temporary stream in binary mode writes the bytes as given, carriage returns included, and is
  // closed at the end of the statement, so the content is on disk before the next line reads it.
  std::ofstream(path, std::ios::binary) << content;
}

// Builds an event through parseRFC3339Zoned, so the time keeps the offset it was written with;
// TimesKeepTheirZone relies on that.
Event event(const char* time, std::string type, std::string serial, std::string mac = {}) {
  Event e;
  e.Time = parseRFC3339Zoned(time).value();
  e.Type = std::move(type);
  e.Serial = std::move(serial);
  e.MAC = std::move(mac);
  return e;
}

// ---- Lines of the file ------------------------------------------------------------------------

TEST(EventLine, CompactMembersInOrderEmptyOnesLeftOut) {
  Event e;
  e.ID = "0123456789abcdef";
  e.Time = at("2026-07-01T09:30:00.5Z");
  e.Type = "capture";
  // With only id, time and type set, result still appears as an empty string while every other
  // empty member, and a zero duration, is left out.
  EXPECT_EQ(eventLine(e), R"({"id":"0123456789abcdef","time":"2026-07-01T09:30:00.5Z","type":"capture","result":""})"
                          "\n");
  e.Result = "success";
  e.Technician = "Ana";
  e.Serial = "S1";
  e.Model = "M<1>";
  e.MAC = "AA:BB";
  e.Hostname = "PC-1";
  e.ImageID = "abc";
  e.ImageName = "Win & Co";
  e.Profile = "lab";
  e.DurationS = 42;
  e.Message = "line\nbreak";
  const std::string want =
      R"({"id":"0123456789abcdef","time":"2026-07-01T09:30:00.5Z","type":"capture","result":"success",)"
      R"("technician":"Ana","serial":"S1","model":"M\u003c1\u003e","mac":"AA:BB","hostname":"PC-1",)"
      R"("image_id":"abc","image_name":"Win \u0026 Co","profile":"lab","duration_s":42,"message":"line\nbreak"})"
      "\n";
  EXPECT_EQ(eventLine(e), want);
  Event back;
  // Decoding the written line gives back an equal event, so the round trip loses nothing.
  ASSERT_TRUE(decodeEventLine(want, back));
  EXPECT_EQ(back, e);
}

// The event's own encoder writes what the JSON library writes for the record, for every
// kind of text: escapes, characters kept safe in HTML, other scripts, invalid UTF-8.
TEST(EventLine, EncoderMatchesTheRecordMapping) {
  const std::string texts[] = {"", "plain text", "quote \" back\\slash", "<b> & co", "tab\tnew\nline\x01\x7F",
                               "Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5", "line\xE2\x80\xA8sep\xE2\x80\xA9", "bad\xFF\xC3"};
  int i = 0;
  for (const std::string& t : texts) {
    Event e = event("2026-07-01T11:30:00.25+02:00", t, t, t);
    e.ID = t;
    e.Result = t;
    // Every text member gets the same string, so each kind of text is tried in every member
    // position.
    e.Technician = e.Model = e.Hostname = e.ImageID = e.ImageName = e.Profile = e.Message = t;
    // Alternating 0 and -42 compares both a duration that is left out and a negative one.
    e.DurationS = i++ % 2 ? -42 : 0;
    // The output starts as "x" to show that appendEventJSON appends after existing content instead
    // of replacing it.
    std::string out = "x";
    appendEventJSON(out, e);
    EXPECT_EQ(out, "x" + json::encode(json::toValue(e))) << t;
  }
}

// The log's own reader must take every line exactly as the record's JSON mapping does:
// the same event, or no event where the mapping fails (or finds no object).
TEST(EventLine, DecodesAsTheRecordMappingDoes) {
  // Each line is judged by the mapping at run time, so the two groupings only describe the
  // expected outcome and do not enter the check.
  const std::string lines[] = {
      // The compact form the server writes, and variations of it.
      R"({"id":"a","time":"2026-07-01T09:30:00.123456789Z","type":"deploy","result":"success","serial":"S","duration_s":7})",
      R"({"duration_s":-9223372036854775808,"type":"deploy","time":"2026-07-01T09:30:00+02:00"})",
      R"({"type":"deploy","duration_s":-0,"count":12,"note":"x","extra":0})",
      R"({"type":"a","type":"b","serial":"1","serial":""})",
      R"({"type":"Grüß "quoted" \ back\/slash","message":"<<>"})",
      "{\"type\":\"Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\",\"model\":\"bad\xFF\xC3\"}",
      R"({"type":"deploy","extra":{"nested":[1,{"type":5}],"x":null},"serial":"S"})",
      R"({"type":"deploy","serial":null,"duration_s":null,"time":null})",
      R"({ "type" : "deploy" , "duration_s" : 5 })",
      "\t {\"type\":\"deploy\"} \r",
      R"({})",
      R"({"flag":true,"ratio":1.5,"big":1e400,"huge":-99999999999999999999,"list":[]})",
      // Not events.
      "", "null", "[]", "\"x\"", "42", "not json", "{", "{\"type\"", R"({"type":"deploy"} trailing)",
      R"({"type":"deploy",})", R"({"type":"a\x"})", "{\"type\":\"tab\there\"}", R"({"type":5})",
      R"({"serial":["S"]})", R"({"duration_s":"5"})", R"({"duration_s":1.5})", R"({"duration_s":1e2})",
      R"({"duration_s":01})", R"({"duration_s":-})", R"({"duration_s":9223372036854775808})",
      R"({"duration_s":-9223372036854775809})", R"({"time":"yesterday"})", R"({"time":"2026-07-01T09:30:00Z","time":"x"})",
      R"({"time":{}})", R"({"message":true})", R"({"id":null,"type":17})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Event got, want;
    bool mapped = false;
    // The reference is the mapping's answer: the line must decode to a JSON object and json::read
    // must report no error, which the negation turns into true.
    if (auto v = json::decode(line); v.ok() && v->is_object()) mapped = !json::read(*v, want);
    EXPECT_EQ(decodeEventLine(line, got), mapped);
    if (mapped) {
      // Events are compared only when the mapping accepted the line; otherwise only the failed
      // return is required.
      EXPECT_EQ(got, want);
    }
  }
}

// ---- The line reader --------------------------------------------------------------------------

std::vector<std::string> readLines(const std::string& content, int64_t limit = -1, Error* err = nullptr) {
  // Each call works on its own scratch file; a limit of -1, the default, reads the whole file.
  ScratchDir dir;
  writeFile(dir / "f", content);
  Result<os::File> f = os::openRead(dir / "f");
  if (!f) {
    ADD_FAILURE() << f.error().message();
    return {};
  }
  lineReader r(*f, dir / "f", limit);
  std::vector<std::string> out;
  std::string_view line;
  while (r.next(line)) out.emplace_back(line);
  // The reader's error is reported after the loop, so a caller sees both the lines read before a
  // failure and the failure.
  if (err) *err = r.error();
  return out;
}

TEST(LineReader, LineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(readLines(""), V{});
  // An empty file gives no lines, but a lone line feed gives one empty line.
  EXPECT_EQ(readLines("\n"), V{""});
  // CRLF ends a line just like LF, the blank CRLF line is kept as an empty string, and a last line
  // without a line feed is still returned.
  EXPECT_EQ(readLines("a\r\nb\n\r\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(readLines("a\rb\r\r\n"), (V{"a\rb\r"}));  // only the carriage return before the line feed goes
  // A carriage return at the very end of the file is dropped as well.
  EXPECT_EQ(readLines("last\r"), V{"last"});
  // A limit of 6 bytes covers "abc\nde", so the second line is cut to "de".
  EXPECT_EQ(readLines("abc\ndef\n", 6), (V{"abc", "de"}));
}

TEST(LineReader, LinesUpToOneMebibyte) {
  // A line of exactly kMaxEventLine bytes is allowed; the error text below shows the limit as
  // 1048576.
  const std::string longest(kMaxEventLine, 'x');
  Error err;
  auto lines = readLines("a\n" + longest + "\n" + longest, -1, &err);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], longest);
  EXPECT_EQ(lines[2], longest);

  for (const std::string& tail : {std::string("\n"), std::string()}) {
    // The third line is one byte over the limit, whether a line feed follows or it runs straight
    // into "c"; reading stops there, the two lines before it are kept, and "c" is never returned.
    lines = readLines("a\nb\n" + longest + "y" + tail + "c\n", -1, &err);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("line 3 is longer than 1048576 bytes"), std::string::npos) << err.message();
  }
}

// ---- The log ----------------------------------------------------------------------------------

TEST(EventLog, AppendAndListSkippingLinesThatAreNoEvents) {
  ScratchDir dir;
  eventLog log(dir / "events.ndjson");
  // Listing a log whose file does not exist yet gives no error and no events.
  auto empty = log.list();
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.events.empty());

  Event a = event("2026-07-01T09:00:00Z", "deploy", "S1");
  a.ID = "1";
  ASSERT_FALSE(log.append(a));
  struct stat st;
  ASSERT_EQ(::stat((dir / "events.ndjson").c_str(), &st), 0);
  // The first append creates the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Hand edits: a blank line, white space, broken JSON, a non-object, a CRLF line, and
  // a last line left without its line feed.
  {
    std::ofstream f(dir / "events.ndjson", std::ios::app | std::ios::binary);
    f << "\n   \t\nnot json\nnull\n[]\n{\"type\":\"capture\",\"serial\":\"S2\"}\r\n{\"type\":\"torn";
  }
  Event c = event("2026-07-01T11:00:00Z", "deploy", "S3");
  ASSERT_FALSE(log.append(c));
  const std::string file = readWholeFile(dir / "events.ndjson");
  // Because the torn last line had no line feed, the append writes one first, so the new event
  // starts a line of its own.
  EXPECT_TRUE(file.ends_with("{\"type\":\"torn\n" + eventLine(c))) << file;

  auto got = log.list();
  EXPECT_FALSE(got.err);
  // The blank, white-space, broken, null, array and torn lines are skipped; the CRLF object line
  // counts as an event.
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(got.events[0], a);
  EXPECT_EQ(got.events[1].Serial, "S2");
  EXPECT_EQ(got.events[2], c);
}

TEST(EventLog, ALineTooLongStopsEveryReader) {
  ScratchDir dir;
  eventLog log(dir / "events.ndjson");
  Event big = event("2026-07-01T09:00:00Z", "deploy", "S");
  big.Message = std::string(kMaxEventLine, 'm');
  // A message that alone fills kMaxEventLine bytes makes the line too large, and the append is
  // refused with ErrEventTooLarge.
  EXPECT_TRUE(log.append(big).is(ErrEventTooLarge));
  // The longest event that fits is written and read back.
  big.Message.resize(kMaxEventLine - (eventLine(big).size() - 1 - kMaxEventLine));
  ASSERT_EQ(eventLine(big).size(), kMaxEventLine + 1);
  ASSERT_FALSE(log.append(big));
  ASSERT_EQ(log.list().events.size(), 1u);

  // A line of kMaxEventLine + 1 spaces written behind the log's back is too long, yet the
  // following append still succeeds.
  std::ofstream(dir / "events.ndjson", std::ios::app) << std::string(kMaxEventLine + 1, ' ') << "\n";
  ASSERT_FALSE(log.append(event("2026-07-01T10:00:00Z", "capture", "S")));
  auto got = log.list();
  EXPECT_EQ(got.events.size(), 1u);  // those before the long line
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "events: reading " + dir / "events.ndjson" + ": line 2 is longer than 1048576 bytes");
  auto snap = log.snapshot();
  ASSERT_TRUE(snap.ok());
  // checkLines on a snapshot reports the same message that list gave.
  EXPECT_EQ(log.checkLines(*snap).message(), got.err.message());
  EXPECT_EQ(log.checkLines(*snap).message(), got.err.message());  // remembered
}

TEST(EventLog, SnapshotSeesTheLogAsItWasWhenTaken) {
  ScratchDir dir;
  eventLog log(dir / "events.ndjson");
  auto none = log.snapshot();
  ASSERT_TRUE(none.ok());
  int seen = 0;
  // A snapshot of a missing log is valid and empty; forEach returns a false error value when it
  // succeeds.
  EXPECT_FALSE(none->forEach([&](Event&&) { return ++seen, true; }));
  EXPECT_EQ(seen, 0);

  ASSERT_FALSE(log.append(event("2026-07-01T09:00:00Z", "deploy", "S1")));
  ASSERT_FALSE(log.append(event("2026-07-01T09:00:01Z", "deploy", "S2")));
  auto snap = log.snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  // This event comes after the snapshot was taken, so none of the snapshot's reads see it.
  ASSERT_FALSE(log.append(event("2026-07-01T09:00:02Z", "deploy", "S3")));
  std::vector<std::string> serials;
  EXPECT_FALSE(snap->forEach([&](Event&& e) { return serials.push_back(e.Serial), true; }));
  EXPECT_EQ(serials, (std::vector<std::string>{"S1", "S2"}));
  serials.clear();
  // A callback returning false ends the walk after one event, and that is not an error.
  EXPECT_FALSE(snap->forEach([&](Event&& e) { return serials.push_back(e.Serial), false; }));
  EXPECT_EQ(serials, std::vector<std::string>{"S1"});  // stops when asked
  serials.clear();
  EXPECT_FALSE(snap->forEachNewestFirst([&](Event&& e) { return serials.push_back(e.Serial), true; }));
  EXPECT_EQ(serials, (std::vector<std::string>{"S2", "S1"}));
}

// A reader that stops half-way through the log (a client that reads slowly) holds up
// no report: the append completes while the reader waits for it.
TEST(EventLog, AppendsDoNotWaitForAReader) {
  ScratchDir dir;
  eventLog log(dir / "events.ndjson");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(log.append(event("2026-07-01T09:00:00Z", "deploy", "S")));
  auto snap = log.snapshot();
  ASSERT_TRUE(snap.ok());
  // The three fresh lines pass checkLines before the snapshot is read.
  ASSERT_FALSE(log.checkLines(*snap));
  for (bool newestFirst : {false, true}) {
    int seen = 0;
    auto reader = [&](Event&&) {
      if (++seen == 2) {
        // The append runs on another thread while this callback is still inside forEach, and the
        // test waits up to 20 seconds for it to finish.
        auto done = std::async(std::launch::async, [&] { return log.append(event("2026-07-01T10:00:00Z", "deploy", "T")); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(done.get());
      }
      return true;
    };
    EXPECT_FALSE(newestFirst ? snap->forEachNewestFirst(reader) : snap->forEach(reader));
    // The T events land past the snapshot's end, so each of the two passes sees only the original
    // three.
    EXPECT_EQ(seen, 3);  // the snapshot's events only
  }
  // Three original events plus one T event from each pass.
  EXPECT_EQ(log.list().events.size(), 5u);
}

// Read backwards, a log gives exactly the events of a forward read, in reverse order,
// whatever its line ends and wherever its lines cross the reader's blocks.
TEST(EventLog, NewestFirstIsTheForwardReadReversed) {
  const std::string line = R"({"type":"deploy","serial":"S"})";
  std::string blocks;  // events of every length around the 64 KiB block boundaries
  // Message lengths follow i * 997 % 70000, so they range from 0 to 69999 bytes, and lines fall on
  // both sides of the 64 KiB boundaries; i = 66, for instance, gives 65802 bytes. The loop stops
  // once 300 KiB are built.
  for (int i = 0; blocks.size() < 300 * 1024; ++i)
    blocks += R"({"type":"deploy","serial":")" + std::to_string(i) + R"(","message":")" +
              std::string(static_cast<size_t>(i * 997 % 70000), 'm') + "\"}\n";
  // The last file holds a line of exactly the limit, an event, and a final unterminated line of
  // kMaxEventLine - 1 spaces plus "{", also exactly at the limit, so checkLines must accept it.
  const std::string files[] = {
      "",
      "\n\n",
      line,
      line + "\n",
      line + "\r\n\r\n  \nnot json\n" + R"({"type":"capture"})" + "\n" + R"({"type":"torn)",
      "\n" + line + "\r",
      "{\"type\":\"deploy\",\"time\":\"2026-07-01T11:30:00+02:00\",\"model\":\"bad\xFF\"}\n" + line,
      blocks,
      std::string(kMaxEventLine, ' ') + "\n" + line + "\n" + std::string(kMaxEventLine - 1, ' ') + line.substr(0, 1),
  };
  int n = 0;
  for (const std::string& content : files) {
    SCOPED_TRACE(n++);
    ScratchDir dir;
    writeFile(dir / "events.ndjson", content);
    eventLog log(dir / "events.ndjson");
    auto snap = log.snapshot();
    ASSERT_TRUE(snap.ok());
    ASSERT_FALSE(log.checkLines(*snap));
    std::vector<Event> forward, backward;
    ASSERT_FALSE(snap->forEach([&](Event&& e) { return forward.push_back(e), true; }));
    ASSERT_FALSE(snap->forEachNewestFirst([&](Event&& e) { return backward.push_back(e), true; }));
    // The backward read is reversed so that it can be compared element by element with the forward
    // read.
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
  }
}

// What checkLines found is carried over the log's own appends, and a file changed
// behind the log's back is read through again.
TEST(EventLog, CheckedLinesFollowTheFile) {
  ScratchDir dir;
  const std::string path = dir / "events.ndjson";
  eventLog log(path);
  // Each check takes a new snapshot, so it sees the file as it is at that moment.
  auto check = [&] { return log.checkLines(log.snapshot().value()); };
  ASSERT_FALSE(log.append(event("2026-07-01T09:00:00Z", "deploy", "S")));
  EXPECT_FALSE(check());
  ASSERT_FALSE(log.append(event("2026-07-01T09:00:01Z", "deploy", "S")));
  EXPECT_FALSE(check());
  // A third line, one byte over the limit, is added by another writer.
  std::ofstream(path, std::ios::app) << std::string(kMaxEventLine + 1, 'x') << "\n";
  const std::string tooLong = "events: reading " + path + ": line 3 is longer than 1048576 bytes";
  EXPECT_EQ(check().message(), tooLong);
  ASSERT_FALSE(log.append(event("2026-07-01T09:00:02Z", "deploy", "S")));
  EXPECT_EQ(check().message(), tooLong);  // still there
  writeFile(path, "");  // rewritten in place
  // After the file is emptied in place, the remembered error no longer applies.
  EXPECT_FALSE(check());
  std::filesystem::remove(path);
  // A removed file counts as an empty log, with no error.
  EXPECT_FALSE(check());
}

TEST(EventLog, NewEventIDs) {
  auto a = newEventID(), b = newEventID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  // An ID is 16 lowercase hexadecimal digits, and two calls give different IDs.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// ---- The machine inventory ----------------------------------------------------------------------

TEST(MachinesFrom, FoldsByMachineNewestFirst) {
  Event e1 = event("2026-07-01T09:00:00Z", "deploy", "S");
  e1.Result = "success";
  e1.ImageName = "Win11";
  e1.Hostname = "H";
  e1.Model = "Old model";
  Event e2 = event("2026-07-01T10:00:00Z", "capture", "S");
  e2.Result = "failure";
  Event e3 = event("2026-07-01T11:00:00Z", "deploy", "", "M");
  e3.Result = "success";
  // Older than S's newest event but later in the file: it counts, updates the model
  // and the MAC, and leaves last_seen, the activity and the hostname alone.
  Event e4 = event("2026-07-01T08:00:00Z", "deploy", "S", "MAC-S");
  e4.Model = "New model";
  e4.Hostname = "older";
  Event none = event("2026-07-01T12:00:00Z", "deploy", "");  // neither serial nor MAC

  // e3 is keyed by its MAC alone and none is dropped. Machines are listed newest last_seen first:
  // M at 11:00, then S at 10:00. S takes its activity and time from e2, and its model and hostname
  // from e1, because e2 carried neither.
  auto got = machinesFrom({e1, e2, e3, none});
  std::vector<Machine> want = {
      {"", "", "M", at("2026-07-01T11:00:00Z"), "deploy", "", 1, 0},
      {"S", "Old model", "", at("2026-07-01T10:00:00Z"), "capture (failed)", "H", 1, 1},
  };
  EXPECT_EQ(got, want);
  // Empty model, MAC and hostname are left out of the JSON, while the counts are always written.
  EXPECT_EQ(json::encode(json::toValue(got)),
            R"([{"serial":"","mac":"M","last_seen":"2026-07-01T11:00:00Z","last_activity":"deploy","deploys":1,"captures":0},)"
            R"x({"serial":"S","model":"Old model","last_seen":"2026-07-01T10:00:00Z","last_activity":"capture (failed)",)x"
            R"("last_hostname":"H","deploys":1,"captures":1}])");

  got = machinesFrom({e1, e2, e3, none, e4});
  want[1].Model = "New model";
  want[1].MAC = "MAC-S";
  want[1].Deploys = 2;
  EXPECT_EQ(got, want);

  // Events with neither a serial nor a MAC give no machines, and no events give an empty
  // inventory.
  EXPECT_TRUE(machinesFrom({none}).empty());
  EXPECT_TRUE(machinesFrom({}).empty());
}

TEST(MachinesFrom, EqualTimesLetTheLaterLineWin) {
  Event a = event("2026-07-01T09:00:00Z", "deploy", "S");
  a.ImageName = "A";
  a.Hostname = "first";
  Event b = event("2026-07-01T09:00:00Z", "inventory", "S");
  b.Result = "failed";  // not "failure": no suffix
  Event c = event("2026-07-01T09:00:00Z", "deploy", "S");
  c.ImageName = "C";
  c.Result = "failure";
  c.Hostname = "third";

  auto m = machinesFrom({a, b});
  ASSERT_EQ(m.size(), 1u);
  // An inventory event is counted in neither deploys nor captures, but as the newest event at that
  // time it still sets the activity.
  EXPECT_EQ(m[0].LastActivity, "inventory");  // counted nowhere, but the newest activity
  EXPECT_EQ(m[0].LastHostname, "first");      // b carried none
  EXPECT_EQ(m[0].Deploys, 1);
  m = machinesFrom({a, b, c});
  // The activity is the type, then the image name when there is one, then " (failed)" when the
  // result is exactly "failure".
  EXPECT_EQ(m[0].LastActivity, "deploy C (failed)");
  EXPECT_EQ(m[0].LastHostname, "third");
  EXPECT_EQ(m[0].Deploys, 2);
  EXPECT_EQ(m[0].Captures, 0);
}

// A time written with an offset is compared as the instant it names and shown as written.
TEST(MachinesFrom, TimesKeepTheirZone) {
  // S's capture at 10:00+02:00 is 08:00 UTC, older than its 09:00Z deploy. T's 12:00+02:00 is
  // 10:00 UTC, newer than S's, so T is listed first.
  auto got = machinesFrom({event("2026-07-01T09:00:00Z", "deploy", "S"),
                           event("2026-07-01T10:00:00+02:00", "capture", "S"),  // 08:00 UTC: older
                           event("2026-07-01T12:00:00+02:00", "deploy", "T")});
  EXPECT_EQ(json::encode(json::toValue(got)),
            R"([{"serial":"T","last_seen":"2026-07-01T12:00:00+02:00","last_activity":"deploy","deploys":1,"captures":0},)"
            R"({"serial":"S","last_seen":"2026-07-01T09:00:00Z","last_activity":"deploy","deploys":1,"captures":1}])");
}

// ---- The CSV export ---------------------------------------------------------------------------------

std::string csvOf(const std::vector<std::vector<std::string_view>>& records, std::vector<size_t>* chunks = nullptr) {
  std::string out;
  // The sink records each chunk's size and accepts it by returning true; flush pushes out whatever
  // the buffer still holds.
  csvWriter w([&](std::string_view b) {
    if (chunks) chunks->push_back(b.size());
    out += b;
    return true;
  });
  for (const auto& r : records) w.record(r);
  w.flush();
  return out;
}

TEST(CsvWriter, Quoting) {
  struct Case {
    std::string_view field, want;
  };
  // Fields are quoted when they contain a comma, quote or line break, when they start with white
  // space, including the multibyte spaces, or when they are exactly backslash-dot. Quotes inside
  // are doubled, and trailing spaces alone leave a field bare.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"trailing ", "trailing "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r\nlf", "\"cr\r\nlf\""},
      {" leading", "\" leading\""},
      {"\tleading", "\"\tleading\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\xE3\x80\x80ideographic space", "\"\xE3\x80\x80ideographic space\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\\", "\\"},
      {"=1+1", "=1+1"},  // the writer itself changes no content
      {"Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvOf({{c.field}}), std::string(c.want) + "\n") << c.field;
  // Empty fields stay bare between commas, and an empty record gives an empty line.
  EXPECT_EQ(csvOf({{"a", "", "b c", ""}, {}}), "a,,b c,\n\n");
}

TEST(CsvWriter, BuffersInPiecesOf4096Bytes) {
  const std::string big(10000, 'x');
  std::vector<size_t> chunks;
  std::string out = csvOf({{"a"}, {big, "b,c"}, {"d"}}, &chunks);
  EXPECT_EQ(out, "a\n" + big + ",\"b,c\"\nd\n");
  // The output is 2 + 10000 + 7 + 2 = 10011 bytes, so the sink gets two full 4096-byte chunks and
  // then 1819 bytes.
  EXPECT_EQ(chunks, (std::vector<size_t>{4096, 4096, out.size() - 8192}));

  int calls = 0;
  csvWriter gone([&](std::string_view) { return ++calls, false; });
  // The short record fits in the buffer, so the refusing sink is not yet called and record returns
  // true.
  EXPECT_TRUE(gone.record({"short"}));  // still in the buffer
  EXPECT_FALSE(gone.record({big}));
  EXPECT_FALSE(gone.flush());
  // Once the big record forced a refused write, neither it nor flush offers the sink anything
  // more.
  EXPECT_EQ(calls, 1);  // nothing more is offered once the sink has refused
}

TEST(EventCsv, RecordOfAnEvent) {
  Event e = event("2026-07-01T09:30:00.999Z", "deploy", "S1", "AA:BB");
  e.Result = "success";
  e.Technician = "Ana";
  e.Model = "Model, 2";
  e.Hostname = " PC";
  e.ImageID = "not exported";
  e.ImageName = "Win \"11\"";
  e.Profile = "\\.";
  e.Message = "line\nbreak";
  std::string out;
  csvWriter w([&](std::string_view b) { return out += b, true; });
  // csvHeader gives twelve columns; image carries the image name, and the image ID has no column.
  w.record(csvHeader());
  writeEventCSV(w, e);
  // Times are written in their own zone, at whole seconds.
  writeEventCSV(w, event("2026-07-01T10:00:00.5+02:00", "capture", ""));
  writeEventCSV(w, event("2026-07-01T10:00:00-05:30", "capture", ""));
  writeEventCSV(w, event("2026-07-01T10:00:00-00:00", "capture", ""));
  w.flush();
  // The .999 fraction is cut, not rounded, an offset of -00:00 is written as Z, and a zero
  // duration is written as 0.
  EXPECT_EQ(out,
            "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message\n"
            "2026-07-01T09:30:00Z,deploy,success,Ana,S1,\"Model, 2\",AA:BB,\" PC\",\"Win \"\"11\"\"\",\"\\.\",0,"
            "\"line\nbreak\"\n"
            "2026-07-01T10:00:00+02:00,capture,,,,,,,,,0,\n"
            "2026-07-01T10:00:00-05:30,capture,,,,,,,,,0,\n"
            "2026-07-01T10:00:00Z,capture,,,,,,,,,0,\n");
}

TEST(EventCsv, TextsThatASpreadsheetWouldRunAreDefused) {
  Event e = event("2026-07-01T09:00:00Z", "=HYPERLINK(\"http://x\")", "+1");
  e.Result = "-2+3";
  e.Technician = "@SUM(A1)";
  e.Hostname = "\tcmd";
  e.Message = "\r=1";
  e.Model = "a=b";  // only the first character matters
  e.DurationS = -5;  // a number stays a number
  std::string out;
  csvWriter w([&](std::string_view b) { return out += b, true; });
  writeEventCSV(w, e);
  w.flush();
  // A leading '=', '+', '-', '@', tab or carriage return gets a ' prefix, and quoting is decided
  // on the prefixed text. The tab field is therefore left bare, while the text with quotes and the
  // one with a carriage return are quoted.
  EXPECT_EQ(out,
            "2026-07-01T09:00:00Z,\"'=HYPERLINK(\"\"http://x\"\")\",'-2+3,'@SUM(A1),'+1,a=b,,'\tcmd,,,-5,\"'\r=1\"\n");
}

}  // namespace
}  // namespace tarrow::server
