// Entry point: sets the modules up in their start-up order, parses the
// command line, answers `version` and `service`, loads the configuration,
// tells the console what it found and then hands the process to the
// controller.

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "controller/controller.h"
#include "controller/monitor.h"
#include "log/log.h"
#include "main/console.h"
#include "main/service_command.h"
#include "proxy/proxy.h"
#include "status/server.h"
#include "utils/flags.h"
#include "utils/host.h"

namespace tarvex {
namespace {

// Nothing ends the process from inside once it runs; the servers and
// background tasks go on until it is stopped from outside.
[[noreturn]] void WaitForever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (;;) cv.wait(lock);
}

// The action of the running state: the proxy engine starts in a task of its
// own and this returns at once.
Error RunningCallback() {
  log::Infoln("start Running");
  std::thread(proxy::StarHttpProxy).detach();
  return {};
}

// The token key: the environment's, else the configuration's. A missing or
// malformed key is a configuration problem; the key itself is never logged.
// Without one the program still starts: the login and the plans need none.
void SetUpSecurity(const config::ClientConfig& cfg) {
  const char* env = std::getenv(proxy::kSecurityKeyEnv);
  const std::optional<std::string_view> env_key =
      env != nullptr ? std::optional<std::string_view>(env) : std::nullopt;
  proxy::ResolvedKey key = proxy::ResolveSecurityKey(cfg.SecurityKey, env_key);
  if (key.err) log::Warningln(key.err);
  if (auto problem = console::SecurityKeyProblem(key.err, cfg.SecurityKey,
                                                 env_key, cfg.Mode)) {
    console::ReportProblem(*problem);
  }
  proxy::SetSecurityCodec(proxy::SecurityCodec(std::move(key.key), cfg.User));
}

// The first record of every run but the refused ones.
void LogVersion() {
  log::Info("the current version is: ", config::kVersion, ", start work!");
}

// The start-up after the command line, the same on a console and under the
// service manager: the configuration, the console summary, then the
// controller, which runs for good.
[[noreturn]] void StartUp(const std::string& confile) {
  std::vector<config::Problem> problems;
  // Lives for the whole run: the controller and every task read it.
  static const config::ClientConfig cfg = config::Load(confile, &problems);
  for (const config::Problem& problem : problems) {
    console::ReportProblem(problem);
  }
  status::StartStatusServer(cfg);
  SetUpSecurity(cfg);
  console::PrintSummary(cfg);
  controller::Controller& c = controller::NewController(cfg);
  c.env.register_account = [&c] {
    Error err = c.RegisterCallback();
    console::ReportLogin(err, c.env.is_fatal && c.env.is_fatal(err),
                         c.env.retry_delay);
    return err;
  };
  c.env.login_again = [&c](const Error& err) {
    console::ReportLogin(err, c.env.is_fatal && c.env.is_fatal(err),
                         algo::kLoginAgainEvery);
  };
  controller::TarvexFsm[controller::kRunning] = RunningCallback;
  c.StartController();
  WaitForever();
}

// The configuration of a run without -conf: "tarvex.yaml" in the working
// folder, else beside the program (a double-click on Windows, or a unit
// that lost its -conf). None found: empty, with the places looked at in
// `looked`.
std::string DefaultConfig(const std::string& argv0, std::string& looked) {
  namespace fs = std::filesystem;
  constexpr const char* kName = "tarvex.yaml";
  std::vector<fs::path> places{fs::path(kName)};
  const fs::path beside = fs::path(argv0).parent_path() / kName;
  if (!fs::path(argv0).parent_path().empty()) places.push_back(beside);
  std::error_code ec;
  for (const fs::path& place : places) {
    if (fs::is_regular_file(place, ec)) return place.string();
    if (!looked.empty()) looked += " or ";
    looked += fs::absolute(place, ec).string();
  }
  return {};
}

// Tells a user who has no configuration at all where it was looked for,
// how to give one and where the sample is, rather than a login that fails
// for want of an account.
int NoConfiguration(const std::string& looked) {
  utils::StopErrorHandle(Error::New(
      "no configuration: no -conf was given and there is no " + looked +
      "; start tarvex with -conf PATH (for example tarvex -conf "
      "tarvex.yaml). A sample with every key is examples/tarvex.yaml "
      "(/usr/share/tarvex/examples/tarvex.yaml with the Linux package, "
      "tarvex.yaml beside tarvex.exe in the Windows zip)"));
  log::Flush();
  return 2;
}

constexpr const char* kUsageFooter =
    "Commands (the first argument):\n"
    "  version\n"
    "    \tprint the version and end\n"
    "  service install -conf PATH [-log_dir DIR]\n"
    "    \tregister the program as a Windows service that starts at boot\n"
    "  service uninstall\n"
    "    \tstop and remove the Windows service\n"
    "Environment:\n"
    "  TARVEX_SECURITY_KEY\n"
    "    \tthe 16-byte token key the service provides; wins over securityKey "
    "in the configuration\n";

int Main(int argc, char** argv) {
  utils::FindMessageBox();
  utils::GetInterfacesInfos();
  // A stop from outside first sends the usage counted since the last report
  // (a node's earnings), then writes out the records that wait in the log
  // files' buffers for up to 30 seconds, the report's own among them.
  utils::OnOrderlyStop([] {
    controller::ReportBeforeStop();
    log::Flush();
  });
  const std::string argv0 = argc > 0 ? argv[0] : "tarvex";
  log::SetProgramName(argv0);
  utils::CommandLine().set_program_name(
      argv0.substr(argv0.find_last_of("/\\") + 1));
  utils::CommandLine().set_usage_footer(kUsageFooter);
  log::Setup();
  std::string* confile =
      utils::CommandLine().String("conf", "", "config file path");

  const std::vector<std::string> args = utils::Arguments(argc, argv);
  switch (utils::CommandLine().Parse(args, std::cerr)) {
    case utils::FlagSet::Outcome::kOk:
      break;
    case utils::FlagSet::Outcome::kHelp:
    case utils::FlagSet::Outcome::kError:
      return 2;
  }

  // Before any record: `service run` names the log folder after the word.
  if (!args.empty() && args.front() == "service") {
    return service_command::Run(
        std::vector<std::string>(args.begin() + 1, args.end()),
        [confile] {
          LogVersion();
          StartUp(*confile);
        },
        // A stop request leaves nothing unwritten in the log files.
        [] { utils::RunOrderlyStop(); });
  }

  LogVersion();
  if (!args.empty() && args.front() == "version") {
    std::cout << config::kVersion << '\n' << std::flush;
    log::Flush();
    return 0;
  }
  if (confile->empty()) {
    std::string looked;
    *confile = DefaultConfig(argv0, looked);
    if (confile->empty()) return NoConfiguration(looked);
  }
  StartUp(*confile);
}

}  // namespace
}  // namespace tarvex

int main(int argc, char** argv) { return tarvex::Main(argc, argv); }
