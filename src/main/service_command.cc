/*
 * Carries out the arguments that follow "service": it first asks whether the host's service
 * manager can be used, then hands off to install, uninstall or run. Every refusal is one text on
 * standard error and exit status 2. `Install` parses its own options, makes the configuration and
 * log paths absolute, checks that the configuration can be read, creates the log folder, and
 * registers a service whose arguments are "service run -conf PATH -log_dir DIR". Those arguments
 * come back through `main` into the "run" branch, which parses them with the program's global
 * flags before it gives `start_up` and `stop` to the service runner.
 */
#include "main/service_command.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "utils/console.h"
#include "utils/flags.h"
#include "utils/service.h"

namespace tarvex::service_command {
namespace {

constexpr const char* kUsage =
    "usage: tarvex service install -conf PATH [-log_dir DIR]\n"
    "       tarvex service uninstall";

int Refused(const std::string& text) {
  utils::PrintLine(stderr, text);
  return 2;
}

// Takes the text as UTF-8, so paths outside ASCII survive; `Utf8` turns a path back the same way.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

int Install(const std::vector<std::string>& args) {
  // A flag set of its own, so these options never touch the program's global ones.
  utils::FlagSet options("service install");
  const std::string* conf = options.String(
      "conf", "", "configuration file the service runs with (required)");
  const std::string* log_dir = options.String(
      "log_dir", "",
      "folder for the service's log files (default: \"logs\" beside the "
      "configuration file)");
  std::ostringstream refusal;
  // Errors and the help text are both collected and shown on standard error; either way the
  // install is refused.
  if (options.Parse(args, refusal) != utils::FlagSet::Outcome::kOk) {
    std::cerr << refusal.str() << std::flush;
    return 2;
  }
  if (!options.Args().empty()) {
    return Refused("service install: unexpected argument \"" +
                   options.Args().front() + "\"\n" + kUsage);
  }
  if (conf->empty()) {
    return Refused(
        "service install: -conf PATH is required: the configuration file "
        "the service runs with\n" +
        std::string(kUsage));
  }
  // The service starts in the system's own folder: every path it is given
  // must be whole.
  std::error_code ec;
  // A relative path is resolved against the current folder at install time, since the service
  // later starts elsewhere.
  const std::string conf_path =
      Utf8(std::filesystem::absolute(PathOf(*conf), ec));
  std::string content;
  // Reading the file now refuses a missing or unreadable configuration at install rather than at
  // boot.
  if (Error err = config::ReadConfigFile(conf_path, content)) {
    return Refused("service install: " + err.Message());
  }
  // Example: for /etc/tarvex/tarvex.yaml with no -log_dir the logs go to /etc/tarvex/logs.
  const std::filesystem::path logs =
      log_dir->empty()
          ? PathOf(conf_path).parent_path() / "logs"
          : std::filesystem::absolute(PathOf(*log_dir), ec);
  // An existing folder is not an error here.
  std::filesystem::create_directories(logs, ec);
  if (ec) {
    return Refused("service install: cannot make the log folder " +
                   Utf8(logs) + ": " + ec.message());
  }
  const utils::ServiceDefinition service{
      kServiceName,
      "tarvex proxy",
      "Local HTTP/HTTPS proxy of the tarvex proxy service, with the "
      "configuration " + conf_path,
      {"service", "run", "-conf", conf_path, "-log_dir", Utf8(logs)}};
  if (Error err = utils::InstallService(service)) {
    return Refused(err.Message());
  }
  utils::PrintLine(stdout, "service " + std::string(kServiceName) +
                               " installed: it starts at boot with " +
                               conf_path);
  utils::PrintLine(stdout, "logs: " + Utf8(logs));
  utils::PrintLine(stdout, "start it now with: sc start " +
                               std::string(kServiceName));
  return 0;
}

int Uninstall(const std::vector<std::string>& args) {
  if (!args.empty()) {
    return Refused("service uninstall: unexpected argument \"" +
                   args.front() + "\"\n" + kUsage);
  }
  if (Error err = utils::UninstallService(kServiceName)) {
    return Refused(err.Message());
  }
  utils::PrintLine(stdout,
                   "service " + std::string(kServiceName) + " removed");
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::function<void()> start_up,
        std::function<void()> stop) {
  // Done before looking at the word, so a host that fails the check refuses all three commands.
  if (Error err = utils::CheckServiceManager()) return Refused(err.Message());
  const std::string what = args.empty() ? std::string() : args.front();
  // Drops the word itself; no arguments leave `rest` empty.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                      args.end());
  if (what == "install") return Install(rest);
  if (what == "uninstall") return Uninstall(rest);
  if (what == "run") {
    // The options of an ordinary start follow the word, as the
    // installation wrote them.
    switch (utils::CommandLine().Parse(rest, std::cerr)) {
      case utils::FlagSet::Outcome::kOk:
        break;
      case utils::FlagSet::Outcome::kHelp:
      case utils::FlagSet::Outcome::kError:
        return 2;
    }
    if (Error err = utils::RunService(kServiceName, std::move(start_up),
                                      std::move(stop))) {
      return Refused(err.Message());
    }
    return 0;
  }
  // No word at all asks "which one?"; any other word is named as unknown.
  return Refused(std::string(what.empty() ? "service: which one?"
                                          : "service: unknown command \"" +
                                                what + "\"") +
                 "\n" + kUsage);
}

}  // namespace tarvex::service_command
