// The service manager: the Windows form talks to the service control
// manager; the form for other hosts refuses, since systemd runs services
// there (see the tarvex@.service unit).

#include "utils/service.h"

#include <atomic>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>

#include "utils/host.h"
#endif

namespace tarvex::utils {

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count double only where a quote follows them.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

#ifdef _WIN32

namespace {

// A handle of the service control manager, closed with its scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The failure of the last call, in words a user can act on.
Error LastError(const std::string& what, const std::string& name) {
  const DWORD code = GetLastError();
  std::string why;
  switch (code) {
    case ERROR_ACCESS_DENIED:
      why = "access denied: run it from a Command Prompt opened with "
            "\"Run as administrator\"";
      break;
    case ERROR_SERVICE_EXISTS:
      why = "a service named " + name +
            " exists already: remove it first with \"service uninstall\"";
      break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      why = "no service named " + name + " is installed";
      break;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      why = "the service " + name +
            " is being removed: close the Services window and try again";
      break;
    default:
      why = SystemMessage(code);
  }
  return Error::New(what + ": " + why);
}

std::string ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// What the service does while it runs; set once, before the dispatcher
// starts.
std::wstring service_name;
std::function<void()> service_body;
std::function<void()> service_stop;
SERVICE_STATUS_HANDLE status_handle = nullptr;
std::atomic<bool> in_service{false};

void Report(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                               : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = specific_code;
  // Stopping sends the last usage report, bounded to a few seconds, and
  // writes out the logs.
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      if (service_stop) service_stop();
      Report(SERVICE_STOPPED);
      // As at every other end of the program.
      EndNow(0);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  status_handle =
      RegisterServiceCtrlHandlerExW(service_name.c_str(), Control, nullptr);
  if (status_handle == nullptr) return;
  in_service.store(true);
  // The program's start-up takes no noticeable time before it serves, and
  // the login is retried while it runs: the service counts as running now.
  Report(SERVICE_RUNNING);
  service_body();
}

}  // namespace

Error CheckServiceManager() { return {}; }

Error InstallService(const ServiceDefinition& service) {
  const std::string what = "service install";
  const std::string program = ProgramPath();
  if (program.empty()) return LastError(what, service.name);
  std::vector<std::string> command{program};
  command.insert(command.end(), service.arguments.begin(),
                 service.arguments.end());
  const std::wstring command_line = Widen(JoinCommandLine(command));
  const std::wstring name = Widen(service.name);
  const std::wstring display = Widen(service.display_name);

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return LastError(what, service.name);
  // The local system account: the configuration and the log folder may lie
  // anywhere the administrator chose. Its privileges are cut to the one a
  // network program needs below.
  ScHandle created(CreateServiceW(
      manager.get(), name.c_str(), display.c_str(),
      // Restarting on failure needs the right to start it.
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START,
      SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr,
      nullptr, nullptr, nullptr, nullptr));
  if (!created) return LastError(what, service.name);

  // The settings below make the service better behaved; it works without
  // them, so a host that refuses one keeps the service all the same.
  std::wstring description = Widen(service.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &desc);

  SC_ACTION restart[3] = {{SC_ACTION_RESTART, 60000},
                          {SC_ACTION_RESTART, 60000},
                          {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = restart;
  ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                        &failure);

  // Every privilege of the local system account but this one is dropped
  // from the service's process.
  wchar_t privileges[] = L"SeChangeNotifyPrivilege\0";
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges};
  ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO,
                        &required);
  return {};
}

Error UninstallService(const std::string& name) {
  const std::string what = "service uninstall";
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return LastError(what, name);
  ScHandle service(OpenServiceW(manager.get(), Widen(name).c_str(),
                                SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return LastError(what, name);

  SERVICE_STATUS status{};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    // A removed service that still runs would stay until the next boot.
    for (int i = 0; i < 100 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!QueryServiceStatus(service.get(), &status)) break;
    }
  }
  if (!DeleteService(service.get())) return LastError(what, name);
  return {};
}

Error RunService(const std::string& name, std::function<void()> body,
                 std::function<void()> stop) {
  service_name = Widen(name);
  service_body = std::move(body);
  service_stop = std::move(stop);
  SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), ServiceMain},
                                  {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return {};
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return Error::New(
        "service run: only the service control manager starts the program "
        "this way; on a console start it with -conf PATH");
  }
  return LastError("service run", name);
}

bool ReportServiceFailure() {
  if (!in_service.load()) return false;
  Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
  return true;
}

#else

namespace {
Error ManagedBySystemd(const std::string& what) {
  return Error::New(
      what +
      ": services on this system are run by systemd, not by this program: "
      "put the configuration in /etc/tarvex/NAME.yaml and run "
      "\"systemctl enable --now tarvex@NAME\"");
}
}  // namespace

Error CheckServiceManager() { return ManagedBySystemd("service"); }

Error InstallService(const ServiceDefinition&) {
  return ManagedBySystemd("service install");
}

Error UninstallService(const std::string&) {
  return ManagedBySystemd("service uninstall");
}

Error RunService(const std::string&, std::function<void()>,
                 std::function<void()>) {
  return ManagedBySystemd("service run");
}

bool ReportServiceFailure() { return false; }

#endif

}  // namespace tarvex::utils
