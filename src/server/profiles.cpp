// The deployment-profile endpoints: the administrator saves and removes profiles; the
// administrator and technicians read them whole (the deploy client needs the account
// password and the domain-join data to finish a machine) and draw sequence numbers
// for computer names. Each handler takes the current store once.
#include <algorithm>
#include <optional>
#include <string>

#include "protocol/driver_records.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "util/json.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

// A profile is a few short texts and a domain-join blob of some KiB. At most this
// much of a body is read; a first value that does not end within it is refused.
constexpr size_t kMaxProfileBody = 1 << 20;

constexpr char kBadProfile[] = "body must be a profile with a non-empty name";

// A profile from the request body, or nothing when the body is not a profile with a
// non-blank name. The name is kept as sent.
std::optional<protocol::DeployProfile> profileFromBody(http::Request& r) {
  std::optional<std::string> body = readBodyPrefix(r, kMaxProfileBody);
  if (!body) return std::nullopt;
  std::optional<json::Value> v = decodeFirstValue(std::move(*body));
  protocol::DeployProfile p;
  if (!v || json::read(*v, p) || trimSpace(p.Name).empty()) return std::nullopt;
  return p;
}

// 404 with `notFound` for the store's not-found error, 500 with the text otherwise
// (without the server's paths: technicians draw sequence numbers).
void writeProfileErr(http::ResponseWriter& w, const Error& e, const char* notFound, const Server& s) {
  if (e.is(store::ErrProfileNotFound)) writeErr(w, 404, notFound);
  else writeErr(w, 500, operatorErrorText(s, "profiles", e));
}

}  // namespace

void Server::handleListProfiles(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, getStore()->ListProfiles());
}

void Server::handleGetProfile(http::ResponseWriter& w, http::Request& r) {
  Result<store::DeployProfile> p = getStore()->GetProfile(r.pathValue("id"));
  if (!p) return writeProfileErr(w, p.error(), "no such profile", *this);
  writeJSON(w, 200, *p);
}

void Server::handleSaveProfile(http::ResponseWriter& w, http::Request& r) {
  std::optional<protocol::DeployProfile> p = profileFromBody(r);
  if (!p) return writeErr(w, 400, kBadProfile);
  Result<store::DeployProfile> saved = getStore()->SaveProfile(std::move(*p));
  if (!saved) return writeProfileErr(w, saved.error(), "no such profile to update", *this);
  writeJSON(w, 200, *saved);
}

void Server::handleDeleteProfile(http::ResponseWriter& w, http::Request& r) {
  Error e = getStore()->DeleteProfile(r.pathValue("id"));
  if (e) return writeProfileErr(w, e, "no such profile", *this);
  w.writeHeader(204);
}

void Server::handleAllocateSeq(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> n = getStore()->AllocateSeq(r.pathValue("id"));  // no body is read
  if (!n) return writeProfileErr(w, n.error(), "no such profile", *this);
  writeJSON(w, 200, protocol::SeqReply{*n});
}

}  // namespace tarrow::server
