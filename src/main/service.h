// The service side of the program: the four service control commands of the command
// line (install, uninstall, start, stop) and the service run, in which the process log
// goes to a rotating file in the data directory and `tarrowService` builds and serves
// the same server as the console run, reports its state to the service manager and
// shuts HTTPS down gracefully when told to stop. Written once over the platform layer
// of service_host.h.
//
// Thread-safety: these run on the program's main thread; Execute on the dispatcher's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/cli.h"
#include "main/service_host.h"
#include "util/error.h"

namespace tarrow::cli {

constexpr const char* kServiceName = "Ostrevaine";
constexpr const char* kServiceDisplayName = "Ostrevaine Tarrow";
constexpr const char* kServiceDescription =
    "Ostrevaine central image server (capture, store, and deploy Windows images).";

// How the commands reach the service manager; tests hand in a fake.
using ConnectFn = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// Runs "install", "uninstall", "start" or "stop" (the words after it matter only to
// install), writes the outcome to standard output, and ends the process: status 0,
// or 1 through fatalf on failure.
[[noreturn]] void runServiceControl(const std::string& word, const std::vector<std::string>& args);

// Registers the program as the service "Ostrevaine" with the run flags in `args`
// (data and store directories made absolute) and starts it. A bad flag ends the
// process with status 2.
Error installService(const std::vector<std::string>& args, const ConnectFn& connect = connectServiceManager);

// Sends the service the stop control (without waiting) and removes it.
Error uninstallService(const ConnectFn& connect = connectServiceManager);

// "start" starts the service; any other word sends it the stop control.
Error controlService(const std::string& word, const ConnectFn& connect = connectServiceManager);

// The service run: the log to "ostrevaine.log" in the data directory, then the
// dispatcher with a tarrowService. Returns the status the process ends with.
int runService(const runOptions& opts);

// The service handler: builds the server, serves, and stops gracefully (10 seconds)
// on a stop or shutdown control.
class tarrowService : public ServiceHandler {
 public:
  explicit tarrowService(runOptions opts) : opts_(std::move(opts)) {}
  ServiceExit Execute(const std::vector<std::string>& args, ServiceChannel& requests,
                      const std::function<void(const ServiceStatus&)>& report) override;

 private:
  const runOptions opts_;
};

}  // namespace tarrow::cli
