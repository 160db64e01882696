// The platform's service manager and service dispatcher behind one small interface.
// service_windows.cpp speaks to the Windows service control manager; service_linux.cpp
// to systemd (a unit file, systemctl, the notify socket and SIGTERM). The service
// commands and the service handler (service.h) are written once against this page.
//
// Thread-safety: a ServiceManager and its InstalledService objects belong to one
// thread. A ServiceChannel may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarrow::cli {

// The registration the install command makes.
struct ServiceRegistration {
  std::string name;                // "Ostrevaine"
  std::string displayName;         // "Ostrevaine Tarrow"
  std::string description;         // one sentence
  std::string program;             // absolute path of the program
  std::vector<std::string> args;   // the program's arguments, unescaped
};

// One registered service, open in the service manager; closed when destroyed.
class InstalledService {
 public:
  virtual ~InstalledService() = default;
  // Starts the service without arguments.
  virtual Error start() = 0;
  // Sends the stop control; does not wait for the service to stop. An error when the
  // service is not running.
  virtual Error stop() = 0;
  // Removes the registration (a running service ends when it stops).
  virtual Error remove() = 0;
};

// A connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The registered service of that name; an error when there is none.
  virtual Result<std::unique_ptr<InstalledService>> open(const std::string& name) = 0;
  // Registers a new service, set to start automatically once the network is up, with
  // no restart actions. Never replaces a registration that exists.
  virtual Result<std::unique_ptr<InstalledService>> create(const ServiceRegistration& reg) = 0;
};

// Connects to this platform's service manager with full access. The error says why
// not (no rights, no service manager running).
Result<std::unique_ptr<ServiceManager>> connectServiceManager();

// The absolute path of the running program.
Result<std::string> programPath();

// What the administrator should know after an install: what else this machine needs
// set up for the service's features, one paragraph; empty when nothing.
std::string installAdvice();

// Whether the service manager started this process. An error when the question itself
// fails; the caller then runs in the console.
Result<bool> startedAsService();

// ---- The service run -------------------------------------------------------------

enum class ServiceState { startPending, running, stopPending };

// What the handler reports to the dispatcher. `acceptsStop`: the stop and shutdown
// controls are accepted.
struct ServiceStatus {
  ServiceState state = ServiceState::startPending;
  bool acceptsStop = false;
};

enum class ServiceControl { interrogate, stop, shutdown, other };

// A control request with the status the dispatcher last saw.
struct ControlRequest {
  ServiceControl control = ServiceControl::other;
  ServiceStatus current;
};

// How the handler ended: a service-specific code, or a plain exit code.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// What the handler waits on: the dispatcher's control requests and the end of the
// handler's own serving task, in the order they arrive. Posting never blocks.
class ServiceChannel {
 public:
  // The serving task ended with this error (a served text is kept, never dropped).
  struct Served {
    Error err;
  };
  using Event = std::variant<ControlRequest, Served>;

  void post(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_one();
  }

  // The next event; blocks until there is one.
  Event next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty(); });
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
};

// The service handler the dispatcher runs.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops: control requests arrive on `requests`, status
  // reports go to `report`. The dispatcher reports stopped when this returns.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ServiceChannel& requests,
                              const std::function<void(const ServiceStatus&)>& report) = 0;
};

// Runs the service dispatcher for the service `name` with `handler` and returns when
// the service has stopped. The result is the status the process should end with:
// 0 where the service manager received the handler's exit code itself (Windows), the
// handler's exit code where the process status is how a service reports it (systemd).
// An error when the dispatcher cannot run.
Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler);

}  // namespace tarrow::cli
