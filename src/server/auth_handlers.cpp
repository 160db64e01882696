// Access control on the API: the admin and operator guards, and the endpoints of the
// first-run setup, login with lock-out, logout, password change, whoami and the
// technician access codes. All state is in the credential store.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/auth_records.h"
#include "server/browser_rules.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "util/json.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr std::string_view kSessionCookie = "ostrevaine_session";
constexpr std::string_view kBearer = "Bearer ";
constexpr size_t kMinPasswordBytes = 8;
// Auth bodies are a few short texts; a longer body is refused unread.
constexpr size_t kMaxAuthBody = 64 * 1024;

// The value of the first session cookie among the request's Cookie headers.
std::optional<std::string> sessionCookie(const http::Request& r) {
  for (const std::string& header : r.headers.values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// One decode of a body: false for an empty, unreadable or oversized body, malformed
// JSON or a value of the wrong type.
template <class T>
bool decodeBody(const std::optional<std::string>& body, T& out) {
  return body && !json::decodeInto(*body, out);
}
template <class T>
bool decodeBody(http::Request& r, T& out) {
  return decodeBody(readBody(r, kMaxAuthBody), out);
}

void writeNoContent(http::ResponseWriter& w) { w.writeHeader(204); }

// The attributes of the session cookie, the same on the cookie that deletes it.
// Secure as well: the session must never travel to a plain-HTTP service on this host.
constexpr std::string_view kCookieAttributes = "HttpOnly; Secure; SameSite=Strict";

void setSessionCookie(http::ResponseWriter& w, const std::string& token) {
  w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; {}", kSessionCookie, token,
                                           std::chrono::seconds(kSessionLife).count(), kCookieAttributes));
}

// A 429 that says when to come back, in whole seconds rounded up.
void writeTooMany(http::ResponseWriter& w, std::chrono::nanoseconds left, std::string_view what) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
  w.header().set("Retry-After", std::to_string(secs));
  writeErr(w, 429, fmt::format("{} \xE2\x80\x94 try again in {} seconds", what, secs));
}

// The operator guard's refusal: 429 for a Bearer code from a client whose wrong codes
// hold its codes back, else 401.
void refuseOperator(auth& a, http::ResponseWriter& w, const http::Request& r) {
  if (std::string_view(r.headers.get("Authorization")).starts_with(kBearer)) {
    if (auto [left, locked] = a.codeLockedOut(clientKey(r.remoteAddr)); locked)
      return writeTooMany(w, left, "too many wrong access codes");
  }
  writeErr(w, 401, "technician access code or admin login required");
}

}  // namespace

std::string clientKey(const std::string& addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':')
      return addr.substr(1, close - 1);
    return addr;
  }
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

// ---- Guards -------------------------------------------------------------------------------

bool Server::isAdmin(http::Request& r) const {
  auto token = sessionCookie(r);
  if (!token) return false;
  if (!r.onLoop()) return auth_->validSession(*token);
  auto valid = auth_->tryValidSession(*token);
  if (!valid) r.deferToThread();
  return valid.value_or(false);
}

std::pair<std::string, bool> Server::techFromRequest(http::Request& r) const {
  // Only the exact scheme word with one blank; the rest goes to the check as it is.
  std::string value = r.headers.get("Authorization");
  if (value.size() < kBearer.size() || !std::string_view(value).starts_with(kBearer)) return {{}, false};
  std::string code = value.substr(kBearer.size()), client = clientKey(r.remoteAddr);
  if (!r.onLoop()) return auth_->checkTechCode(code, client);
  auto tech = auth_->tryCheckTechCode(code, client);
  if (!tech) r.deferToThread();
  return tech.value_or(std::pair<std::string, bool>{});
}

http::Handler Server::requireAdmin(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    bool admin = isAdmin(r);
    if (r.deferred()) return;  // it goes to a thread
    if (!admin) return writeErr(w, 401, "admin login required");
    if (refuseCrossSite(w, r)) return;
    r.tech.reset();
    h(w, r);
  };
}

http::Handler Server::requireOperator(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    bool admin = isAdmin(r);
    if (r.deferred()) return;  // it goes to a thread
    if (admin) {  // the cookie first: the administrator, whatever else is sent
      if (refuseCrossSite(w, r)) return;
      r.tech.reset();
      return h(w, r);
    }
    auto [name, ok] = techFromRequest(r);
    if (r.deferred()) return;
    if (!ok) return refuseOperator(*auth_, w, r);
    r.tech = std::move(name);
    h(w, r);
  };
}

// ---- Sessions -------------------------------------------------------------------------------

bool Server::startSession(http::ResponseWriter& w) {
  auto token = auth_->newSession();
  if (!token) {
    writeErr(w, 500, token.error().message());
    return false;
  }
  setSessionCookie(w, *token);
  return true;
}

void Server::handleAuthStatus(http::ResponseWriter& w, http::Request& r) {
  bool admin = isAdmin(r);
  if (r.deferred()) return;  // it goes to a thread
  writeJSON(w, 200, protocol::AuthStatus{auth_->setupRequired(), admin});
}

void Server::handleAuthSetup(http::ResponseWriter& w, http::Request& r) {
  // The small body is taken in whole before any answer, so that a refusal does not
  // cut off a client still sending it (an HTTP/2 stream would be reset); it is only
  // decoded when the setup can go on.
  auto body = readBody(r, kMaxAuthBody);
  if (!auth_->setupRequired()) return writeErr(w, 409, "admin password is already set");
  protocol::SetupRequest req;
  if (!decodeBody(body, req) || req.Password.size() < kMinPasswordBytes)
    return writeErr(w, 400, "password must be at least 8 characters");
  // The check and the setting are one step of the store: of two setups arriving
  // together one sets the password and the other is refused here.
  if (Error e = auth_->setupAdminPassword(req.Password)) {
    if (e.is(ErrPasswordAlreadySet)) return writeErr(w, 409, "admin password is already set");
    return writeErr(w, 500, e.message());
  }
  if (!startSession(w)) return;
  writeJSON(w, 200, protocol::AuthStatus{false, true});
}

void Server::handleLogin(http::ResponseWriter& w, http::Request& r) {
  const std::string client = clientKey(r.remoteAddr);
  auto refuse = [&](std::chrono::nanoseconds left) { writeTooMany(w, left, "too many failed attempts"); };
  auto body = readBody(r, kMaxAuthBody);  // taken in whole before any answer, as in setup
  if (auto [left, locked] = auth_->lockedOut(client); locked) return refuse(left);
  protocol::LoginRequest req;
  if (!decodeBody(body, req)) return writeErr(w, 400, "body must be JSON: {\"password\": \"...\"}");
  // Attempts in progress count towards the lock, so parallel guesses cannot outrun it;
  // beyond the global limit only hosts that have not failed may try.
  if (auto [left, locked] = auth_->beginAttempt(client); locked) return refuse(left);
  // The check and the new session are one step: a password changed meanwhile opens nothing.
  auto session = auth_->loginSession(req.Password);
  if (session && !*session) {
    auth_->recordFailure(client);
    return writeErr(w, 401, "wrong password");
  }
  auth_->clearFailures(client);
  if (!session) return writeErr(w, 500, session.error().message());
  setSessionCookie(w, **session);
  writeJSON(w, 200, protocol::AuthStatus{false, true});
}

void Server::handleLogout(http::ResponseWriter& w, http::Request& r) {
  if (auto token = sessionCookie(r)) auth_->dropSession(*token);
  w.header().add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; {}", kSessionCookie, kCookieAttributes));
  writeNoContent(w);
}

void Server::handlePasswordChange(http::ResponseWriter& w, http::Request& r) {
  protocol::PasswordChangeRequest req;
  if (!decodeBody(r, req) || req.New.size() < kMinPasswordBytes)
    return writeErr(w, 400, "new password must be at least 8 characters");
  if (!auth_->checkAdminPassword(req.Current)) return writeErr(w, 401, "current password is wrong");
  // Every other session ends; the caller's stays.
  if (Error e = auth_->setAdminPassword(req.New, sessionCookie(r).value_or(std::string())))
    return writeErr(w, 500, e.message());
  writeNoContent(w);
}

void Server::handleWhoami(http::ResponseWriter& w, http::Request& r) {
  if (r.tech) return writeJSON(w, 200, protocol::WhoamiReply{"technician", *r.tech});
  writeJSON(w, 200, protocol::WhoamiReply{"admin", {}});
}

// ---- Technician access codes --------------------------------------------------------------

void Server::handleTechList(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, auth_->listTechs());
}

void Server::handleTechCreate(http::ResponseWriter& w, http::Request& r) {
  protocol::TechCreateRequest req;
  std::string name;
  if (decodeBody(r, req)) name = trimSpace(req.Name);
  if (name.empty()) return writeErr(w, 400, "technician name is required");
  auto made = auth_->createTech(name);
  if (!made) return writeErr(w, 500, made.error().message());
  writeJSON(w, 201, protocol::TechCreateReply{made->first, made->second});
}

void Server::handleTechDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto removed = auth_->revokeTech(id);
  // The code is refused from now on; say so when the removal could not be saved.
  if (!removed) return writeErr(w, 500, removed.error().message());
  if (!*removed) return writeErr(w, 404, "no such access code");
  writeNoContent(w);
}

// ---- Monitoring tokens ---------------------------------------------------------------------

bool Server::monitorFromRequest(const http::Request& r) const {
  std::string value = r.headers.get("Authorization");
  if (value.size() < kBearer.size() || !std::string_view(value).starts_with(kBearer)) return false;
  return auth_->checkMonitorToken(value.substr(kBearer.size()), clientKey(r.remoteAddr));
}

void Server::handleMonitorList(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, auth_->listMonitors()); }

void Server::handleMonitorCreate(http::ResponseWriter& w, http::Request& r) {
  protocol::TechCreateRequest req;
  std::string name;
  if (decodeBody(r, req)) name = trimSpace(req.Name);
  if (name.empty()) return writeErr(w, 400, "a name for the monitoring token is required");
  auto made = auth_->createMonitor(name);
  if (!made) return writeErr(w, 500, made.error().message());
  writeJSON(w, 201, protocol::TechCreateReply{made->first, made->second});
}

void Server::handleMonitorDelete(http::ResponseWriter& w, http::Request& r) {
  auto removed = auth_->revokeMonitor(r.pathValue("id"));
  if (!removed) return writeErr(w, 500, removed.error().message());
  if (!*removed) return writeErr(w, 404, "no such monitoring token");
  writeNoContent(w);
}

}  // namespace tarrow::server
