/*
 * Builds what the console shows besides the log records: one line per configuration problem on
 * standard error, the start-up summary on standard output, and a line for each change in the login
 * outcome. The summary reads the current values of the command-line options through the program's
 * flag registry to say where the logs go. `SecurityKeyProblem` turns a refused token key into a
 * configuration problem that names where the key came from and gives only its length.
 * `ReportLogin` keeps the last outcome in process-wide state under a mutex, so the callers may run
 * on different threads.
 */
#include "main/console.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "config/config.h"
#include "utils/console.h"
#include "utils/flags.h"
#include "utils/host.h"

namespace tarvex::console {
namespace {

constexpr std::string_view kKeyEnv = "TARVEX_SECURITY_KEY";

// An option that is not registered reads as empty text, so a missing "logtostderr" counts as off.
std::string OptionText(std::string_view name) {
  const utils::FlagValue* value = utils::CommandLine().Lookup(name);
  return value != nullptr ? value->String() : std::string();
}

// Where the log files go: the -log_dir folder when it is one, else the
// system's folder for temporary files, which the logger falls back to.
std::string LogPlace() {
  if (OptionText("logtostderr") == "true") {
    return "standard error only (-logtostderr)";
  }
  const std::string dir = OptionText("log_dir");
  if (!dir.empty()) {
    // The option text is built into the path as UTF-8, so folder names outside ASCII keep their
    // characters.
    const std::filesystem::path path(std::u8string(dir.begin(), dir.end()));
    std::error_code ec;
    // The error_code overloads never throw: a folder that cannot be examined counts as absent, and
    // the temporary folder is shown instead.
    if (std::filesystem::is_directory(path, ec)) {
      const std::u8string shown =
          std::filesystem::absolute(path, ec).u8string();
      // When the absolute form cannot be made, the text as given is shown.
      return ec ? dir : std::string(shown.begin(), shown.end());
    }
  }
  return utils::TempDir();
}

}  // namespace

void ReportProblem(const config::Problem& problem) {
  utils::PrintLine(stderr, "config: " + problem.Text());
}

std::optional<config::Problem> SecurityKeyProblem(
    const Error& err, std::string_view configured,
    std::optional<std::string_view> env, std::string_view mode) {
  if (!err) return std::nullopt;
  // Only for the modes "Nod" and "Own" does the outcome also say that the exit servers do not
  // start.
  const bool node = mode == "Nod" || mode == "Own";
  std::string outcome = "every relayed request is refused (502)";
  if (node) outcome += " and the exit servers do not start";
  // The environment's key wins whenever it is set and not empty.
  const bool from_env = env.has_value() && !env->empty();
  const std::string_view key = from_env ? *env : configured;
  // Reached when the environment's key is unset or empty and the file gives none either.
  if (key.empty()) {
    return config::Problem{
        config::Problem::Kind::kValue, "securityKey", "none",
        "the 16-byte key the service provides, here or in the environment "
        "variable " + std::string(kKeyEnv),
        std::move(outcome)};
  }
  // Example: an environment key of 10 bytes is named as TARVEX_SECURITY_KEY with the value "a key
  // of 10 bytes (not shown)".
  return config::Problem{
      config::Problem::Kind::kValue,
      from_env ? std::string(kKeyEnv) : std::string("securityKey"),
      "a key of " + std::to_string(key.size()) + " bytes (not shown)",
      "exactly 16 bytes", std::move(outcome)};
}

void PrintSummary(const config::ClientConfig& cfg) {
  utils::PrintLine(stdout, "tarvex " + std::string(config::kVersion) +
                               ", mode " + cfg.Mode);
  utils::PrintLine(stdout, "local proxy: http://127.0.0.1:" +
                               std::to_string(cfg.ProxyPort) +
                               " (HTTP and HTTPS)");
  if (cfg.Mode == "Nod" || cfg.Mode == "Own") {
    for (const config::ServerIp& s : cfg.ServerIps) {
      utils::PrintLine(stdout, "node server: " + s.Iadd +
                                   ", reached from outside as " + s.Eadd);
    }
    utils::PrintLine(stdout, cfg.Opt.KeepTargetConnections
                                 ? "target connections: kept between plain "
                                   "requests, per user and server"
                                 : "target connections: one per request "
                                   "(keepTargetConnections is off)");
  }
  // A status port of 0 means that no status page is served.
  const uint64_t status_port = config::StatusPort(cfg);
  utils::PrintLine(stdout, status_port == 0
                               ? std::string("status page: off")
                               : "status page: http://127.0.0.1:" +
                                     std::to_string(status_port) + "/");
  utils::PrintLine(stdout, "logs: " + LogPlace());
}

void ReportLogin(const Error& err, bool fatal,
                 std::chrono::milliseconds retry) {
  // The login is tried again and again while it fails; the console hears
  // of each change only.
  static std::mutex mu;
  // Starts as nullopt, which differs from every text, so the first call always prints, even a
  // success.
  static std::optional<std::string> last;  // empty text: success
  const std::string now = err ? err.Message() : std::string();
  std::lock_guard lock(mu);
  // Example: the same failure twice in a row prints once; a success after it prints again because
  // "" differs from the failure's text.
  if (last == now) return;
  last = now;
  if (!err) {
    utils::PrintLine(stdout, "login succeeded");
    return;
  }
  // The delay is cut to whole seconds: 1500 ms reads "1 seconds".
  const std::string next =
      fatal ? "the program stops"
            : "trying again every " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(retry)
                          .count()) +
                  " seconds";
  utils::PrintLine(stdout, "login failed: " + now + "; " + next);
}

}  // namespace tarvex::console
