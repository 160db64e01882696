#include "support/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarrow::testing {

namespace {

sockaddr_in ipv4(uint32_t host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host);
  return a;
}

}  // namespace

UdpClient::UdpClient(int toPort) : toPort_(toPort) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = ipv4(INADDR_LOOPBACK, 0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpClient::~UdpClient() { ::close(fd_); }

void UdpClient::send(const std::string& bytes) {
  sockaddr_in to = ipv4(INADDR_LOOPBACK, toPort_);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<UdpClient::Datagram> UdpClient::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
}

UdpPortHolder::UdpPortHolder(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = ipv4(INADDR_ANY, port);
  held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!held_) error_ = std::strerror(errno);
}

UdpPortHolder::~UdpPortHolder() { ::close(fd_); }

}  // namespace tarrow::testing
