// The banner: the states in which the program cannot serve at all, each
// told with what to do about it.

#include <boost/json.hpp>
#include <string>

#include "status/internal.h"
#include "status/render.h"

namespace tarvex::status {

namespace {

// The controller's states (StateName): before PreRun the account is not
// logged in, and the local proxy starts only in Running.
constexpr uint8_t kPreRun = 3;

std::string LocalProxy(const StatusInfo& info) {
  return "127.0.0.1:" + std::to_string(info.proxy_port);
}

}  // namespace

// Collects the banner entries in a fixed order: the missing key first, then either the login
// problem (states below PreRun) or, once logged in, a local proxy that is not listening. Those
// last two never both appear. StatusJson and MetricsText each call this on their own snapshot, and
// metrics reports a kind as 1 exactly when an entry of that kind is here.
std::vector<Problem> Problems(const stats::Snapshot& s,
                              const StatusInfo& info) {
  std::vector<Problem> out;
  if (!s.key_usable) {
    // These are the same two modes for which the page's script shows the exit-server section.
    const bool node = info.mode == "Nod" || info.mode == "Own";
    out.push_back(Problem{
        kProblemKinds[0], "No usable security key: nothing is relayed",
        std::string("Every request to the local proxy is refused with 502 "
                    "(Tarvex-Error: no-key)") +
            (node ? ", and the exit servers of this node do not start" : "") +
            ". Set the 16-byte key the service provides as securityKey in "
            "the configuration file or in the environment variable "
            "TARVEX_SECURITY_KEY, then restart tarvex."});
  }
  // States 0 to 2, which StateName calls NotStarted, Init and Register.
  if (s.controller_state < kPreRun) {
    std::string text;
    if (!s.controller_failure.empty()) {
      text = "The last login failed: " + s.controller_failure +
             ". tarvex tries again by itself; check user, pwd and admin in "
             "the configuration file, and that the admin server can be "
             "reached.";
    } else {
      text =
          "The account is logging in; the local proxy starts once the login "
          "succeeds. If this stays, the log says why.";
    }
    out.push_back(Problem{kProblemKinds[1],
                          "Not logged in: the local proxy on " +
                              LocalProxy(info) + " does not run yet",
                          std::move(text)});
  } else if (s.local_proxy != stats::LocalProxy::kListening) {
    // Any state other than listening or stopped is treated as not started yet.
    const bool stopped = s.local_proxy == stats::LocalProxy::kStopped;
    out.push_back(Problem{
        kProblemKinds[2],
        "The local proxy does not listen on " + LocalProxy(info),
        stopped ? "It stopped accepting connections; the log says why. "
                  "Restart tarvex."
                : "It starts right after the login. If this stays, the log "
                  "says why."});
  }
  return out;
}

namespace internal {

// Each entry keeps kind, title and text under the names the page's problems function reads. An
// empty list gives [], which hides the banner.
boost::json::array ProblemsJson(const std::vector<Problem>& problems) {
  boost::json::array out;
  for (const Problem& p : problems) {
    out.push_back(boost::json::object{
        {"kind", p.kind}, {"title", p.title}, {"text", p.text}});
  }
  return out;
}

}  // namespace internal

}  // namespace tarvex::status
