#include "main/run.h"

#include <cstdlib>
#include <stop_token>
#include <thread>

#include <fmt/ranges.h>

#include "discover/discover.h"
#include "os/host.h"
#include "tlsutil/tlsutil.h"
#include "util/log.h"

namespace tarrow::cli {

namespace {

// Every connection holds a descriptor: take the whole allowance the system grants
// (the soft limit is often 1,024), from which the transport sizes its connection cap.
void raiseDescriptorLimit() {
  if (Result<uint64_t> limit = os::raiseDescriptorLimit(); !limit) logf("WARNING: {}", limit.error().message());
}

}  // namespace

Result<Built> buildServer(const runOptions& opts) {
  const auto& cfg = opts.cfg;
  raiseDescriptorLimit();
  auto srv = server::Server::New(cfg.DataDir, cfg.StoreDir, cfg.Name, cfg.Version);
  if (!srv.ok()) return srv.error();
  if (!opts.noDiscovery) {
    // The responder lives as long as the process: its stop token is never cancelled and
    // nobody waits for it. When it fails, the server keeps serving without discovery.
    std::thread([name = cfg.Name, port = apiPort(opts.addr), fingerprint = (*srv)->Fingerprint()] {
      Error e = discover::Serve(std::stop_token{}, "ostrevaine", name, kVersion, port, fingerprint);
      if (e) logf("discovery responder stopped: {}", e.message());
    }).detach();
  }
  const auto& cert = (*srv)->tlsCert();
  auto ctx = http::makeServerContext(cert.chain, cert.key.get());
  if (!ctx.ok()) return ctx.error();
  Built b;
  http::Handler handler = (*srv)->Handler();
  b.https = std::make_unique<http::HttpsServer>(std::move(handler), *ctx, (*srv)->QuickRequests());
  b.srv = std::move(*srv);
  return b;
}

void runConsole(const runOptions& opts) {
  auto built = buildServer(opts);
  if (!built.ok()) {
    logf("ostrevaine-server: {}", built.error().message());
    std::exit(1);
  }
  auto& b = *built;
  logf("⚒ Ostrevaine Tarrow {} — web console: {}", kVersion,
       fmt::join(consoleURLs(opts.addr, tlsutil::localIPs()), ", "));
  logf("image store: {}", b.srv->StorePath());
  logf("TLS fingerprint: {}", b.srv->Fingerprint());
  Error e = b.https->listenAndServe(opts.addr);
  logLine(e.message());
  std::exit(1);
}

}  // namespace tarrow::cli
