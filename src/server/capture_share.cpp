#include "server/capture_share.h"

#include <boost/asio/ip/host_name.hpp>

#include <filesystem>
#include <string_view>

#include "util/fsutil.h"
#include "util/log.h"
#include "util/process.h"
#include "util/random.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr std::string_view kPasswordPrefix = "V7q-";
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr size_t kPasswordRandomChars = 22;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// host and port of "host:port" or "[host]:port"; false when the text does not split so.
bool splitHostPort(std::string_view hostport, std::string& host) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return false;
    host = hostport.substr(1, close - 1);
    return hostport.find_first_of("[]", close + 1) == std::string_view::npos;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find_first_of(":[]") != std::string_view::npos) return false;  // too many colons
  if (hostport.find_first_of("[]", colon) != std::string_view::npos) return false;
  host = h;
  return true;
}

}  // namespace

std::string serverHostName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

std::string requestHost(const http::Request& r) {
  std::string value = r.headers.get("Host");
  std::string host;
  if (!splitHostPort(value, host)) host = value;
  size_t first = host.find_first_not_of("[]");
  host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of("[]") - first + 1);
  if (!host.empty()) return host;
  std::string name = serverHostName();
  return name.empty() ? "localhost" : name;
}

Result<std::string> randomCapturePassword() {
  Result<std::string> raw = randomBytes(kPasswordRandomChars);
  if (!raw) return raw.error();
  std::string pw(kPasswordPrefix);
  for (unsigned char b : *raw) pw += kPasswordAlphabet[b % kPasswordAlphabet.size()];
  return pw;
}

Error runCaptureCommand(const std::string& program, const std::vector<std::string>& args) {
  Result<ProcessResult> run = runProgram(program, args);
  Error failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else if (!run->success()) {
    failure = Error::make(run->statusText());
    output = std::string(trimSpace(run->output));
  } else {
    return {};
  }
  std::string text = program + " failed: " + failure.message();
  if (!output.empty()) text += ": " + output;
  return Error::wrapped(std::move(text), failure);
}

captureDrop captureDropNames(const std::string& id) {
  captureDrop d;
  d.LocalUser = "VSQ" + upper(id);
  d.ShareName = d.LocalUser + "$";
  return d;
}

Result<captureDrop> setupCaptureDrop(const std::string& id, const std::string& dir, const std::string& host) {
  captureDrop d = captureDropNames(id);
  std::string hostName = serverHostName();
  d.Username = hostName.empty() ? d.LocalUser : hostName + "\\" + d.LocalUser;

  Result<std::string> pw = randomCapturePassword();
  if (!pw) return pw.error();  // nothing created yet

  d.Share = "\\\\" + host + "\\" + d.ShareName;
  d.UNCPath = d.Share + "\\capture.wim";
  d.Password = *pw;
  d.Dir = dir;

  if (Error e = runCaptureCommand("net.exe", {"user", d.LocalUser, d.Password, "/add", "/expires:never",
                                              "/passwordchg:no", "/y"}))
    return e;  // the account was not created: nothing to undo
  if (Error e = runCaptureCommand("icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                                 "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                                 d.LocalUser + ":(OI)(CI)M"})) {
    cleanupCaptureDrop(d);
    return e;
  }
  if (Error e = runCaptureCommand("net.exe", {"share", d.ShareName + "=" + dir, "/grant:" + d.LocalUser + ",FULL",
                                              "/remark:Ostrevaine direct capture"})) {
    cleanupCaptureDrop(d);
    return e;
  }
  return d;
}

void cleanupCaptureDrop(const captureDrop& d) {
  if (!d.ShareName.empty()) {
    if (Error e = runCaptureCommand("net.exe", {"share", d.ShareName, "/delete", "/y"}))
      logf("direct capture cleanup: failed to remove share {}: {}", d.ShareName, e.message());
  }
  const std::string& user = d.LocalUser.empty() ? d.Username : d.LocalUser;
  if (!user.empty()) {
    if (Error e = runCaptureCommand("net.exe", {"user", user, "/delete"}))
      logf("direct capture cleanup: failed to remove local user {}: {}", user, e.message());
  }
  if (!d.Dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(cleanPath(d.Dir), ec);  // a directory already gone is fine
    if (ec) logf("direct capture cleanup: failed to remove staging dir {}: {}", d.Dir, ec.message());
  }
}

void removeOrphanedCaptureDrop(const std::string& id) {
  const captureDrop d = captureDropNames(id);
  if (!findProgram("net.exe").ok()) {
    logf("capture cleanup: no share {} or local user {} to remove for orphaned capture {}: net.exe is not "
         "available on this server",
         d.ShareName, d.LocalUser, id);
    return;
  }
  logf("capture cleanup: removing share {} and local user {} of orphaned capture {}", d.ShareName, d.LocalUser, id);
  cleanupCaptureDrop(d);
}

}  // namespace tarrow::server
