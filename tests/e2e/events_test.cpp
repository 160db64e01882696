// The audit trail end to end over HTTPS: reports from a technician and from the
// administrator, the event list and its limit, the machine inventory, the CSV export,
// hand-edited and restored log files, and client session logs. Each test starts its
// own server on a fresh data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::testing {
namespace {

// Builds the exact error reply the server sends: a JSON object with one "error" member and a
// trailing newline. The message is pasted in unescaped, so callers pass only text without quotes
// or backslashes.
std::string errBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// Collects member names in the order the decoded object iterates them. The expected lists compared
// against this are not sorted, so those checks hold only if iteration follows the order in the
// reply.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The stat result is not checked, so for a missing path the zeroed struct makes this return 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps only the permission bits, dropping the file-type bits, so results compare directly with
  // values such as 0600.
  return st.st_mode & 0777;
}

// Each test runs once per protocol, and SetUp gives every run its own freshly started server.
class EventsE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    // The admin and technician credentials must both be present; an empty one would turn later
    // calls into anonymous requests and make the 401 checks meaningless.
    creds_ = signIn(server_.baseURL());
    ASSERT_FALSE(creds_.admin.empty());
    ASSERT_FALSE(creds_.tech.empty());
  }

  // A transport error is recorded as a test failure, but the reply is still returned so that the
  // status and body checks that follow can report too.
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& credential) {
    Reply r = callAs(server_.baseURL(), GetParam(), method, path, body, credential);
    EXPECT_EQ(r.error, "") << method << " " << path;
    return r;
  }
  Reply adminGet(const std::string& path) { return call("GET", path, {}, creds_.admin); }
  Reply report(const std::string& body, const std::string& credential) {
    return call("POST", "/api/v1/events", body, credential);
  }

  // The event log is newline-delimited JSON in the server's data directory. Tests read and rewrite
  // it directly to play hand edits and restores.
  std::string logPath() const { return server_.dataDir() + "/events.ndjson"; }
  std::string logFile() const { return readWholeFile(logPath()); }
  // Truncates and writes in binary mode, so bytes such as \r or invalid UTF-8 reach the file
  // exactly as given.
  void writeLog(const std::string& content) {
    std::ofstream(logPath(), std::ios::binary | std::ios::trunc) << content;
  }

  ServerProcess server_;
  Credentials creds_;
};

// The name generator makes the instances read as http1 and http2 instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Protocols, EventsE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

TEST_P(EventsE2E, ReportsFromATechnicianAndTheAdministrator) {
  EXPECT_EQ(adminGet("/api/v1/events").body, "[]\n");
  // Taken before the report is sent. It is floored to whole seconds below, so a stored time with
  // second precision still passes: a start of 10:00:00.7 becomes 10:00:00, and a stored 10:00:00Z
  // is not earlier.
  const auto before = std::chrono::system_clock::now();

  // The report cannot set the id, the time or the technician.
  Reply tech = report(R"({"type":"deploy","result":"success","serial":"ABC","id":"mine","time":"2000-01-01T00:00:00Z",)"
                      R"("technician":"someone else","unknown":[1,2]})",
                      creds_.tech);
  ASSERT_EQ(tech.status, 201) << tech.body;
  EXPECT_EQ(tech.header("Content-Type"), "application/json");
  json::Value t = json::decode(tech.body).value();
  // Server-set fields come first, then the reported ones. The client's id, time and technician are
  // replaced, and the unknown member is dropped.
  EXPECT_EQ(keysOf(t), (std::vector<std::string>{"id", "time", "type", "result", "technician", "serial"}));
  EXPECT_TRUE(std::regex_match(t["id"].get<std::string>(), std::regex("[0-9a-f]{16}"))) << t["id"];
  const std::string time = t["time"];
  EXPECT_TRUE(time.ends_with("Z")) << time;
  Time when = parseRFC3339(time).value();
  EXPECT_GE(when, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(when, now());
  EXPECT_EQ(t["technician"], creds_.techName);
  EXPECT_EQ(t["serial"], "ABC");

  Reply admin = report(R"({"type":"capture","model":"<Lab & Co>","duration_s":90})", creds_.admin);
  ASSERT_EQ(admin.status, 201) << admin.body;
  json::Value a = json::decode(admin.body).value();
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"id", "time", "type", "result", "technician", "model", "duration_s"}));
  // A report without a result still carries the member, as an empty string, and an administrator's
  // report is credited to "admin".
  EXPECT_EQ(a["result"], "");
  EXPECT_EQ(a["technician"], "admin");
  EXPECT_NE(admin.body.find(R"("model":"\u003cLab \u0026 Co\u003e")"), std::string::npos) << admin.body;

  // Each stored line is exactly the event the reply showed.
  EXPECT_EQ(logFile(), tech.body + admin.body);
  EXPECT_EQ(modeOf(logPath()), 0600u);
  // The list is newest first. Each reply body, minus its newline, is one array element, so the
  // stored and listed forms are byte-identical.
  EXPECT_EQ(adminGet("/api/v1/events").body, "[" + admin.body.substr(0, admin.body.size() - 1) + "," +
                                                 tech.body.substr(0, tech.body.size() - 1) + "]\n");

  // A technician may report but not read.
  for (const char* path : {"/api/v1/events", "/api/v1/machines", "/api/v1/events.csv"}) {
    Reply r = call("GET", path, {}, creds_.tech);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, errBody("admin login required"));
  }
  // An anonymous report is refused, and the log check after it confirms that nothing was appended.
  Reply anonymous = report(R"({"type":"deploy"})", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, errBody("technician access code or admin login required"));
  EXPECT_EQ(logFile(), tech.body + admin.body);
}

TEST_P(EventsE2E, BadReportsWriteNothing) {
  const char* bodies[] = {
      "", "not json", "null", "[]", R"("deploy")", "{}", R"({"type":""})", R"({"type":null})",
      R"({"result":"success"})", R"({"type":5})", R"({"type":"deploy","duration_s":"5"})",
      R"({"type":"deploy","duration_s":1.5})", R"({"type":"deploy","serial":["A"]})",
      R"({"type":"deploy"} {"type":"deploy"})", R"({"type":"deploy")",
  };
  // Every malformed body gets the same 400 and message: wrong JSON kinds, missing or non-string
  // types, non-integer durations, trailing data and truncation alike.
  for (const char* body : bodies) {
    Reply r = report(body, creds_.tech);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errBody("body must be an event with a type")) << body;
  }
  // An event too long to be read back is refused rather than written; a body longer
  // than the 1 MiB the route takes is refused before it is read.
  Reply huge = report(R"({"type":"deploy","message":")" + std::string(1 << 20, 'x') + "\"}", creds_.tech);
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, errBody("request body too large (at most 1048576 bytes)"));
  Reply escaped = report(R"({"type":"deploy","message":")" + std::string(200000, '<') + "\"}", creds_.tech);
  EXPECT_EQ(escaped.status, 400);  // six bytes each as stored
  // No bad report creates the log file at all.
  EXPECT_FALSE(std::filesystem::exists(logPath()));
  EXPECT_EQ(adminGet("/api/v1/events").body, "[]\n");
}

TEST_P(EventsE2E, ListLimit) {
  std::vector<std::string> lines;  // the events as listed, oldest first
  for (const char* type : {"deploy", "capture", "inventory"}) {
    Reply r = report(std::string(R"({"type":")") + type + "\"}", creds_.tech);
    ASSERT_EQ(r.status, 201);
    // The trailing newline is stripped so the bodies can be joined into the expected array.
    lines.push_back(r.body.substr(0, r.body.size() - 1));
  }
  const std::string all = "[" + lines[2] + "," + lines[1] + "," + lines[0] + "]\n";
  EXPECT_EQ(adminGet("/api/v1/events").body, all);
  // Only a positive integer that parses whole trims the list; a decoded "+2" counts. Zero,
  // negatives, junk, empty values, overflowing numbers and other parameters all give the full
  // list, as does a limit above the count.
  const struct {
    std::string query, want;
  } cases[] = {
      {"limit=1", "[" + lines[2] + "]\n"},
      {"limit=2", "[" + lines[2] + "," + lines[1] + "]\n"},
      {"limit=%2B2", "[" + lines[2] + "," + lines[1] + "]\n"},
      {"limit=3", all}, {"limit=4", all}, {"limit=0", all}, {"limit=-1", all}, {"limit=abc", all},
      {"limit=", all}, {"limit=2x", all}, {"limit=99999999999999999999", all}, {"other=1", all},
  };
  for (const auto& c : cases) {
    Reply r = adminGet("/api/v1/events?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.want) << c.query;
  }
}

// Lines written by hand, and a file replaced behind the server's back (a restore), are
// read as they are at each request.
TEST_P(EventsE2E, HandEditedAndReplacedLogFiles) {
  ASSERT_EQ(report(R"({"type":"deploy","serial":"S1"})", creds_.tech).status, 201);
  {
    std::ofstream f(logPath(), std::ios::app | std::ios::binary);
    // Appends a blank line, a whitespace line, a non-JSON line, a valid event ending in \r\n, and
    // a torn fragment with no newline. The next report is written after that fragment.
    f << "\n  \nnot json\n{\"type\":\"capture\",\"serial\":\"S2\",\"time\":\"2026-07-01T10:00:00Z\"}\r\n{\"type\":";
  }
  ASSERT_EQ(report(R"({"type":"deploy","serial":"S3"})", creds_.tech).status, 201);
  json::Value list = json::decode(adminGet("/api/v1/events").body).value();
  // Three events come back, so the fragment did not merge with the report that followed it.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["serial"], "S3");
  // S2 is listed between S3 and S1 by its place in the file, whatever its own time says.
  EXPECT_EQ(list[1]["serial"], "S2");
  EXPECT_EQ(list[2]["serial"], "S1");

  // A line longer than 1 MiB stops every reader until it is gone.
  const std::string good = logFile();
  std::ofstream(logPath(), std::ios::app) << std::string((1 << 20) + 1, 'x') << "\n";
  const std::string readerError =
      errBody("events: reading " + logPath() + ": line 8 is longer than 1048576 bytes");
  // limit=1 fails too, so even a trimmed list reads past the newest line to the end of the file.
  for (const char* path : {"/api/v1/events", "/api/v1/events?limit=1", "/api/v1/machines", "/api/v1/events.csv"}) {
    Reply r = adminGet(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.body, readerError) << path;
  }

  // A restored file is in effect at once.
  const std::string restored = R"({"id":"r1","time":"2026-01-01T00:00:00Z","type":"capture","result":"","serial":"R"})" "\n";
  writeLog(restored);
  EXPECT_EQ(adminGet("/api/v1/events").body, "[" + restored.substr(0, restored.size() - 1) + "]\n");
  ASSERT_EQ(report(R"({"type":"deploy","serial":"R"})", creds_.tech).status, 201);
  // The restored capture and the new deploy share serial R, so they form one machine with one
  // deploy.
  EXPECT_EQ(json::decode(adminGet("/api/v1/machines").body).value()[0]["deploys"], 1);
  // A missing log reads as empty, not as an error.
  std::filesystem::remove(logPath());
  EXPECT_EQ(adminGet("/api/v1/events").body, "[]\n");
  EXPECT_EQ(adminGet("/api/v1/machines").body, "[]\n");
}

// The list is the decoded events, newest first, written as the server writes events:
// hand-edited lines are normalised, lines that are no events are left out, and a time
// keeps the zone it was written in.
TEST_P(EventsE2E, ListOfAHandEditedLog) {
  writeLog(
      "{\"id\":\"1\",\"time\":\"2026-07-01T09:00:00Z\",\"type\":\"deploy\",\"result\":\"success\",\"serial\":\"S1\"}\n"
      "\n  \t \nnot json\nnull\n[1]\n{\"type\":5}\n"
      "  { \"serial\" : \"S2\", \"type\" : \"capture\", \"time\" : \"2026-07-01T11:30:00.500+02:00\", \"extra\" : [1] }\r\n"
      "{\"type\":\"deploy\",\"model\":\"\\u003cLab\\u003e & \\\"Co\\\"\",\"mac\":\"bad\xFF\",\"duration_s\":0,\"message\":null}\n"
      "{\"type\":\"deploy\",\"time\":\"2026-07-01T12:00:00-05:30\",\"image_name\":\"Win\u2028\",\"duration_s\":7}\n"
      "{\"type\":\"torn");
  // Normalised output: a missing id becomes "", a missing time becomes the Unix epoch, ".500" is
  // written as ".5" with its zone kept, and null or zero fields and unknown members are dropped.
  // An invalid byte becomes U+FFFD, and & and U+2028 are escaped.
  const std::string want =
      "[{\"id\":\"\",\"time\":\"2026-07-01T12:00:00-05:30\",\"type\":\"deploy\",\"result\":\"\",\"image_name\":\"Win\\u2028\",\"duration_s\":7},"
      "{\"id\":\"\",\"time\":\"1970-01-01T00:00:00Z\",\"type\":\"deploy\",\"result\":\"\",\"model\":\"\\u003cLab\\u003e \\u0026 \\\"Co\\\"\",\"mac\":\"bad\xEF\xBF\xBD\"},"
      "{\"id\":\"\",\"time\":\"2026-07-01T11:30:00.5+02:00\",\"type\":\"capture\",\"result\":\"\",\"serial\":\"S2\"},"
      "{\"id\":\"1\",\"time\":\"2026-07-01T09:00:00Z\",\"type\":\"deploy\",\"result\":\"success\",\"serial\":\"S1\"}]\n";
  Reply all = adminGet("/api/v1/events");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "application/json");
  EXPECT_EQ(all.body, want);
  EXPECT_EQ(adminGet("/api/v1/events?limit=4").body, want);
  // Cuts at the first "},{" to keep only the newest object.
  const std::string newest = want.substr(0, want.find("},{") + 1) + "]\n";
  EXPECT_EQ(adminGet("/api/v1/events?limit=1").body, newest);
}

// A client that reads a long list slowly keeps the server's reader half-way through the
// log; a report made meanwhile is stored and answered all the same.
TEST_P(EventsE2E, AReportCompletesWhileAListIsHalfRead) {
  std::string many;
  // 60000 lines make a reply far too large to be sent at once, so the sink below runs while the
  // server is still reading the log.
  for (int i = 0; i < 60000; ++i)
    many += R"({"id":"0123456789abcdef","time":"2026-07-01T10:00:00Z","type":"deploy","result":"success",)"
            R"("technician":"Ana Lima","serial":"SERIAL-)" + std::to_string(i) + R"(","model":"Model 20","hostname":"PC"})" "\n";
  writeLog(many);
  Call list;
  list.url = server_.baseURL() + "/api/v1/events";
  list.proto = GetParam();
  list.headers = {creds_.admin};
  size_t got = 0;
  bool reported = false;
  // The first chunk triggers a report on a separate request, while this transfer is still open.
  // Returning true lets the transfer continue.
  list.sink = [&](const char*, size_t n) {
    got += n;
    if (!reported) {
      reported = true;
      Reply r = report(R"({"type":"capture","serial":"DURING"})", creds_.tech);
      EXPECT_EQ(r.status, 201) << r.body;
    }
    return true;
  };
  Reply r = perform(list);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(reported);
  // More than half the log's size arrived, so the listing was not cut short by the concurrent
  // write.
  EXPECT_GT(got, many.size() / 2);
  // The list shows the log as it was when the request began; the report is in the next.
  EXPECT_EQ(adminGet("/api/v1/events?limit=1").body.find("DURING") != std::string::npos, true);
}

TEST_P(EventsE2E, MachineInventory) {
  // Machines are keyed by serial, or by mac when there is no serial. An event with neither is left
  // out.
  writeLog(
      R"({"id":"1","time":"2026-07-01T09:00:00Z","type":"deploy","result":"success","serial":"S","model":"Lab 1","hostname":"H","image_name":"Win11"})" "\n"
      R"({"id":"2","time":"2026-07-01T10:00:00Z","type":"capture","result":"failure","serial":"S"})" "\n"
      R"({"id":"3","time":"2026-07-01T11:00:00Z","type":"deploy","result":"success","mac":"M"})" "\n"
      R"({"id":"4","time":"2026-07-01T12:00:00Z","type":"deploy","result":"success"})" "\n");
  Reply r = adminGet("/api/v1/machines");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Most recently seen first. A failed result shows as "capture (failed)". Model and hostname
  // carry over from earlier events that had them, and absent fields are omitted.
  EXPECT_EQ(r.body,
            R"([{"serial":"","mac":"M","last_seen":"2026-07-01T11:00:00Z","last_activity":"deploy","deploys":1,"captures":0},)"
            R"x({"serial":"S","model":"Lab 1","last_seen":"2026-07-01T10:00:00Z","last_activity":"capture (failed)",)x"
            R"("last_hostname":"H","deploys":1,"captures":1}])" "\n");
}

TEST_P(EventsE2E, CsvExport) {
  Reply empty = adminGet("/api/v1/events.csv");
  EXPECT_EQ(empty.status, 200);
  // The header row is written even when there are no events.
  EXPECT_EQ(empty.body, "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message\n");

  writeLog(
      R"({"id":"1","time":"2026-07-01T09:30:00.75Z","type":"deploy","result":"success","technician":"Ana Lima","serial":"S1","model":"Lab, 2","mac":"AA:BB","hostname":" PC-1","image_id":"i1","image_name":"Win \"11\"","profile":"\\.","duration_s":42,"message":"first line\nsecond, line"})" "\n"
      R"x({"id":"2","time":"2026-07-01T10:00:00Z","type":"capture","result":"failure","technician":"admin","message":"=HYPERLINK(\"http://x\",\"y\")"})x" "\n"
      "broken\n"
      R"({"id":"3","time":"2026-07-01T12:00:00+02:00","type":"deploy"})" "\n");
  Reply r = adminGet("/api/v1/events.csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/csv");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"ostrevaine-audit.csv\"");
  // The CSV is oldest first, unlike the JSON list. Fractional seconds are dropped but offsets
  // kept. The image column takes image_name, not image_id. A missing duration gives 0, the broken
  // line is skipped, fields with commas, quotes, newlines, a leading space or a backslash are
  // quoted, and a leading '=' gets an apostrophe.
  EXPECT_EQ(r.body,
            "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message\n"
            "2026-07-01T09:30:00Z,deploy,success,Ana Lima,S1,\"Lab, 2\",AA:BB,\" PC-1\",\"Win \"\"11\"\"\",\"\\.\",42,"
            "\"first line\nsecond, line\"\n"
            "2026-07-01T10:00:00Z,capture,failure,admin,,,,,,,0,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\n"
            "2026-07-01T12:00:00+02:00,deploy,,,,,,,,,0,\n");

  // A long export streams through whole.
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += R"({"id":"x","time":"2026-07-01T10:00:00Z","type":"deploy","result":"success","serial":"S)" +
            std::to_string(i) + "\"}\n";
  writeLog(many);
  Reply big = adminGet("/api/v1/events.csv");
  EXPECT_EQ(big.status, 200);
  // 20000 data rows plus the header give 20001 newlines. The S19999 row at the end confirms the
  // full stream in file order.
  EXPECT_EQ(std::count(big.body.begin(), big.body.end(), '\n'), 20001);
  EXPECT_TRUE(big.body.ends_with("2026-07-01T10:00:00Z,deploy,success,,S19999,,,,,,0,\n"));
}

// ---- Client session logs ------------------------------------------------------------------------

TEST_P(EventsE2E, ClientLogsAreNamedAfterSerialAndSession) {
  const std::string dir = server_.dataDir() + "/clientlogs";
  const struct {
    std::string query, file;
  } cases[] = {
      {"serial=5CG1234XYZ&session=run-7f3a", "5CG1234XYZ-run-7f3a.log"},
      {"session=run-7f3a", "run-7f3a.log"},
      {"serial=..%2F..&session=only", "only.log"},
      {"session=..%2F..%2Fx", "x.log"},
      {"serial=..%5C..%5CS&session=%2Fetc%2Fpasswd", "S-etcpasswd.log"},
      {"serial=A+B&session=" + std::string(100, 's'), "AB-" + std::string(64, 's') + ".log"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A distinct body per case shows if two uploads landed in the same file.
    const std::string body = "log " + std::to_string(++n) + "\n";
    Reply r = call("POST", "/api/v1/logs?" + c.query, body, creds_.tech);
    EXPECT_EQ(r.status, 204) << c.query;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(readWholeFile(dir + "/" + c.file), body) << c.query;
  }
  size_t logs = 0;
  // Only .log files are counted. Equal to the number of cases, this means no upload wrote under
  // another name.
  for (const auto& e : std::filesystem::directory_iterator(dir)) logs += e.path().extension() == ".log";
  EXPECT_EQ(logs, std::size(cases));
  EXPECT_EQ(modeOf(dir + "/run-7f3a.log"), 0644u);
  EXPECT_EQ(modeOf(dir), 0755u);

  // A session that is missing, empty, or empty after cleaning (dots, slashes, a space and a
  // non-ASCII letter all removed) is refused with 400.
  for (const char* query : {"", "serial=S", "session=", "session=..%2F.%2F", "session=%C3%A9%20."}) {
    Reply r = call("POST", std::string("/api/v1/logs?") + query, "x", creds_.tech);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, errBody("session query parameter is required")) << query;
  }
  EXPECT_EQ(call("POST", "/api/v1/logs?session=anon", "x", "").status, 401);
  EXPECT_FALSE(std::filesystem::exists(dir + "/anon.log"));

  // A second upload by the same writer replaces the first; an empty one leaves an empty file.
  EXPECT_EQ(call("POST", "/api/v1/logs?serial=S&session=r", "the first, longer upload", creds_.tech).status, 204);
  EXPECT_EQ(call("POST", "/api/v1/logs?serial=S&session=r", "second", creds_.tech).status, 204);
  EXPECT_EQ(readWholeFile(dir + "/S-r.log"), "second");
  EXPECT_EQ(call("POST", "/api/v1/logs?serial=S&session=r", "", creds_.tech).status, 204);
  EXPECT_TRUE(std::filesystem::exists(dir + "/S-r.log"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/S-r.log"), 0u);
  // The server log records each stored size: 6 bytes for "second" and 0 for the empty upload.
  EXPECT_NE(server_.log().find(" client session log S-r (6 bytes)\n"), std::string::npos) << server_.log();
  EXPECT_NE(server_.log().find(" client session log S-r (0 bytes)\n"), std::string::npos);
}

TEST_P(EventsE2E, ClientLogsStoreAtMostFourMebibytes) {
  // 5 << 20 is 5242880 bytes of repeating a–z, so any misplaced or missing byte changes the stored
  // content.
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Reply r = call("POST", "/api/v1/logs?serial=S&session=big", body, creds_.tech);
  // Still answered 204: bytes past 4194304 are dropped, not refused.
  EXPECT_EQ(r.status, 204) << r.body;
  const std::string stored = readWholeFile(server_.dataDir() + "/clientlogs/S-big.log");
  EXPECT_EQ(stored.size(), 4194304u);
  EXPECT_TRUE(stored == body.substr(0, 4194304));
  EXPECT_NE(server_.log().find(" client session log S-big (4194304 bytes)\n"), std::string::npos);

  // The connection (HTTP/1.1) or the session (HTTP/2) serves the next request.
  body.resize(4194304);
  EXPECT_EQ(call("POST", "/api/v1/logs?serial=S&session=exact", body, creds_.tech).status, 204);
  EXPECT_EQ(readWholeFile(server_.dataDir() + "/clientlogs/S-exact.log").size(), 4194304u);
}

}  // namespace
}  // namespace tarrow::testing
