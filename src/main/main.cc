// Entry point: sets the modules up in their start-up order, parses the
// command line, answers `version`, loads the configuration and then hands
// the process to the controller.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "controller/controller.h"
#include "log/log.h"
#include "proxy/proxy.h"
#include "proxy/status_server.h"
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
void SetUpSecurity(const config::ClientConfig& cfg) {
  proxy::ResolvedKey key = proxy::ResolveSecurityKey(cfg.SecurityKey);
  if (key.err) log::Warningln(key.err);
  proxy::SetSecurityCodec(proxy::SecurityCodec(std::move(key.key), cfg.User));
}

int Main(int argc, char** argv) {
  utils::FindMessageBox();
  utils::GetInterfacesInfos();
  // Records wait in the log files' buffers for up to 30 seconds; a stop from
  // outside writes them out before the process ends.
  utils::OnOrderlyStop(log::Flush);
  const std::string argv0 = argc > 0 ? argv[0] : "tarvex";
  log::SetProgramName(argv0);
  utils::CommandLine().set_program_name(
      argv0.substr(argv0.find_last_of("/\\") + 1));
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

  log::Info("the current version is: ", config::kVersion, ", start work!");
  if (!args.empty() && args.front() == "version") {
    std::cout << config::kVersion << '\n' << std::flush;
    log::Flush();
    return 0;
  }

  // Lives for the whole run: the controller and every task read it.
  static const config::ClientConfig cfg = config::Load(*confile);
  proxy::StartStatusServer(cfg);
  SetUpSecurity(cfg);
  controller::Controller& c = controller::NewController(cfg);
  controller::TarvexFsm[controller::kRunning] = RunningCallback;
  c.StartController();
  WaitForever();
}

}  // namespace
}  // namespace tarvex

int main(int argc, char** argv) { return tarvex::Main(argc, argv); }
