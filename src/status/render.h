// What the status server answers, built from one reading of the counters.
//
// Each answer is a pure function of a `stats::Snapshot`, the fixed facts of
// the run (`StatusInfo`), the request rates of the last seconds and the
// history of the last 15 minutes, so that tests can check the page's JSON,
// the metrics exposition and the PAC file without a server. The page itself
// is fixed HTML with an inline script that fetches /status.json and draws
// it; it loads nothing from elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "stats/history.h"
#include "stats/stats.h"

namespace tarvex::status {

// The facts of the run that the page shows beside the counters.
struct StatusInfo {
  std::string version;
  std::string mode;
  std::string account;  // masked (`MaskUser`)
  uint64_t proxy_port = 0;
  int64_t started_at = 0;  // Unix seconds
};

// Hides the middle of a user name so that the page can be shown around: at
// least a third of its characters and all but seven, which are split
// between the start (at most three) and the end ("13800138000" reads
// "138****8000").
std::string MaskUser(std::string_view user);

// The controller's state by name ("Init", "Running", ...).
std::string_view StateName(uint8_t state);

// Upstream hand-outs per second of each service.
using Rates = std::array<double, stats::kServiceCount>;

// The hand-out rates of the last `kSpan`, from readings of the counters
// taken about once a second.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using Counts = std::array<uint64_t, stats::kServiceCount>;
  static constexpr std::chrono::seconds kSpan{10};

  // Keeps one reading; readings older than `kSpan` before it go.
  void Add(Clock::time_point at, const Counts& counts);

  // The rates from the oldest kept reading up to `counts` read `at`; zero
  // without an older reading.
  Rates At(Clock::time_point at, const Counts& counts) const;

 private:
  struct Reading {
    Clock::time_point at;
    Counts counts;
  };
  std::deque<Reading> readings_;
};

// Why the program cannot serve at all, and what to do: the banner at the
// top of the page, `problems` in /status.json and `tarvex_problem` in
// /metrics. The kinds, in the order the banner lists them:
//   no-key         no usable security key: every request is refused
//   not-logged-in  the account is not logged in, so the local proxy waits
//   local-proxy    logged in, but the local proxy does not listen
inline constexpr std::array<std::string_view, 3> kProblemKinds = {
    "no-key", "not-logged-in", "local-proxy"};
struct Problem {
  std::string_view kind;
  std::string title;  // what is wrong, in a line
  std::string text;   // why, and what to do
};
std::vector<Problem> Problems(const stats::Snapshot& s, const StatusInfo& info);

// /status.json: every figure of the page, documented in docs/status.md;
// `history` is `stats::History::Seconds()`.
std::string StatusJson(const stats::Snapshot& s, const StatusInfo& info,
                       const Rates& rates,
                       const std::vector<stats::History::Second>& history,
                       int64_t now);

// /metrics: the Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kMetricsContentType =
    "text/plain; version=0.0.4; charset=utf-8";
std::string MetricsText(const stats::Snapshot& s, const StatusInfo& info,
                        int64_t now);

// /proxy.pac: everything through the local proxy on `proxy_port`, except
// plain host names, localhost, and loopback and private IPv4 and IPv6
// literals, which go direct.
inline constexpr std::string_view kPacContentType =
    "application/x-ns-proxy-autoconfig";
std::string PacFile(uint64_t proxy_port);

// /: the page.
const std::string& StatusPage();

}  // namespace tarvex::status
