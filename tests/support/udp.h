// UDP on the loopback for tests of the discovery responder: a client socket at a port
// of its own, and a holder that keeps a port bound on all addresses as another program
// on the machine would.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarrow::testing {

class UdpClient {
 public:
  // Sends to 127.0.0.1:toPort.
  explicit UdpClient(int toPort);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(const std::string& bytes);

  struct Datagram {
    std::string bytes;
    int fromPort = 0;
  };
  // The next datagram, or nullopt when none arrives within `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  int toPort_;
};

// Binds UDP 0.0.0.0:port and holds it while the object lives, when it can.
class UdpPortHolder {
 public:
  explicit UdpPortHolder(int port);
  ~UdpPortHolder();
  UdpPortHolder(const UdpPortHolder&) = delete;
  UdpPortHolder& operator=(const UdpPortHolder&) = delete;

  bool held() const { return held_; }
  const std::string& error() const { return error_; }  // why not, when not held

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string error_;
};

}  // namespace tarrow::testing
