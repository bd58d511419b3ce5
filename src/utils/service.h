// The host's service manager.
//
// On Windows the program can be registered with the service control
// manager, which then starts it at boot with the arguments given here and
// asks it to stop at shutdown or on request. On other hosts services belong
// to the system's own manager (systemd), so every operation here refuses
// with a text that says what to do instead.
//
//   utils::InstallService({"tarvex", "tarvex proxy", "...", {"service", "run",
//                          "-conf", path}});
//   utils::RunService("tarvex", StartUp, log::Flush);  // under the manager
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarvex::utils {

struct ServiceDefinition {
  std::string name;          // the key the service manager knows it by
  std::string display_name;  // what its lists show
  std::string description;
  // Given to this program when the manager starts it, after its own path.
  std::vector<std::string> arguments;
};

// None when services of this host are registered and run through this
// program; otherwise the text that says what to do instead.
Error CheckServiceManager();

// Registers this program as a service that starts at boot and is restarted
// a minute after it fails. The error says why it was refused (no
// administrator rights, a service of that name exists already, ...).
Error InstallService(const ServiceDefinition& service);

// Stops the service if it runs, waiting for it a little, and removes it.
Error UninstallService(const std::string& name);

// Hands the calling thread to the service manager, which runs `body` on a
// thread of its own once the service counts as running. `body` need not
// return. On a stop request (or at shutdown) `stop` runs, the manager hears
// that the service has stopped and the process ends with status 0. Returns
// an error at once when the process was not started by the manager.
Error RunService(const std::string& name, std::function<void()> body,
                 std::function<void()> stop);

// When the process runs as a service, tells the manager that it is about to
// end on an error of its own, so that the end is not taken for a crash (and
// the service not restarted to fail the same way), and returns true.
// Returns false otherwise.
bool ReportServiceFailure();

// The command line the way the Windows C runtime splits it back into the
// same arguments: each argument that needs it quoted, backslashes before a
// quote doubled.
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace tarvex::utils
