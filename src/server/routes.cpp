// The route table: every API route of the server, in one place.
#include <memory>

#include "http/router.h"
#include "server/server.h"
#include "server/static_files.h"
#include "util/log.h"

namespace tarrow::server {

http::Handler Server::Handler() {
  auto router = std::make_shared<http::Router>();
  auto bind = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };

  router->handle("GET", "/api/v1/ping", bind(&Server::handlePing));

  router->fallback(handleStatic);
  return [router](http::ResponseWriter& w, http::Request& r) {
    logf("{} {} {}", r.remoteAddr, r.method, http::logSafePath(r.path));
    router->serve(w, r);
  };
}

}  // namespace tarrow::server
