/*
 * Turns cumulative counter readings into per-second differences, kept in a ring of at most
 * kSeconds records. Add reduces each Snapshot to Totals with TotalsOf and compares them with the
 * previous Totals in `last_`. It spreads each growth over the seconds since `last_second_` with
 * Share and appends each resulting Second through Push. Seconds reads the ring back unrolled at
 * `next_`, so the oldest record comes first.
 */
#include "stats/history.h"

#include <algorithm>
#include <cmath>

namespace tarvex::stats {

namespace {

// A counter that reads lower than its previous reading gives 0 instead of wrapping around as an
// unsigned difference.
uint64_t Grown(uint64_t now, uint64_t before) {
  return now > before ? now - before : 0;
}

// `total` spread over `seconds` seconds, the `i`th of them: whole counts
// that add up to `total`, the remainder on the latest seconds.
uint32_t Share(uint64_t total, int64_t seconds, int64_t i) {
  const auto n = static_cast<uint64_t>(seconds);
  const uint64_t each = total / n;
  const uint64_t extra = total % n;
  // The last `extra` seconds get one more: 7 over 3 seconds gives each 2 and extra 1, so only i =
  // 2 gets 3, making 2, 2, 3.
  const bool gets_extra = static_cast<uint64_t>(i) >= n - extra;
  return static_cast<uint32_t>(
      std::min<uint64_t>(each + (gets_extra ? 1 : 0), UINT32_MAX));
}

int32_t Milliseconds(std::optional<double> seconds) {
  if (!seconds) return -1;
  // Rounded to the nearest millisecond: 0.0125 s gives 13.
  return static_cast<int32_t>(std::lround(*seconds * 1000));
}

}  // namespace

History::Totals History::TotalsOf(const Snapshot& s) {
  Totals t;
  t.handed_out = s.handed_out;
  t.failures = s.failures;
  // Both services' buckets are added into one histogram.
  for (const LatencyFigures& l : s.latency) {
    for (size_t b = 0; b < kLatencyBuckets; ++b) t.latency[b] += l.buckets[b];
  }
  return t;
}

void History::Push(const Second& second) {
  // While the ring is filling, `next_` stays 0; once it is full, `next_` marks the oldest record,
  // which is overwritten.
  if (ring_.size() < kSeconds) {
    ring_.push_back(second);
    return;
  }
  ring_[next_] = second;
  next_ = (next_ + 1) % kSeconds;
}

void History::Add(int64_t second, const Snapshot& s) {
  const Totals now = TotalsOf(s);
  if (!last_) {
    last_ = now;
    last_second_ = second;
    return;
  }
  // Neither `last_` nor `last_second_` moves, so this reading's growth is counted by the next
  // later one.
  if (second <= last_second_) return;
  const int64_t span = second - last_second_;

  Second common;
  for (size_t v = 0; v < kServiceCount; ++v) {
    const PlanFigures& p = s.plans[v];
    common.plan_rate[v] = static_cast<uint32_t>(std::clamp<int64_t>(
        p.pay_rate + p.free_rate + p.limit_free, 0, INT32_MAX));
  }
  LatencyCounts waits{};
  uint64_t answered = 0;
  for (size_t b = 0; b < kLatencyBuckets; ++b) {
    waits[b] = Grown(now.latency[b], last_->latency[b]);
    answered += waits[b];
  }
  // Spread seconds share one estimate: their waits cannot be told apart.
  common.median_ms = Milliseconds(LatencyQuantile(waits, 0.5));
  common.p99_ms = Milliseconds(LatencyQuantile(waits, 0.99));

  // Only the last `kSeconds` of a long gap can still be kept.
  const int64_t first =
      std::max<int64_t>(0, span - static_cast<int64_t>(kSeconds));
  for (int64_t i = first; i < span; ++i) {
    Second sec = common;
    for (size_t v = 0; v < kServiceCount; ++v) {
      sec.handed_out[v] =
          Share(Grown(now.handed_out[v], last_->handed_out[v]), span, i);
    }
    for (size_t r = 0; r < kReasonCount; ++r) {
      sec.failures[r] =
          Share(Grown(now.failures[r], last_->failures[r]), span, i);
    }
    sec.answered = Share(answered, span, i);
    // A spread second that got no answers shows no latency: 1 answer over 3 seconds leaves the
    // first two at -1.
    if (sec.answered == 0) sec.median_ms = sec.p99_ms = -1;
    Push(sec);
  }
  last_ = now;
  last_second_ = second;
}

std::vector<History::Second> History::Seconds() const {
  std::vector<Second> out;
  out.reserve(ring_.size());
  // When the ring is not yet full, `next_` is 0, so this copies it all and the second insert adds
  // nothing.
  out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_),
             ring_.end());
  out.insert(out.end(), ring_.begin(),
             ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

}  // namespace tarvex::stats
