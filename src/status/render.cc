// The status server's answers: JSON, metrics, the PAC file and the page.

#include "status/render.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "status/internal.h"

namespace tarvex::status {

namespace json = boost::json;

namespace {

// The first byte of each UTF-8 character of `s`, so that masking never
// splits one.
std::vector<size_t> CharacterStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and every other byte starts a character.
    // "né", with é as two bytes, gives starts 0 and 1, so MaskUser counts two characters, not
    // three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

uint64_t Open(uint64_t opened, uint64_t closed) {
  // Opened and closed are separate counters. When closed reads higher than opened, the result is
  // clamped to zero instead of wrapping round.
  return opened > closed ? opened - closed : 0;
}

int64_t AverageDelay(const stats::ExitServer::Figures& f) {
  // Divides the total delay by the requests served and truncates, so 1000 ms over 3 requests gives
  // 333. No requests gives 0.
  return f.served == 0 ? 0 : static_cast<int64_t>(f.delay_sum_ms / f.served);
}

json::object PlanJson(const stats::PlanFigures& p) {
  json::object o;
  o["payRate"] = p.pay_rate;
  o["freeRate"] = p.free_rate;
  o["limitFree"] = p.limit_free;
  // The page's Rate column and meter use this sum. For example, paid 5, free 2 and limited 1 give
  // 8 per second.
  o["rate"] = p.pay_rate + p.free_rate + p.limit_free;
  o["sizeCapMiB"] = p.size_cap_mib;
  o["takenAt"] = p.taken_at;
  return o;
}

// Counts of the reasons that are (or are not) refusals, by label.
json::object ReasonsJson(const stats::Snapshot& s, bool refusals) {
  json::object o;
  for (const stats::ReasonInfo& r : stats::kReasons) {
    // The reason's enum value indexes failures. MetricsText uses the same refusal flag to split
    // the refused and errors families, so each reason appears in exactly one of the two.
    if (r.refusal == refusals) {
      o[r.label] = s.failures[static_cast<size_t>(r.reason)];
    }
  }
  return o;
}

template <typename Names, typename Values>
json::object PerLabel(const Names& labels, const Values& values) {
  json::object o;
  // values needs at least as many entries as labels. Each label becomes a key, so equal labels
  // keep the last value.
  for (size_t i = 0; i < labels.size(); ++i) o[labels[i]] = values[i];
  return o;
}

// ---------------------------------------------------------------------------
// Prometheus text exposition

std::string Number(double v) {
  char buf[32];
  // to_chars with no format writes the shortest text that reads back as the same double, for
  // example 0.25. If it fails, the sample reads NaN.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Label values escape the backslash, the double quote and the line feed.
std::string LabelValue(std::string_view v) {
  // For example, a value holding a"b becomes a\"b, so a quote inside the value cannot end the
  // label early.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Writes one family after the other: its HELP and TYPE lines, then its
// samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type,
              std::string_view help) {
    // Only a view of the name is kept, so the name must outlive the samples that follow; every
    // call in MetricsText passes a string literal.
    family_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;  // plain words: nothing to escape
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // A sample of the current family; `suffix` for a histogram's parts.
  void Sample(const Labels& labels, std::string_view value,
              std::string_view suffix = {}) {
    // Produces a line such as tarvex_upstream_handouts_total{service="dynamic"} 12. For
    // histograms, the _bucket, _sum or _count suffix goes right after the family name.
    out_ += family_;
    out_ += suffix;
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"";
        out_ += LabelValue(labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void Sample(const Labels& labels, uint64_t value,
              std::string_view suffix = {}) {
    // Integers are printed with to_string; doubles go through Number and then the string_view
    // overload.
    Sample(labels, std::to_string(value), suffix);
  }
  void Sample(const Labels& labels, int64_t value,
              std::string_view suffix = {}) {
    Sample(labels, std::to_string(value), suffix);
  }

  // The text is moved out and out_ is left moved-from, so Take ends the exposition.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view family_;
};

}  // namespace

// Hides about a third of the characters, and more on long names so that at most seven stay
// visible. Up to three visible characters come at the start and the rest at the end. A
// 10-character name hides 4 and shows 3 at each end, like abc****hij. bob gives b*b, a single
// character gives *, and 20 characters show 3, then 13 stars, then 4.
std::string MaskUser(std::string_view user) {
  const std::vector<size_t> starts = CharacterStarts(user);
  const size_t n = starts.size();
  if (n == 0) return {};
  const size_t hidden = std::max((n + 2) / 3, n > 7 ? n - 7 : size_t{0});
  const size_t shown = n - hidden;
  const size_t head = std::min<size_t>(3, shown / 2);
  const size_t tail = shown - head;
  std::string out(user.substr(0, head < n ? starts[head] : user.size()));
  out.append(hidden, '*');
  if (tail > 0) out += user.substr(starts[n - tail]);
  return out;
}

// Numbers 0 to 4 follow the controller's start-up order, and problems.cc treats 3 as the first
// logged-in state. Any other number reads Unknown.
std::string_view StateName(uint8_t state) {
  switch (state) {
    case 0:
      return "NotStarted";
    case 1:
      return "Init";
    case 2:
      return "Register";
    case 3:
      return "PreRun";
    case 4:
      return "Running";
    default:
      return "Unknown";
  }
}

void RateWindow::Add(Clock::time_point at, const Counts& counts) {
  readings_.push_back(Reading{at, counts});
  // The front is treated as the oldest reading, so readings are expected in time order. Readings
  // more than kSpan older than the new one are dropped, but one always remains, so once a reading
  // exists the window never empties.
  while (readings_.size() > 1 && at - readings_.front().at > kSpan) {
    readings_.pop_front();
  }
}

Rates RateWindow::At(Clock::time_point at, const Counts& counts) const {
  Rates rates{};
  if (readings_.empty()) return rates;
  const Reading& from = readings_.front();
  // Rates run from the oldest kept reading up to at. A count of 100 at that reading and 160 thirty
  // seconds later gives 2 per second.
  const double seconds = std::chrono::duration<double>(at - from.at).count();
  // When no time has passed, or the clock went back, every rate is zero rather than a division by
  // zero.
  if (seconds <= 0) return rates;
  for (size_t i = 0; i < rates.size(); ++i) {
    // A counter that reads lower than before gives 0 for that entry, not a huge unsigned
    // difference.
    const uint64_t n =
        counts[i] >= from.counts[i] ? counts[i] - from.counts[i] : 0;
    rates[i] = static_cast<double>(n) / seconds;
  }
  return rates;
}

// Builds the object that the page's draw reads, using the same key names. Problems runs here on
// the same snapshot, so the banner matches the figures. now is in seconds like the other
// timestamps, since the page's clock multiplies them by 1000 to make a Date.
std::string StatusJson(const stats::Snapshot& s, const StatusInfo& info,
                       const Rates& rates,
                       const std::vector<stats::History::Second>& history,
                       int64_t now) {
  json::object root;
  root["version"] = info.version;
  root["mode"] = info.mode;
  root["account"] = info.account;
  root["localProxy"] = "127.0.0.1:" + std::to_string(info.proxy_port);
  root["now"] = now;
  // Clamped so that a started_at later than now gives 0 rather than a negative uptime.
  root["uptimeSeconds"] = std::max<int64_t>(0, now - info.started_at);
  root["problems"] = internal::ProblemsJson(Problems(s, info));

  json::object controller;
  controller["state"] = StateName(s.controller_state);
  controller["lastFailure"] = s.controller_failure;
  controller["lastFailureAt"] = s.controller_failure_at;
  root["controller"] = std::move(controller);

  json::object plan;
  for (size_t i = 0; i < stats::kServiceCount; ++i) {
    // The page reads plan.dynamic and plan.static, so these labels must be those names.
    plan[stats::kServiceLabels[i]] = PlanJson(s.plans[i]);
  }
  json::array notices;
  for (const stats::Notice& n : s.notices) {
    notices.push_back(json::object{{"at", n.at}, {"text", n.text}});
  }
  // Notices sit beside the per-service plans in the same object, in the snapshot's order. The page
  // reverses them before listing.
  plan["notices"] = std::move(notices);
  root["plan"] = std::move(plan);

  json::object requests;
  requests["handedOut"] = PerLabel(stats::kServiceLabels, s.handed_out);
  // rates holds one entry per service, in the same order as kServiceLabels.
  requests["ratePerSecond"] = PerLabel(stats::kServiceLabels, rates);
  requests["relayed"] = PerLabel(stats::kRelayLabels, s.relayed);
  requests["refused"] = ReasonsJson(s, true);
  root["requests"] = std::move(requests);
  root["errors"] = ReasonsJson(s, false);

  json::object traffic;
  traffic["bytesUp"] = s.bytes_up;
  traffic["bytesDown"] = s.bytes_down;
  traffic["tunnelsOpen"] = Open(s.tunnels_opened, s.tunnels_closed);
  traffic["tunnelsOpened"] = s.tunnels_opened;
  root["traffic"] = std::move(traffic);
  root["latency"] = internal::LatencyJson(s);
  root["history"] = internal::HistoryJson(history);

  json::array upstreams;
  for (const stats::UpstreamRecord& u : s.upstreams) {
    upstreams.push_back(json::object{{"address", u.address},
                                     {"usable", u.usable},
                                     {"lastError", u.last_error},
                                     {"checkedAt", u.checked_at},
                                     {"checksOk", u.checks_ok},
                                     {"checksFailed", u.checks_failed}});
  }
  root["upstreams"] = std::move(upstreams);

  json::array exits;
  for (const stats::Snapshot::Exit& e : s.exits) {
    const stats::ExitServer::Figures& f = e.figures;
    exits.push_back(
        json::object{{"address", e.address},
                     {"requests", f.served},
                     {"tunnelsOpen", Open(f.tunnels_opened, f.tunnels_closed)},
                     {"delayMs", json::object{{"last", f.delay_last_ms},
                                              {"average", AverageDelay(f)},
                                              {"max", f.delay_max_ms}}}});
  }
  root["exitServers"] = std::move(exits);
  return json::serialize(root);
}

std::string MetricsText(const stats::Snapshot& s, const StatusInfo& info,
                        int64_t now) {
  Exposition x;
  x.Family("tarvex_build_info", "gauge",
           "The program's version and working mode, always 1.");
  x.Sample({{"version", info.version}, {"mode", info.mode}}, uint64_t{1});
  x.Family("tarvex_uptime_seconds", "gauge",
           "Seconds since the program started.");
  x.Sample({}, std::max<int64_t>(0, now - info.started_at));
  x.Family("tarvex_controller_state", "gauge",
           "1 for the start-up state the controller is in, 0 for the others.");
  // Uses the same 0 to 4 range as StateName; a state outside it leaves every sample at 0.
  for (uint8_t st = 0; st <= 4; ++st) {
    x.Sample({{"state", std::string(StateName(st))}},
             uint64_t{s.controller_state == st});
  }
  x.Family("tarvex_problem", "gauge",
           "1 while the program cannot serve for this reason (the status "
           "page's banner), 0 otherwise.");
  const std::vector<Problem> problems = Problems(s, info);
  // Every known kind gets a sample, 0 when absent, so each series exists before its first problem
  // appears.
  for (std::string_view kind : kProblemKinds) {
    const bool on =
        std::any_of(problems.begin(), problems.end(),
                    [kind](const Problem& p) { return p.kind == kind; });
    x.Sample({{"kind", std::string(kind)}}, uint64_t{on});
  }

  x.Family("tarvex_plan_rate_per_second", "gauge",
           "Requests per second of the plan, by service and kind of plan.");
  for (size_t i = 0; i < stats::kServiceCount; ++i) {
    const std::string service(stats::kServiceLabels[i]);
    const stats::PlanFigures& p = s.plans[i];
    x.Sample({{"service", service}, {"plan", "paid"}}, p.pay_rate);
    x.Sample({{"service", service}, {"plan", "free"}}, p.free_rate);
    x.Sample({{"service", service}, {"plan", "limited"}}, p.limit_free);
  }
  x.Family("tarvex_plan_size_cap_mebibytes", "gauge",
           "Response-size cap of the plan in MiB, by service; 0 is none.");
  for (size_t i = 0; i < stats::kServiceCount; ++i) {
    x.Sample({{"service", std::string(stats::kServiceLabels[i])}},
             s.plans[i].size_cap_mib);
  }

  x.Family("tarvex_upstream_handouts_total", "counter",
           "Requests that were given an upstream node, by service.");
  for (size_t i = 0; i < stats::kServiceCount; ++i) {
    x.Sample({{"service", std::string(stats::kServiceLabels[i])}},
             s.handed_out[i]);
  }
  x.Family("tarvex_requests_relayed_total", "counter",
           "Requests relayed through an upstream node, by kind.");
  for (size_t i = 0; i < stats::kRelayCount; ++i) {
    x.Sample({{"kind", std::string(stats::kRelayLabels[i])}}, s.relayed[i]);
  }
  x.Family("tarvex_requests_refused_total", "counter",
           "Requests turned away before they were relayed, by reason.");
  for (const stats::ReasonInfo& r : stats::kReasons) {
    if (r.refusal) {
      x.Sample({{"reason", std::string(r.label)}},
               s.failures[static_cast<size_t>(r.reason)]);
    }
  }
  x.Family("tarvex_errors_total", "counter",
           "Relayed requests that failed, by reason.");
  for (const stats::ReasonInfo& r : stats::kReasons) {
    if (!r.refusal) {
      x.Sample({{"reason", std::string(r.label)}},
               s.failures[static_cast<size_t>(r.reason)]);
    }
  }

  x.Family("tarvex_request_duration_seconds", "histogram",
           "Time from a request's arrival at the local proxy to the first "
           "byte of its answer (for CONNECT, to the 200), by service.");
  for (size_t v = 0; v < stats::kServiceCount; ++v) {
    const std::string service(stats::kServiceLabels[v]);
    const stats::LatencyFigures& l = s.latency[v];
    // Buckets hold counts per bucket, while each le sample must count everything at or below its
    // bound, so the counts are summed as they go. Buckets past the end of the bounds become +Inf,
    // and _count repeats the final sum. Bounds are in microseconds, so 250000 prints as le="0.25".
    uint64_t cumulative = 0;
    for (size_t b = 0; b < l.buckets.size(); ++b) {
      cumulative += l.buckets[b];
      const std::string le =
          b < stats::kLatencyBoundsUs.size()
              ? Number(static_cast<double>(stats::kLatencyBoundsUs[b]) / 1e6)
              : std::string("+Inf");
      x.Sample({{"service", service}, {"le", le}}, cumulative, "_bucket");
    }
    // sum_us is converted to seconds, as the bounds are.
    x.Sample({{"service", service}},
             Number(static_cast<double>(l.sum_us) / 1e6), "_sum");
    x.Sample({{"service", service}}, cumulative, "_count");
  }

  x.Family("tarvex_transferred_bytes_total", "counter",
           "Bytes relayed, up (application to target) and down.");
  x.Sample({{"direction", "up"}}, s.bytes_up);
  x.Sample({{"direction", "down"}}, s.bytes_down);
  x.Family("tarvex_tunnels_opened_total", "counter",
           "CONNECT tunnels that were opened.");
  x.Sample({}, s.tunnels_opened);
  x.Family("tarvex_tunnels_open", "gauge", "CONNECT tunnels open now.");
  x.Sample({}, Open(s.tunnels_opened, s.tunnels_closed));

  x.Family("tarvex_upstream_up", "gauge",
           "The last health verdict of an upstream node: 1 usable, 0 not.");
  for (const stats::UpstreamRecord& u : s.upstreams) {
    x.Sample({{"server", u.address}}, uint64_t{u.usable});
  }
  x.Family("tarvex_upstream_checks_total", "counter",
           "Health checks of an upstream node, by verdict.");
  for (const stats::UpstreamRecord& u : s.upstreams) {
    x.Sample({{"server", u.address}, {"verdict", "usable"}}, u.checks_ok);
    x.Sample({{"server", u.address}, {"verdict", "unusable"}}, u.checks_failed);
  }

  x.Family("tarvex_exit_requests_total", "counter",
           "Requests served by an exit server of this node.");
  for (const stats::Snapshot::Exit& e : s.exits) {
    x.Sample({{"server", e.address}}, e.figures.served);
  }
  x.Family("tarvex_exit_tunnels_open", "gauge",
           "CONNECT tunnels open now at an exit server of this node.");
  for (const stats::Snapshot::Exit& e : s.exits) {
    x.Sample({{"server", e.address}},
             Open(e.figures.tunnels_opened, e.figures.tunnels_closed));
  }
  x.Family("tarvex_exit_delay_seconds", "histogram",
           "Time an exit server spent on a request; a tunnel's whole life.");
  for (const stats::Snapshot::Exit& e : s.exits) {
    const stats::ExitServer::Figures& f = e.figures;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < f.buckets.size(); ++i) {
      cumulative += f.buckets[i];
      // Exit delay bounds are in milliseconds, so a bound of 1000 prints as 1.
      const std::string le =
          i < stats::kDelayBounds.size()
              ? Number(static_cast<double>(stats::kDelayBounds[i]) / 1000)
              : std::string("+Inf");
      x.Sample({{"server", e.address}, {"le", le}}, cumulative, "_bucket");
    }
    x.Sample({{"server", e.address}},
             Number(static_cast<double>(f.delay_sum_ms) / 1000), "_sum");
    x.Sample({{"server", e.address}}, cumulative, "_count");
  }
  return x.Take();
}

// These hosts go DIRECT: names with no dot or colon, localhost names, and IPv4 literals starting
// 127, 10, 172.16 to 172.31, 192.168 or 169.254. So do the IPv6 literal ::1 and four-digit first
// groups fcXX, fdXX or fe8X to febX. Everything else goes to the local proxy. Hosts are lowercased
// and brackets are stripped first, so a bracketed IPv6 host is tested by its address. A name that
// would resolve to a private address still goes through the proxy.
std::string PacFile(uint64_t proxy_port) {
  // Plain script without the PAC helpers that resolve names (isInNet,
  // dnsResolve): deciding never costs a DNS lookup, and private names never
  // leak to a resolver.
  std::string pac =
      R"(// Proxy auto-config of tarvex: the local proxy for the web, direct for
// this machine and the private networks.
function FindProxyForURL(url, host) {
  host = host.toLowerCase();
  if (host.charAt(0) === "[") host = host.substring(1, host.length - 1);
  if (host.indexOf(".") < 0 && host.indexOf(":") < 0) return "DIRECT";
  if (host === "localhost" || /\.localhost\.?$/.test(host)) return "DIRECT";
  var v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(host);
  if (v4) {
    var a = +v4[1], b = +v4[2];
    if (a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) ||
        (a === 192 && b === 168) || (a === 169 && b === 254)) {
      return "DIRECT";
    }
  }
  if (host.indexOf(":") >= 0 &&
      (host === "::1" || /^f[cd][0-9a-f]{2}:/.test(host) ||
       /^fe[89ab][0-9a-f]:/.test(host))) {
    return "DIRECT";
  }
  return "PROXY 127.0.0.1:PORT";
}
)";
  // Replaces the first PORT, which is the one in the PROXY line, since no earlier text in the
  // script contains it.
  pac.replace(pac.find("PORT"), 4, std::to_string(proxy_port));
  return pac;
}

}  // namespace tarvex::status
