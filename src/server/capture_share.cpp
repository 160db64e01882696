// What every drop shares, whatever makes it: the names that follow from a capture id,
// the password, the host clients use, and how a drop's tool is run.
#include "server/capture_share.h"

#include <boost/asio/ip/host_name.hpp>

#include "os/dir.h"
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
constexpr std::string_view kNamePrefix = "VSQ";
constexpr size_t kIdLength = 12;

// Upper-cases ASCII letters only and leaves every other byte as it is, so "a1b2" becomes "A1B2".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// host and port of "host:port" or "[host]:port"; false when the text does not split so.
bool splitHostPort(std::string_view hostport, std::string& host) {
  // Bracketed form: "[::1]:8080" gives "::1". "[::1]" with no port fails here because nothing
  // follows the "]", and requestHost then strips the brackets itself.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return false;
    host = hostport.substr(1, close - 1);
    return hostport.find_first_of("[]", close + 1) == std::string_view::npos;
  }
  // Splits at the last colon, so "example:80" gives "example". A bare IPv6 address such as "::1"
  // still holds a colon before that point and is refused.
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
  // A failed lookup yields the empty string, which callers treat as no host name.
  return ec ? std::string() : name;
}

std::string requestHost(const http::Request& r) {
  std::string value = r.headers.get("Host");
  std::string host;
  // A Host header without a port is used whole. An empty or missing header leaves host empty and
  // falls through to the machine's name.
  if (!splitHostPort(value, host)) host = value;
  size_t first = host.find_first_not_of("[]");
  // Trims brackets from both ends, so "[::1]" becomes "::1". A value made only of brackets becomes
  // empty.
  host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of("[]") - first + 1);
  if (!host.empty()) return host;
  std::string name = serverHostName();
  return name.empty() ? "localhost" : name;
}

Result<std::string> randomCapturePassword() {
  // Takes one random byte per password character, and each byte picks a letter of the alphabet by
  // remainder.
  Result<std::string> raw = randomBytes(kPasswordRandomChars);
  if (!raw) return raw.error();
  std::string pw(kPasswordPrefix);
  for (unsigned char b : *raw) pw += kPasswordAlphabet[b % kPasswordAlphabet.size()];
  return pw;
}

Error runCaptureCommand(const std::string& program, const std::vector<std::string>& args) {
  return captureCommandError(program, runProgram(program, args));
}

Error captureCommandError(const std::string& program, const Result<ProcessResult>& run) {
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
  // Only the failure and the trimmed output go into the message; the arguments never do, because
  // they may hold the password.
  std::string text = program + " failed: " + failure.message();
  if (!output.empty()) text += ": " + output;
  // The message is wrapped around the underlying error, so callers can still match it.
  return Error::wrapped(std::move(text), failure);
}

void removeStagingDir(const captureDrop& d) {
  // An empty Dir means the drop names no directory, and nothing is removed.
  if (d.Dir.empty()) return;
  // A directory already gone is fine.
  if (Error e = os::removeAll(cleanPath(d.Dir)))
    logf("direct capture cleanup: failed to remove staging dir {}: {}", d.Dir, e.message());
}

captureDrop captureDropNames(const std::string& id) {
  captureDrop d;
  // Id "0123abcdef45" gives LocalUser "VSQ0123ABCDEF45" and ShareName "VSQ0123ABCDEF45$".
  d.LocalUser = std::string(kNamePrefix) + upper(id);
  d.ShareName = d.LocalUser + "$";
  return d;
}

Result<captureDrop> newCaptureDrop(const std::string& id, const std::string& dir, const std::string& host) {
  captureDrop d = captureDropNames(id);
  std::string hostName = serverHostName();
  // Without a readable host name the bare account name is used.
  d.Username = hostName.empty() ? d.LocalUser : hostName + "\\" + d.LocalUser;
  Result<std::string> pw = randomCapturePassword();
  if (!pw) return pw.error();
  d.Share = "\\\\" + host + "\\" + d.ShareName;
  d.UNCPath = d.Share + "\\capture.wim";
  d.Password = *pw;
  d.Dir = dir;
  return d;
}

std::string captureIdOfAccount(std::string_view name) {
  // Needs exactly 3 + 12 = 15 characters. Lower-case letters are refused below, and hex letters
  // are lowered again, so this reverses captureDropNames for ids of 12 lower-case hex characters.
  if (name.size() != kNamePrefix.size() + kIdLength || !name.starts_with(kNamePrefix)) return "";
  std::string id(name.substr(kNamePrefix.size()));
  if (id.find_first_not_of("0123456789ABCDEF") != std::string::npos) return "";
  for (char& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

std::string captureIdOfShare(std::string_view name) {
  // Drops the trailing "$" and then applies the account rule to the rest.
  if (!name.ends_with('$')) return "";
  return captureIdOfAccount(name.substr(0, name.size() - 1));
}

}  // namespace tarrow::server
