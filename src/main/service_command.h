// The `service` command: the program as a service of the host.
//
//   tarvex service install -conf PATH [-log_dir DIR]
//   tarvex service uninstall
//   tarvex service run -conf PATH ...   (what the service manager starts)
//
// `install` registers the program with the host's service manager so that
// it starts at boot with the given configuration; `uninstall` stops and
// removes it; `run` is the program's ordinary start-up under the manager.
// Hosts whose services are run by systemd refuse all three with a text that
// says what to do instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvex::service_command {

// The service's name with the host's service manager.
inline constexpr const char* kServiceName = "tarvex";

// Carries out `service ARGS...` (the arguments after the word "service")
// and returns the exit status: 0 when done, 2 when refused. For `run`,
// `start_up` is the program's start-up, which does not return; `stop` is
// what a stop request does before the process ends.
int Run(const std::vector<std::string>& args, std::function<void()> start_up,
        std::function<void()> stop);

}  // namespace tarvex::service_command
