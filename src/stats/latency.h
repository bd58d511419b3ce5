// How long applications wait at the local proxy for their answers.
//
// A request's wait runs from the arrival of its head at the local proxy to
// the first byte of its answer going back to the application; for CONNECT,
// until the "200" that announces the tunnel is sent. The waits are counted
// into fixed buckets per service, the Prometheus histogram's, from 5 ms to
// 30 s: a refusal after the rate's one-second hold, a node's slow dial and
// a target that answers after many seconds each land apart.
//
//   stats::AnswerTimer answer(service);  // when the request head is in
//   ...
//   answer.Answered();                   // as the answer's first byte goes
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "stats/kinds.h"

namespace tarvex::stats {

class Registry;
Registry& Global();

// Upper bounds of the wait buckets, in microseconds, each inclusive (the
// Prometheus `le`); a last bucket takes everything above.
inline constexpr std::array<int64_t, 12> kLatencyBoundsUs = {
    5'000,   10'000,    25'000,    50'000,    100'000,    250'000,
    500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000};
inline constexpr size_t kLatencyBuckets = kLatencyBoundsUs.size() + 1;

// Waits per bucket, not cumulative.
using LatencyCounts = std::array<uint64_t, kLatencyBuckets>;

// The bucket a wait of `us` microseconds falls into; below 0 counts as 0.
size_t LatencyBucket(int64_t us);

// The `q` quantile (0 to 1) of the waits counted in `counts`, in seconds,
// estimated as Prometheus's histogram_quantile does: linearly within the
// bucket that holds it, the first bucket starting at 0. One in the last
// bucket is its lower bound, 30 s. None when nothing was counted.
std::optional<double> LatencyQuantile(const LatencyCounts& counts, double q);

// The waits of one service.
struct LatencyFigures {
  LatencyCounts buckets{};
  uint64_t sum_us = 0;
  uint64_t Count() const;
};

// One request's wait. `Answered` records it once; a request whose
// application left before any answer is marked `Abandoned` and is never
// recorded. A timer still unmarked when it goes records then: the local
// proxy's own replies (refusals, a node's faults) are small and end the
// request as soon as they are written, so their end is their first byte.
class AnswerTimer {
 public:
  explicit AnswerTimer(Service service, Registry& registry = Global());
  ~AnswerTimer();
  AnswerTimer(const AnswerTimer&) = delete;
  AnswerTimer& operator=(const AnswerTimer&) = delete;

  void Answered();
  void Abandoned() { pending_ = false; }

 private:
  Registry& registry_;
  Service service_;
  std::chrono::steady_clock::time_point start_;
  bool pending_ = true;
};

}  // namespace tarvex::stats
