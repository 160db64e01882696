/*
 * Answers the host questions on POSIX: the name from gethostname, the non-loopback interface
 * addresses from getifaddrs as inet_ntop text, raw writes to descriptor 2, and the RLIMIT_NOFILE
 * soft limit raised to the hard one. The functions share no state.
 */
#include "os/host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "os/error.h"

namespace tarrow::os {

namespace {

bool isLoopback4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// Byte 12 of a v4-mapped address is the first octet of the embedded IPv4 address, as in
// ::ffff:127.0.0.1.
bool isLoopback6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4 loopback address written in IPv6 form is a loopback address too.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;  // still NUL-terminated: its last byte is never written
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // freeifaddrs runs on the list when owner leaves scope, after every entry has been copied out as
  // a string.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Only addresses assigned with a network mask; link-layer entries have neither.
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN];
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      if (isLoopback4(a) || !inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (isLoopback6(a) || !inet_ntop(AF_INET6, &a, text, sizeof text)) continue;
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

void writeStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    // A write cut short by a signal is retried; a zero or failed write ends the loop and drops the
    // rest; a partial write moves past the bytes sent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<uint64_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return lastError("getrlimit", "");
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0)
      return Error::wrap("cannot raise the descriptor limit to " + std::to_string(rl.rlim_max) + ": ",
                         lastError("setrlimit", ""));
    rl = want;
  }
  // RLIM_INFINITY is reported as 0, the value Windows always returns.
  return rl.rlim_cur == RLIM_INFINITY ? uint64_t(0) : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace tarrow::os
