// The driver-pack endpoints: the administrator lists, uploads and removes packs; a
// deploy client asks which packs fit its hardware model and downloads them with byte
// ranges. Each handler takes the current store once and works on it to the end of
// the request.
#include <string>
#include <string_view>
#include <vector>

#include "http/content.h"
#include "os/file.h"
#include "protocol/driver_records.h"
#include "server/digest_fields.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/upload_room.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

// "a, b,,c" -> {"a", " b", "", "c"}: every comma splits; the store trims and drops.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

void Server::handleListDrivers(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, getStore()->ListDrivers());
}

void Server::handleMatchDrivers(http::ResponseWriter& w, http::Request& r) {
  protocol::DriverMatchReply reply;
  reply.Model = r.query().get("model");  // echoed exactly as sent
  reply.Packs = getStore()->MatchDrivers(reply.Model);
  writeJSON(w, 200, reply);
}

void Server::handleUploadDriver(http::ResponseWriter& w, http::Request& r) {
  const http::Query& q = r.query();
  std::string name(trimSpace(q.get("name")));
  if (name.empty()) {
    writeErr(w, 400, "query parameter 'name' is required");  // the body is not read
    return;
  }
  std::vector<std::string> models;
  if (std::string m = q.get("models"); !m.empty()) models = splitCommas(m);
  std::string createdBy = r.tech && !r.tech->empty() ? *r.tech : "web console";

  Result<std::string> expected = expectedUploadDigest(r);  // the body is not read
  if (!expected) return writeErr(w, 400, expected.error().message());
  std::shared_ptr<store::Store> st = getStore();
  if (Error e = checkUploadRoom(r, st->Dir())) {
    writeErr(w, uploadErrStatus(e), "driver upload failed: " + e.message());  // the body is not read
    return;
  }
  auto tracked = transfers_.track(Transfers::Kind::upload, w, r, "driver_pack", "", name, uint64_t(r.contentLength.value_or(0)));
  Result<store::DriverPack> pack = st->CreateDriver(name, models, createdBy, r.body(), *expected);
  // The store moved between the fetch and the start (the body is still unread).
  if (pack.error().is(store::ErrStoreMoved))
    pack = getStore()->CreateDriver(name, models, createdBy, r.body(), *expected);
  if (pack.error().is(store::ErrDigestMismatch)) return writeErr(w, 400, pack.error().message());
  if (!pack) {
    writeErr(w, uploadErrStatus(pack.error()), "driver upload failed: " + pack.error().message());
    return;
  }
  writeJSON(w, 201, *pack);
}

void Server::handleDownloadDriver(http::ResponseWriter& w, http::Request& r) {
  Result<store::OpenDriverPack> open = getStore()->OpenDriver(r.pathValue("id"));
  if (!open) {
    if (open.error().is(store::ErrDriverPackNotFound)) writeErr(w, 404, "no such driver pack");
    else writeErr(w, 500, operatorErrorText(*this, "download failed", open.error()));
    return;
  }
  if (open->pack.Integrity == "corrupt" && r.tech)
    return writeErr(w, 409, corruptFileText("driver pack", open->pack.ID));
  std::string fileName = open->pack.ID + ".zip";
  Result<int64_t> size = os::descriptorSize(open->file.fd(), fileName);
  if (!size) return writeErr(w, 500, size.error().message());
  w.header().set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  setReprDigest(w, open->pack.SHA256);
  auto tracked = transfers_.track(Transfers::Kind::download, w, r, "driver_pack", open->pack.ID, open->pack.Name, uint64_t(*size));
  http::serveContent(w, r, fileName, open->pack.CreatedAt, open->file.fd(), *size);
}  // the file closes with `open`

void Server::handleVerifyDriver(http::ResponseWriter& w, http::Request& r) {
  Result<store::DriverPack> pack = getStore()->VerifyDriver(r.pathValue("id"));
  if (pack) return writeJSON(w, 200, *pack);
  writeVerifyErr(w, "no such driver pack", pack.error());
}

void Server::handleDeleteDriver(http::ResponseWriter& w, http::Request& r) {
  Error e = getStore()->DeleteDriver(r.pathValue("id"));
  if (e.is(store::ErrDriverPackNotFound)) writeErr(w, 404, "no such driver pack");
  else if (e) writeErr(w, 500, e.message());
  else w.writeHeader(204);
}

}  // namespace tarrow::server
