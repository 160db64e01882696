#include "main/service.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/rotating_writer.h"
#include "main/run.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::cli {

namespace {

// The size limit of the live log file and the number of rotated files kept.
constexpr int64_t kLogMaxBytes = 0x500000;
constexpr int kLogKeep = 3;

// How long a stop waits for requests in progress.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// `path` made absolute against the working directory and cleaned.
std::string absolutePath(const std::string& path) {
  Result<std::string> abs = os::absolutePath(path);
  return abs ? *abs : path;
}

Error connectFor(const ConnectFn& connect, std::unique_ptr<ServiceManager>& mgr) {
  auto m = connect();
  if (!m.ok()) return Error::wrap("connect to service manager (run elevated): ", m.error());
  mgr = std::move(*m);
  return {};
}

// The installed service, or the not-installed error.
Result<std::unique_ptr<InstalledService>> openInstalled(ServiceManager& mgr) {
  auto svc = mgr.open(kServiceName);
  if (!svc.ok()) return Error::make(fmt::format("service {} is not installed", quote(kServiceName)));
  return svc;
}

}  // namespace

void runServiceControl(const std::string& word, const std::vector<std::string>& args) {
  Error err;
  const char* done = "";
  if (word == "install") {
    err = installService(args);
    done = "Service {} installed and started.\n";
  } else if (word == "uninstall") {
    err = uninstallService();
    done = "Service {} removed.\n";
  } else if (word == "start") {
    err = controlService("start");
    done = "Service {} started.\n";
  } else {
    err = controlService("stop");
    done = "Service {} stopped.\n";
  }
  if (err) fatalf("{}: {}", word, err.message());
  std::string line = fmt::format(fmt::runtime(done), quote(kServiceName));
  if (word == "install") {
    std::string advice = installAdvice();
    if (!advice.empty()) line += advice + "\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

Error installService(const std::vector<std::string>& args, const ConnectFn& connect) {
  auto program = programPath();
  if (!program.ok()) return program.error();
  runOptions opts = parseRunFlags("install", args);

  ServiceRegistration reg{kServiceName, kServiceDisplayName, kServiceDescription, absolutePath(*program), {}};
  reg.args = {"-data", absolutePath(opts.cfg.DataDir), "-addr", opts.addr, "-name", opts.cfg.Name};
  if (!opts.cfg.StoreDir.empty()) {
    reg.args.push_back("-store");
    reg.args.push_back(absolutePath(opts.cfg.StoreDir));
  }
  if (opts.noDiscovery) reg.args.push_back("-no-discovery");

  std::unique_ptr<ServiceManager> mgr;
  if (Error e = connectFor(connect, mgr)) return e;
  if (mgr->open(kServiceName).ok())
    return Error::make(fmt::format("service {} is already installed", quote(kServiceName)));
  auto svc = mgr->create(reg);
  if (!svc.ok()) return svc.error();
  // When the start fails the service stays installed and the start error is reported.
  return (*svc)->start();
}

Error uninstallService(const ConnectFn& connect) {
  std::unique_ptr<ServiceManager> mgr;
  if (Error e = connectFor(connect, mgr)) return e;
  auto svc = openInstalled(*mgr);
  if (!svc.ok()) return svc.error();
  (void)(*svc)->stop();  // it may not be running; the removal does not wait for it
  return (*svc)->remove();
}

Error controlService(const std::string& word, const ConnectFn& connect) {
  std::unique_ptr<ServiceManager> mgr;
  if (Error e = connectFor(connect, mgr)) return e;
  auto svc = openInstalled(*mgr);
  if (!svc.ok()) return svc.error();
  return word == "start" ? (*svc)->start() : (*svc)->stop();
}

int runService(const runOptions& opts) {
  if (!makeDirs(opts.cfg.DataDir, 0755)) {
    // Never closed: the log writes to it until the process ends.
    auto* w = new rotatingWriter(joinPath(opts.cfg.DataDir, "ostrevaine.log"), kLogMaxBytes, kLogKeep);
    w->open();
    setLogSink([w](std::string_view line) { (void)w->Write(line); });
  }
  logf("Ostrevaine Tarrow {} starting as a Windows service", kVersion);
  tarrowService svc(opts);
  auto status = runServiceDispatcher(kServiceName, svc);
  if (!status.ok()) {
    logf("service failed: {}", status.error().message());
    return 0;
  }
  return *status;
}

ServiceExit tarrowService::Execute(const std::vector<std::string>&, ServiceChannel& requests,
                                   const std::function<void(const ServiceStatus&)>& report) {
  report({ServiceState::startPending, false});
  auto made = buildServer(opts_);
  if (!made.ok()) {
    logf("service start failed: {}", made.error().message());
    return {true, 1};
  }
  // Kept until the process ends: after a stop, handlers past the deadline may still be
  // running on other threads, and they end with the process.
  auto* built = new Built(std::move(*made));
  http::HttpsServer& https = *built->https;
  logf("Tarrow serving on {} (store: {}, fingerprint: {})", opts_.addr, built->srv->StorePath(),
       built->srv->Fingerprint());

  // The address is bound before running is reported, so that a service reported
  // running accepts connections.
  if (Error e = https.listen(opts_.addr)) {
    logf("http server exited: {}", e.message());
    report({ServiceState::stopPending, false});
    return {false, 2};
  }
  std::thread serving([&] { requests.post(ServiceChannel::Served{https.serve()}); });
  report({ServiceState::running, true});

  for (;;) {
    ServiceChannel::Event ev = requests.next();
    if (auto* served = std::get_if<ServiceChannel::Served>(&ev)) {
      logf("http server exited: {}", served->err.message());
      report({ServiceState::stopPending, false});
      serving.join();
      return {false, 2};
    }
    const ControlRequest& req = std::get<ControlRequest>(ev);
    switch (req.control) {
      case ServiceControl::interrogate:
        report(req.current);
        break;
      case ServiceControl::stop:
      case ServiceControl::shutdown:
        report({ServiceState::stopPending, false});
        (void)https.shutdown(kStopDeadline);
        // The accept loop has ended with the shutdown; its end is posted to the
        // channel, which nobody reads any more.
        serving.join();
        if (Error e = built->srv->Flush()) logf("WARNING: at stop: {}", e.message());
        logf("Tarrow stopped");
        return {false, 0};
      case ServiceControl::other:
        break;
    }
  }
}

}  // namespace tarrow::cli
