// The last 15 minutes of the counters, one record a second, for the status
// page's plots: the requests given an upstream against the plan's rate,
// the refusals and errors by reason, and the median and 99th percentile of
// the waits for an answer (latency.h).
//
// It is kept in the program rather than in the page's script, so that a
// page opened now draws the whole 15 minutes at once instead of only what
// it watched since it opened, and every open page draws the same. It costs
// 900 small records, filled by the status server's once-a-second reading;
// the clock is the caller's, so that tests need not wait.
//
//   stats::History h;
//   h.Add(steady_seconds, registry.Read());  // about once a second
//   for (const stats::History::Second& s : h.Seconds()) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stats/kinds.h"
#include "stats/latency.h"
#include "stats/stats.h"

namespace tarvex::stats {

class History {
 public:
  static constexpr size_t kSeconds = 900;

  // What happened in one second: the counters' differences across it.
  struct Second {
    std::array<uint32_t, kServiceCount> handed_out{};
    std::array<uint32_t, kServiceCount> plan_rate{};  // the plan's then
    std::array<uint32_t, kReasonCount> failures{};
    uint32_t answered = 0;   // requests whose wait ended, both services
    int32_t median_ms = -1;  // of those waits; -1: none ended
    int32_t p99_ms = -1;
  };

  // Takes the counters `s` as read at `second`, whole seconds of a steady
  // clock. The first reading is only the base of the next. A reading more
  // than a second after the last one spreads its differences evenly over
  // the seconds in between (a late timer, a busy machine); one of the same
  // second as the last (or earlier) is left for the next to cover.
  void Add(int64_t second, const Snapshot& s);

  // The seconds kept, at most `kSeconds`, oldest first; the last is the
  // second of the latest reading.
  std::vector<Second> Seconds() const;

 private:
  struct Totals {
    std::array<uint64_t, kServiceCount> handed_out{};
    std::array<uint64_t, kReasonCount> failures{};
    LatencyCounts latency{};  // both services
  };
  static Totals TotalsOf(const Snapshot& s);
  void Push(const Second& second);

  std::vector<Second> ring_;  // grows to kSeconds, then wraps at `next_`
  size_t next_ = 0;
  std::optional<Totals> last_;
  int64_t last_second_ = 0;
};

}  // namespace tarvex::stats
