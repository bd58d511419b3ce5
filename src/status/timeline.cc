// The waits for an answer and the last 15 minutes in /status.json: whole
// numbers throughout (milliseconds, counts), so that 900 seconds of figures
// stay a small answer for a page that asks every two seconds.

#include <boost/json.hpp>
#include <string>

#include "status/internal.h"

namespace tarvex::status::internal {

namespace json = boost::json;
using Seconds = std::vector<stats::History::Second>;

namespace {

template <typename Figure>
json::array Series(const Seconds& seconds, Figure figure) {
  json::array a;
  a.reserve(seconds.size());
  for (const stats::History::Second& s : seconds) a.emplace_back(figure(s));
  return a;
}

// A wait in milliseconds, or null for a second in which none ended.
json::value Wait(int32_t ms) {
  return ms < 0 ? json::value(nullptr) : json::value(ms);
}

// The reasons that are (or are not) refusals and happened within the
// window, each with its counts: a reason that did not happen draws nothing.
json::object ReasonSeries(const Seconds& seconds, bool refusals) {
  json::object o;
  for (const stats::ReasonInfo& r : stats::kReasons) {
    if (r.refusal != refusals) continue;
    const auto i = static_cast<size_t>(r.reason);
    bool any = false;
    for (const stats::History::Second& s : seconds) any |= s.failures[i] != 0;
    if (any) {
      o[r.label] =
          Series(seconds, [i](const auto& s) { return s.failures[i]; });
    }
  }
  return o;
}

}  // namespace

json::object LatencyJson(const stats::Snapshot& s) {
  json::object o;
  json::array bounds;
  for (int64_t us : stats::kLatencyBoundsUs) bounds.emplace_back(us / 1000);
  o["boundsMs"] = std::move(bounds);
  for (size_t v = 0; v < stats::kServiceCount; ++v) {
    const stats::LatencyFigures& l = s.latency[v];
    json::array buckets;
    uint64_t cumulative = 0;
    for (uint64_t n : l.buckets) buckets.emplace_back(cumulative += n);
    o[stats::kServiceLabels[v]] = json::object{{"count", cumulative},
                                               {"sumMs", l.sum_us / 1000},
                                               {"buckets", std::move(buckets)}};
  }
  return o;
}

json::object HistoryJson(const Seconds& seconds) {
  json::object o;
  o["seconds"] = seconds.size();
  json::object handed_out, plan_rate;
  for (size_t v = 0; v < stats::kServiceCount; ++v) {
    handed_out[stats::kServiceLabels[v]] =
        Series(seconds, [v](const auto& s) { return s.handed_out[v]; });
    plan_rate[stats::kServiceLabels[v]] =
        Series(seconds, [v](const auto& s) { return s.plan_rate[v]; });
  }
  o["handedOut"] = std::move(handed_out);
  o["planRate"] = std::move(plan_rate);
  o["refused"] = ReasonSeries(seconds, true);
  o["errors"] = ReasonSeries(seconds, false);
  o["answered"] = Series(seconds, [](const auto& s) { return s.answered; });
  o["latencyMs"] = json::object{
      {"median",
       Series(seconds, [](const auto& s) { return Wait(s.median_ms); })},
      {"p99", Series(seconds, [](const auto& s) { return Wait(s.p99_ms); })}};
  return o;
}

}  // namespace tarvex::status::internal
