// The audit endpoints: clients report their deploys and captures, and the
// administrator lists the log newest first, reads the machine inventory and downloads
// the log as CSV. Every request reads events.ndjson afresh, as it was when the request
// began, without holding up the reports that arrive meanwhile.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/event_records.h"
#include "server/events.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/server.h"
#include "util/json.h"
#include "util/log.h"

namespace tarrow::server {

using protocol::Event;

namespace {

constexpr char kBadReport[] = "body must be an event with a type";
constexpr char kReportTooLarge[] = "event is too large (at most 1 MiB as stored)";
// A reply list is written out in pieces of about this size.
constexpr size_t kListChunk = 64 * 1024;

enum class BodyRead { ok, tooLarge, failed };

// The whole body into `out`, unless it is longer than `limit`.
BodyRead readBody(http::Request& r, size_t limit, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    auto n = r.body().read(buf, sizeof buf);
    if (!n) return BodyRead::failed;
    if (*n == 0) return BodyRead::ok;
    if (out.size() + *n > limit) return BodyRead::tooLarge;
    out.append(buf, *n);
  }
}

// The "limit" parameter: a decimal integer with an optional sign; nothing when the
// text is not one or does not fit.
std::optional<int64_t> parseLimit(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return std::nullopt;
  }
  return neg ? -n : n;
}

// A log that cannot be read through is answered with 500 before anything is sent; a
// snapshot whose lines are all readable is then streamed.
Result<eventSnapshot> readableSnapshot(eventLog& log) {
  Result<eventSnapshot> snap = log.snapshot();
  if (!snap) return snap.error();
  if (Error err = log.checkLines(*snap)) return err;
  return snap;
}

}  // namespace

void Server::handleReportEvent(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  switch (readBody(r, kMaxEventLine, body)) {
    case BodyRead::ok: break;
    case BodyRead::tooLarge: return writeErr(w, 400, kReportTooLarge);
    case BodyRead::failed: return writeErr(w, 400, kBadReport);
  }
  protocol::EventReport rep;
  if (json::decodeInto(body, rep) || rep.Type.empty()) return writeErr(w, 400, kBadReport);

  Result<std::string> id = newEventID();
  if (!id) return writeErr(w, 500, id.error().message());
  Event e;
  e.ID = std::move(*id);
  e.Time = now();
  e.Type = std::move(rep.Type);
  e.Result = std::move(rep.Result);
  e.Technician = r.tech && !r.tech->empty() ? *r.tech : "admin";
  e.Serial = std::move(rep.Serial);
  e.Model = std::move(rep.Model);
  e.MAC = std::move(rep.MAC);
  e.Hostname = std::move(rep.Hostname);
  e.ImageID = std::move(rep.ImageID);
  e.ImageName = std::move(rep.ImageName);
  e.Profile = std::move(rep.Profile);
  e.DurationS = rep.DurationS;
  e.Message = std::move(rep.Message);
  if (Error err = events_->append(e)) {
    if (err.is(ErrEventTooLarge)) return writeErr(w, 400, kReportTooLarge);
    return writeErr(w, 500, operatorErrorText(*this, "event report failed", err));
  }
  writeJSON(w, 201, e);
}

void Server::handleListEvents(http::ResponseWriter& w, http::Request& r) {
  // Only a limit above 0 shortens the list; one at or above the count gives them all.
  std::optional<int64_t> limit = parseLimit(r.query().get("limit"));
  const int64_t keep = limit && *limit > 0 ? *limit : std::numeric_limits<int64_t>::max();
  Result<eventSnapshot> snap = readableSnapshot(*events_);
  if (!snap) return writeErr(w, 500, snap.error().message());
  // The array writeJSON would give, written newest first as the file is read
  // backwards, a piece at a time: the newest events cost the same however long the
  // log is, and memory does not grow with it.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  std::string out = "[";
  int64_t n = 0;
  Error err = snap->forEachNewestFirst([&](Event&& e) {
    if (n > 0) out += ',';
    appendEventJSON(out, e);
    if (out.size() >= kListChunk) {
      if (!w.write(out)) return false;  // the client has gone
      out.clear();
    }
    return ++n < keep;
  });
  if (err) return logf("WARNING: event list cut short: {}", err.message());
  out += "]\n";
  w.write(out);
}

void Server::handleMachines(http::ResponseWriter& w, http::Request&) {
  machineFolder machines;
  Result<eventSnapshot> snap = events_->snapshot();
  if (!snap) return writeErr(w, 500, snap.error().message());
  Error err = snap->forEach([&](Event&& e) {
    machines.add(e);
    return true;
  });
  if (err) return writeErr(w, 500, err.message());
  writeJSON(w, 200, machines.take());
}

void Server::handleEventsCSV(http::ResponseWriter& w, http::Request&) {
  Result<eventSnapshot> snap = readableSnapshot(*events_);
  if (!snap) return writeErr(w, 500, snap.error().message());
  w.header().set("Content-Type", "text/csv");
  w.header().set("Content-Disposition", "attachment; filename=\"ostrevaine-audit.csv\"");
  w.writeHeader(200);
  csvWriter csv([&](std::string_view bytes) { return w.write(bytes); });
  csv.record(csvHeader());
  Error err = snap->forEach([&](Event&& e) { return writeEventCSV(csv, e); });
  csv.flush();
  if (err) logf("WARNING: CSV export of the audit log cut short: {}", err.message());
}

}  // namespace tarrow::server
