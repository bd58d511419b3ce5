// The waits for an answer: their buckets, their quantiles, the counts kept
// per thread, and the timer of one request.

#include "stats/latency.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "stats/stats.h"

namespace tarvex::stats {
namespace {

TEST(StatsLatencyTest, BucketBoundsAreInclusiveUpperBounds) {
  struct Case {
    int64_t us;
    size_t bucket;
  };
  constexpr Case kCases[] = {
      {-7, 0},
      {0, 0},
      {5'000, 0},  // le="0.005" holds 5 ms itself
      {5'001, 1},
      {10'000, 1},
      {10'001, 2},
      {999'999, 7},
      {1'000'000, 7},
      {30'000'000, 11},
      {30'000'001, 12},  // +Inf
      {std::numeric_limits<int64_t>::max(), 12},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LatencyBucket(c.us), c.bucket) << c.us;
  }
  EXPECT_EQ(kLatencyBuckets, 13u);
}

TEST(StatsLatencyTest, QuantilesInterpolateWithinTheirBucket) {
  // Counts per bucket: [0,5] ms, (5,10], (10,25], (25,50], ...
  const auto counts = [](std::vector<std::pair<size_t, uint64_t>> in) {
    LatencyCounts c{};
    for (auto [bucket, n] : in) c[bucket] = n;
    return c;
  };
  struct Case {
    const char* name;
    LatencyCounts counts;
    double q;
    std::optional<double> seconds;
  };
  const Case kCases[] = {
      {"nothing counted", {}, 0.5, std::nullopt},
      {"one wait: the middle of its bucket", counts({{0, 1}}), 0.5, 0.0025},
      {"one wait, p99", counts({{0, 1}}), 0.99, 0.00495},
      {"the median at the top of the lower half", counts({{1, 50}, {3, 50}}),
       0.5, 0.010},
      {"p99 far into the upper half", counts({{1, 50}, {3, 50}}), 0.99, 0.0495},
      {"empty buckets below are passed", counts({{7, 4}}), 0.5, 0.75},
      {"above 30 s only the bound is known", counts({{12, 3}}), 0.5, 30.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> got = LatencyQuantile(c.counts, c.q);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-9);
    }
  }
}

TEST(StatsLatencyTest, EveryThreadsWaitsArriveInTheirServicesBuckets) {
  // More threads than the registry's blocks, so that some share one.
  constexpr int kThreads = 40;
  constexpr uint64_t kRounds = 500;
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        r.CountAnswer(Service::kDynamic, 3'000);       // bucket 0
        r.CountAnswer(Service::kDynamic, 40'000'000);  // +Inf
        r.CountAnswer(Service::kStatic, 200'000);      // bucket 5
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const uint64_t n = kThreads * kRounds;
  const Snapshot s = r.Read();
  const LatencyFigures& dynamic = s.latency[0];
  const LatencyFigures& static_ = s.latency[1];
  EXPECT_EQ(dynamic.buckets[0], n);
  EXPECT_EQ(dynamic.buckets[12], n);
  EXPECT_EQ(dynamic.Count(), 2 * n);
  EXPECT_EQ(dynamic.sum_us, n * 40'003'000);
  EXPECT_EQ(static_.buckets[5], n);
  EXPECT_EQ(static_.Count(), n);
  EXPECT_EQ(static_.sum_us, n * 200'000);
}

TEST(StatsLatencyTest, ATimerCountsOnceAndNeverForALeaver) {
  enum Step { kAnswer, kLeave };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t counted;
  };
  const Case kCases[] = {
      {"answered", {kAnswer}, 1},
      {"answered twice", {kAnswer, kAnswer}, 1},
      {"unmarked: counted as it ends", {}, 1},
      {"left", {kLeave}, 0},
      {"left, then a late answer", {kLeave, kAnswer}, 0},
      {"answered, then left", {kAnswer, kLeave}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry r;
    {
      AnswerTimer t(Service::kStatic, r);
      for (Step s : c.steps) {
        if (s == kAnswer) t.Answered();
        if (s == kLeave) t.Abandoned();
      }
    }
    const Snapshot s = r.Read();
    EXPECT_EQ(s.latency[1].Count(), c.counted);
    EXPECT_EQ(s.latency[0].Count(), 0u);
  }
}

}  // namespace
}  // namespace tarvex::stats
