/*
 * Answers the host questions on Windows: the DNS host name, the non-loopback unicast addresses
 * from GetAdaptersAddresses, and chunked writes to the standard error handle. The descriptor limit
 * is always reported as 0. No state is shared.
 */
#include "os/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "os/windows_internal.h"

namespace tarrow::os {

std::string hostName() {
  wchar_t buf[256];
  // n starts as the buffer's length in wide characters; on success it becomes the name's length
  // without the terminator, which the string_view takes.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return win::narrow(std::wstring_view(buf, n));
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so the next pass resizes
  // to it; after four tries, or any other result, the loop stops.
  for (int tries = 0; rc == ERROR_BUFFER_OVERFLOW && tries < 4; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // Drops 127.x.x.x addresses even on adapters not typed as loopback.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
      } else {
        continue;
      }
      out.emplace_back(text);
    }
  }
  return out;
}

void writeStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    DWORD n = 0;
    // At most 1 MiB goes to each WriteFile, so the count always fits a DWORD.
    DWORD chunk = data.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return;
    data.remove_prefix(n);
  }
}

Result<uint64_t> raiseDescriptorLimit() { return uint64_t(0); }

}  // namespace tarrow::os
