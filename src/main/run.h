// Building and running the server: buildServer makes everything a run needs without
// listening yet; runConsole serves in the foreground until the process ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/server.h"
#include "main/cli.h"
#include "server/server.h"
#include "util/error.h"

namespace tarrow::cli {

struct Built {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<http::HttpsServer> https;
};

// The server core, the route handler and an HTTPS server holding the certificate.
Result<Built> buildServer(const runOptions& opts);

// The console run: banner, then serve on opts.addr. Never returns.
[[noreturn]] void runConsole(const runOptions& opts);

}  // namespace tarrow::cli
