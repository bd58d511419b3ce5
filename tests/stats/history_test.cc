// The 15 minutes of history: one record a second made from readings of the
// counters, on a clock the test gives.

#include "stats/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tarvex::stats {
namespace {

using ::testing::ElementsAre;

// Counters as a reading finds them: hand-outs and rate refusals so far,
// and the waits counted so far, all of the dynamic service.
Snapshot Reading(uint64_t dynamic, uint64_t rate_limited = 0,
                 const std::vector<int64_t>& waits_us = {},
                 int64_t plan_rate = 0) {
  Snapshot s;
  s.handed_out[static_cast<size_t>(Service::kDynamic)] = dynamic;
  s.failures[static_cast<size_t>(Reason::kRateLimited)] = rate_limited;
  for (int64_t us : waits_us) {
    ++s.latency[static_cast<size_t>(Service::kDynamic)]
          .buckets[LatencyBucket(us)];
  }
  s.plans[static_cast<size_t>(Service::kDynamic)].pay_rate = plan_rate;
  return s;
}

std::vector<uint32_t> Dynamic(const std::vector<History::Second>& seconds) {
  std::vector<uint32_t> out;
  for (const History::Second& s : seconds) out.push_back(s.handed_out[0]);
  return out;
}

TEST(StatsHistoryTest, EachSecondHoldsTheDifferencesAcrossIt) {
  History h;
  h.Add(100, Reading(7, 2));
  EXPECT_TRUE(h.Seconds().empty());  // the first reading is only a base

  // Four waits of 30 ms: all in (25, 50] ms.
  h.Add(101, Reading(10, 3, {30'000, 30'000, 30'000, 30'000}, 5));
  const std::vector<History::Second> got = h.Seconds();
  ASSERT_EQ(got.size(), 1u);
  const History::Second& s = got[0];
  EXPECT_THAT(s.handed_out, ElementsAre(3u, 0u));
  EXPECT_THAT(s.plan_rate, ElementsAre(5u, 0u));
  EXPECT_EQ(s.failures[static_cast<size_t>(Reason::kRateLimited)], 1u);
  EXPECT_EQ(s.failures[static_cast<size_t>(Reason::kNoKey)], 0u);
  EXPECT_EQ(s.answered, 4u);
  EXPECT_EQ(s.median_ms, 38);  // 25 + 25 * 2/4, rounded
  EXPECT_EQ(s.p99_ms, 50);     // 25 + 25 * 3.96/4, rounded

  // A second without waits has no latency, rather than a zero one.
  h.Add(102, Reading(10, 3, {30'000, 30'000, 30'000, 30'000}, 5));
  EXPECT_EQ(h.Seconds().back().answered, 0u);
  EXPECT_EQ(h.Seconds().back().median_ms, -1);
  EXPECT_EQ(h.Seconds().back().p99_ms, -1);
}

TEST(StatsHistoryTest, ALateReadingSpreadsOverTheSecondsItCovers) {
  History h;
  h.Add(0, Reading(0));
  // Three seconds in one reading: 10 hand-outs as 3, 3, 4, the remainder
  // on the latest; one wait, on the last second only.
  h.Add(3, Reading(10, 0, {1'000}));
  const std::vector<History::Second> got = h.Seconds();
  EXPECT_THAT(Dynamic(got), ElementsAre(3u, 3u, 4u));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].median_ms, -1);
  EXPECT_EQ(got[1].median_ms, -1);
  EXPECT_EQ(got[2].answered, 1u);
  EXPECT_EQ(got[2].median_ms, 3);  // 2.5 ms, rounded
}

TEST(StatsHistoryTest, AReadingOfTheSameSecondIsLeftForTheNext) {
  History h;
  h.Add(10, Reading(0));
  h.Add(11, Reading(1));
  h.Add(11, Reading(5));  // early: nothing recorded, nothing lost
  h.Add(10, Reading(6));  // a clock that went back: the same
  h.Add(12, Reading(8));
  EXPECT_THAT(Dynamic(h.Seconds()), ElementsAre(1u, 7u));
}

TEST(StatsHistoryTest, KeepsTheLastFifteenMinutesOldestFirst) {
  History h;
  uint64_t total = 0;
  h.Add(0, Reading(total));
  // Second i hands out i.
  for (int64_t i = 1; i <= 1000; ++i) {
    total += static_cast<uint64_t>(i);
    h.Add(i, Reading(total));
  }
  std::vector<uint32_t> got = Dynamic(h.Seconds());
  ASSERT_EQ(got.size(), History::kSeconds);
  EXPECT_EQ(got.front(), 101u);
  EXPECT_EQ(got.back(), 1000u);
  for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k], got[k - 1] + 1);

  // A gap longer than the whole window: only its last 900 seconds stay.
  h.Add(1000 + 2000, Reading(total + 4000));
  got = Dynamic(h.Seconds());
  ASSERT_EQ(got.size(), History::kSeconds);
  for (uint32_t n : got) EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace tarvex::stats
