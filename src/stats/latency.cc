/*
 * Maps waits to histogram buckets, estimates quantiles from bucket counts, and times one request's
 * wait into a Registry. AnswerTimer hands its wait to Registry::CountAnswer at most once, from
 * Answered or from its destructor.
 */
#include "stats/latency.h"

#include <algorithm>
#include <numeric>

#include "stats/stats.h"

namespace tarvex::stats {

size_t LatencyBucket(int64_t us) {
  const auto at =
      std::lower_bound(kLatencyBoundsUs.begin(), kLatencyBoundsUs.end(),
                       std::max<int64_t>(us, 0));
  return static_cast<size_t>(at - kLatencyBoundsUs.begin());
}

std::optional<double> LatencyQuantile(const LatencyCounts& counts, double q) {
  const uint64_t total =
      std::accumulate(counts.begin(), counts.end(), uint64_t{0});
  if (total == 0) return std::nullopt;
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  uint64_t below = 0;
  for (size_t b = 0; b < kLatencyBoundsUs.size(); ++b) {
    // Empty buckets are skipped, so `into` never divides by zero. With 2 waits in bucket 0 and 2
    // in bucket 1, q 0.5 gives rank 2, found in bucket 0 with `into` 1, which yields 0.005 s.
    if (counts[b] > 0 && static_cast<double>(below + counts[b]) >= rank) {
      const double lower = b == 0 ? 0.0 : kLatencyBoundsUs[b - 1] / 1e6;
      const double upper = kLatencyBoundsUs[b] / 1e6;
      const double into =
          (rank - static_cast<double>(below)) / static_cast<double>(counts[b]);
      return lower + (upper - lower) * std::max(into, 0.0);
    }
    below += counts[b];
  }
  // Above the last bound nothing tells how far: its bound is all there is.
  return kLatencyBoundsUs.back() / 1e6;
}

uint64_t LatencyFigures::Count() const {
  return std::accumulate(buckets.begin(), buckets.end(), uint64_t{0});
}

AnswerTimer::AnswerTimer(Service service, Registry& registry)
    : registry_(registry),
      service_(service),
      start_(std::chrono::steady_clock::now()) {}

AnswerTimer::~AnswerTimer() { Answered(); }

void AnswerTimer::Answered() {
  // A second call, or the destructor after Answered or Abandoned, does nothing.
  if (!pending_) return;
  pending_ = false;
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  registry_.CountAnswer(service_, waited.count());
}

}  // namespace tarvex::stats
