// The Linux service manager: systemd. A service is the unit file
// "<lower-case name>.service" in the unit directory; registering it writes that file
// (never over an existing one), reloads systemd and enables the unit; start, stop and
// removal go through systemctl, run with an argument list.
//
// Thread-safety: as ServiceManager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/service_host.h"
#include "util/process.h"

namespace tarrow::cli {

// Where units are installed on this machine.
constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// Runs systemctl with these arguments (the program name not included).
using SystemctlFn = std::function<Result<ProcessResult>(const std::vector<std::string>& args)>;

// "Ostrevaine" -> "ostrevaine.service".
std::string systemdUnitName(const std::string& serviceName);

// One word of an ExecStart line: in double quotes when it holds anything but plain
// characters, with backslash escapes inside; "%" and "$" doubled so that systemd
// takes them literally.
std::string systemdWord(std::string_view arg);

// The unit file: a service of type notify, started once the network is up, never
// restarted by systemd, wanted by the multi-user target.
std::string systemdUnitText(const ServiceRegistration& reg);

std::unique_ptr<ServiceManager> newSystemdManager(std::string unitDir, SystemctlFn systemctl);

}  // namespace tarrow::cli
