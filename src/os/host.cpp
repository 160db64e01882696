/*
 * Parses a text address into its raw network-order bytes with inet_pton, using the Windows or
 * POSIX socket headers.
 */
#include "os/host.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace tarrow::os {

std::string ipAddressBytes(const std::string& text) {
  unsigned char buf[16];
  // IPv4 is tried first, so "::1" fails here and then yields 16 bytes.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

}  // namespace tarrow::os
