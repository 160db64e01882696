// The program's command line: the usage text, the first-word dispatch, the run flags
// and the small helpers the console and service runs share (listen port, default
// server name, fatal exit).
//
// Thread-safety: free functions without shared state; the exiting ones (fatalf,
// parseRunFlags) are meant for start-up and the service control commands.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/config.h"

namespace tarrow::cli {

// The program's version text, fixed by the build.
constexpr const char* kVersion = TARROW_VERSION;

// The port announced when the listen address names none that can be read.
constexpr int kDefaultApiPort = 8967;

// The parsed run flags.
struct runOptions {
  server::Config cfg;        // DataDir (-data), StoreDir (-store), Name (-name), Version
  std::string addr;          // HTTPS listen address (-addr)
  bool noDiscovery = false;  // -no-discovery
};

// The usage text, without a newline after its last line.
std::string usageText();

// What the first word after the program name asks for.
enum class Dispatch { usage, serviceControl, run };

// `args` is the whole argument list, the program name first. The word after it is
// compared exactly: "-h", "help", "--help" ask for the usage text; "install",
// "uninstall", "start", "stop" are service control commands; anything else (or no
// word at all) is a run.
Dispatch dispatchWord(const std::vector<std::string>& args);

// Parses the run flags in `args` (the program name not included) under the flag-set
// name `setName` ("run", or "install" for the install command). Words after the flags
// are ignored. On a help request or a parse error the parser's output has gone to
// `err` and the result is the exit status (0 or 2).
std::variant<runOptions, int> parseRunFlagsTo(const std::string& setName,
                                              const std::vector<std::string>& args,
                                              std::ostream& err);

// As parseRunFlagsTo with standard error, but ends the process with the status on a
// help request (0) or a parse error (2).
runOptions parseRunFlags(const std::string& setName, const std::vector<std::string>& args);

// The port of a listen address ("host:port", the host may be empty or a bracketed
// IPv6 address). An address that does not split into host and port, or whose port is
// not a number from 0 to 65535, gives kDefaultApiPort.
int apiPort(std::string_view addr);

// The console addresses a server listening on `addr` answers on, for the start-up
// line: "https://host:port" for the host named in `addr` (an IPv6 one bracketed);
// when it listens on every address (no host, "0.0.0.0", "::"), "https://localhost:port"
// followed by one address per entry of `localIPs`.
std::vector<std::string> consoleURLs(std::string_view addr, const std::vector<std::string>& localIPs);

// The machine's host name; "tarrow" when it cannot be obtained.
std::string defaultName();

// Writes "ostrevaine-server: <message>\n" to standard error and exits with status 1.
[[noreturn]] void fatalMessage(const std::string& message);

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> format, A&&... args) {
  fatalMessage(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace tarrow::cli
