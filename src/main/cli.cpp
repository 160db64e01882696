/*
 * Reads the command line and turns the listen address into what the start-up line and discovery
 * announce. dispatchWord looks only at the first word after the program name. The run flags are
 * defined on a FlagSet whose targets are the fields of one runOptions, so parsing fills it
 * directly, and parseRunFlags adds the exit on help or error. apiPort and consoleURLs both rely on
 * splitPort, so they agree on where host and port divide.
 */
#include "main/cli.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "main/flags.h"
#include "os/host.h"

namespace tarrow::cli {

std::string usageText() {
  return "ostrevaine-server — the Ostrevaine Tarrow\n"
         "\n"
         "  ostrevaine-server [flags]      run the Tarrow (console)\n"
         "  ostrevaine-server install [flags]   install + start as a Windows service\n"
         "  ostrevaine-server uninstall    stop + remove the service\n"
         "  ostrevaine-server start|stop   control the installed service\n"
         "\n"
         "Run flags (also passed through by install):\n"
         "  -data <dir>     server state directory (default \"data\")\n"
         "  -store <path>   image store dir or UNC share\n"
         "  -addr <addr>    HTTPS listen address (default \":8967\")\n"
         "  -name <name>    server name shown to clients\n"
         "  -no-discovery   disable UDP LAN discovery";
}

Dispatch dispatchWord(const std::vector<std::string>& args) {
  if (args.size() < 2) return Dispatch::run;
  const std::string& w = args[1];
  if (w == "-h" || w == "help" || w == "--help") return Dispatch::usage;
  if (w == "install" || w == "uninstall" || w == "start" || w == "stop")
    return Dispatch::serviceControl;
  return Dispatch::run;
}

std::variant<runOptions, int> parseRunFlagsTo(const std::string& setName,
                                              const std::vector<std::string>& args,
                                              std::ostream& err) {
  runOptions o;
  FlagSet fs(setName);
  fs.defineString("data", "data",
                  "server state directory (config, credentials, certificate, default image store)",
                  &o.cfg.DataDir);
  fs.defineString("store", "",
                  "image store directory — local path or UNC share (overrides the saved setting)",
                  &o.cfg.StoreDir);
  fs.defineString("addr", ":8967", "HTTPS listen address for the API and web console", &o.addr);
  fs.defineString("name", defaultName(), "server name shown to clients", &o.cfg.Name);
  fs.defineBool("no-discovery", false, "disable the UDP LAN discovery responder", &o.noDiscovery);

  ParseOutcome out = fs.parse(args, err);
  // On help or a parse error the result is just the status (0 or 2), and the partly filled options
  // are dropped; Version is set only on success.
  if (out.kind != ParseOutcome::Kind::ok) return out.exitStatus();
  o.cfg.Version = kVersion;
  return o;
}

runOptions parseRunFlags(const std::string& setName, const std::vector<std::string>& args) {
  auto r = parseRunFlagsTo(setName, args, std::cerr);
  if (const int* status = std::get_if<int>(&r)) {
    std::cerr.flush();
    // The process ends here, so the caller never receives options from a failed or help-only
    // parse.
    std::exit(*status);
  }
  return std::get<runOptions>(std::move(r));
}

namespace {

// The port text of "host:port", split at the last colon. Fails (nullopt) when there
// is no colon, when an unbracketed host holds a colon, when a bracketed host is not
// followed directly by the port's colon, or on a stray bracket.
std::optional<std::string_view> splitPort(std::string_view a) {
  // The last colon splits host from port, so "[::1]:8443" gives "8443" and ":8967" gives "8967"
  // with an empty host.
  size_t i = a.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;  // the parts searched for stray '[' and ']'
  // For a bracketed host the first ']' must sit right before that colon; j and k then skip the
  // opening bracket and everything up to the closing one, so any further bracket fails.
  if (a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    j = 1;
    k = end + 1;
  } else if (a.substr(0, i).find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host needs brackets
  }
  if (a.find('[', j) != std::string_view::npos) return std::nullopt;
  if (a.find(']', k) != std::string_view::npos) return std::nullopt;
  return a.substr(i + 1);
}

}  // namespace

int apiPort(std::string_view addr) {
  auto port = splitPort(addr);
  if (!port || port->empty()) return kDefaultApiPort;
  // Digits only: no sign, no blanks, and a number a port can be.
  int n = 0;
  const char* first = port->data();
  const char* last = first + port->size();
  auto [p, ec] = std::from_chars(first, last, n);
  // from_chars on int reads a leading '-', hence the check on *first; "h:70000", "h:8x" and "h:-1"
  // all give the default.
  if (ec != std::errc() || p != last || *first == '-' || n > 65535) return kDefaultApiPort;
  return n;
}

std::vector<std::string> consoleURLs(std::string_view addr, const std::vector<std::string>& localIPs) {
  const std::string port = std::to_string(apiPort(addr));
  auto url = [&](std::string_view host) {
    bool v6 = host.find(':') != std::string_view::npos;
    return fmt::format("https://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
  };
  std::string_view host;
  // When the address does not split, host stays empty and the all-addresses list is built, with
  // the default port.
  if (splitPort(addr)) {
    host = addr.substr(0, addr.rfind(':'));
    // "[::]:8967" leaves "::" here, which counts as listening everywhere.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host != "0.0.0.0" && host != "::") return {url(host)};
  std::vector<std::string> out{url("localhost")};
  for (const auto& ip : localIPs) out.push_back(url(ip));
  return out;
}

std::string defaultName() {
  std::string name = os::hostName();
  return name.empty() ? "tarrow" : name;
}

void fatalMessage(const std::string& message) {
  // Flushing standard output first puts anything written before the fatal line ahead of it.
  std::cout.flush();
  std::string line = "ostrevaine-server: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace tarrow::cli
