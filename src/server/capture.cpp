#include "server/capture.h"

#include "server/server.h"

namespace tarrow::server {

int Server::activeCaptures() const {
  std::lock_guard lk(captureMu_);
  return static_cast<int>(captures_.size());
}

void Server::TEST_addCapture(const std::string& id) {
  std::lock_guard lk(captureMu_);
  captures_[id].ID = id;
}

}  // namespace tarrow::server
