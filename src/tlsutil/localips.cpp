// The machine's own interface addresses, for the certificate's IP names.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>

#include "tlsutil/tlsutil.h"

namespace tarrow::tlsutil {

namespace {

bool isLoopback4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool isLoopback6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4 loopback address written in IPv6 form is a loopback address too.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

}  // namespace

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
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

}  // namespace tarrow::tlsutil
