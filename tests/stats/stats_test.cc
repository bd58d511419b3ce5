/*
 * Checks the stats Registry from the outside. Counters bumped by many threads must add up exactly,
 * and each failure reason must map to its own label and back. Exit servers must sort delays into
 * inclusive buckets while keeping the sum, maximum and last value, and the control path must keep
 * bounded lists of upstream verdicts and plan notices. Results are read only through
 * Registry::Read and compared with totals worked out by hand, and a Registry given a clock
 * function stamps its records with whatever time the test sets.
 */
#include "stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::stats {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(StatsCountersTest, EveryThreadsAdditionsArriveEachInItsOwnCounter) {
  // More threads than blocks, so that some share one.
  constexpr int kThreads = 40;
  // Each kind of call is made a different number of times per round (1 and 2 handouts, 1 and 3
  // relays, k+1 per reason, 5 and 8 bytes), so a count landing in a neighbour's slot would change
  // a total.
  constexpr uint64_t kRounds = 2000;
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        r.CountHandedOut(Service::kDynamic);
        for (int k = 0; k < 2; ++k) r.CountHandedOut(Service::kStatic);
        r.CountRelayed(Relay::kHttp);
        for (int k = 0; k < 3; ++k) r.CountRelayed(Relay::kConnect);
        for (size_t k = 0; k < kReasonCount; ++k) {
          // Reason k is counted k+1 times per round, so the third reason in kReasons gets 3 per
          // round and 3n in all.
          for (size_t n = 0; n <= k; ++n) r.CountFailure(kReasons[k].reason);
        }
        r.AddBytes(5, 7);
        // A zero upload still adds its download, so down totals 7+1 = 8 per round against 5 up.
        r.AddBytes(0, 1);
        r.TunnelOpened();
        // Closes only on even rounds, 1000 of each thread's 2000, so closed ends at n/2 while
        // opened reaches n.
        if (i % 2 == 0) r.TunnelClosed();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const uint64_t n = kThreads * kRounds;
  const Snapshot s = r.Read();
  EXPECT_EQ(s.handed_out[0], n);
  EXPECT_EQ(s.handed_out[1], 2 * n);
  EXPECT_EQ(s.relayed[0], n);
  EXPECT_EQ(s.relayed[1], 3 * n);
  for (size_t k = 0; k < kReasonCount; ++k) {
    EXPECT_EQ(s.failures[static_cast<size_t>(kReasons[k].reason)], (k + 1) * n)
        << kReasons[k].label;
  }
  EXPECT_EQ(s.bytes_up, 5 * n);
  EXPECT_EQ(s.bytes_down, 8 * n);
  EXPECT_EQ(s.tunnels_opened, n);
  EXPECT_EQ(s.tunnels_closed, n / 2);
}

TEST(StatsCountersTest, EveryReasonHasALabelOfItsOwn) {
  for (size_t i = 0; i < kReasonCount; ++i) {
    // Entry i of kReasons has reason value i, which lets the first test index failures by value
    // and by position alike.
    EXPECT_EQ(static_cast<size_t>(kReasons[i].reason), i);
    // A reply's Tarvex-Error token leads back to its reason.
    EXPECT_EQ(ReasonFromLabel(kReasons[i].label), kReasons[i].reason);
  }
  // Case matters: the capitalised form of a label is not found, and neither is an empty string.
  EXPECT_EQ(ReasonFromLabel("Rate-Limited"), std::nullopt);
  EXPECT_EQ(ReasonFromLabel(""), std::nullopt);
}

TEST(StatsExitServerTest, DelaysFallIntoTheirBucketsAndFigures) {
  Registry r;
  ExitServer& exit = r.Exit("127.0.0.2:3001");
  // The same server however it is looked up.
  EXPECT_EQ(&r.Exit("127.0.0.2:3001"), &exit);
  // Bounds are inclusive; a negative delay counts as 0.
  for (int64_t d : {0, 10, 11, 250, 60000, 60001, -5, 700}) exit.Served(d);
  exit.TunnelOpened();
  exit.TunnelOpened();
  exit.TunnelClosed();

  const Snapshot s = r.Read();
  ASSERT_EQ(s.exits.size(), 1u);
  EXPECT_EQ(s.exits[0].address, "127.0.0.2:3001");
  // Tracing the samples: 0, 10 and -5 (as 0) fall in the first bucket, 11 in (10, 50], 250 in
  // (100, 250], 700 in (500, 1000], 60000 in the last bounded bucket and 60001 above it.
  const ExitServer::Figures& f = s.exits[0].figures;
  EXPECT_EQ(f.served, 8u);
  EXPECT_EQ(f.delay_sum_ms, 0u + 10 + 11 + 250 + 60000 + 60001 + 0 + 700);
  // The maximum is 60001, but the last is 700, the final call, not the largest value or the
  // clamped -5.
  EXPECT_EQ(f.delay_max_ms, 60001);
  EXPECT_EQ(f.delay_last_ms, 700);
  EXPECT_EQ(f.tunnels_opened, 2u);
  EXPECT_EQ(f.tunnels_closed, 1u);
  // Bounds 10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 60000, above.
  EXPECT_THAT(f.buckets, ElementsAre(3, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1));
}

TEST(StatsExitServerTest, MaxHoldsUnderConcurrentSamples) {
  Registry r;
  ExitServer& exit = r.Exit("a:1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&exit, t] {
      // Thread t feeds i*8+t, so together the threads give each value from 0 to 39999 once, and
      // the largest, 4999*8+7, must survive racing updates of the maximum.
      for (int64_t i = 0; i < 5000; ++i) exit.Served(i * 8 + t);
    });
  }
  for (std::thread& t : threads) t.join();
  const ExitServer::Figures f = r.Read().exits[0].figures;
  EXPECT_EQ(f.delay_max_ms, 4999 * 8 + 7);
  EXPECT_EQ(f.served, 40000u);
}

TEST(StatsControlPathTest, UpstreamVerdictsKeepTheLastErrorAndTheNewest) {
  int64_t now = 1000;
  Registry r([&now] { return now; });
  r.UpstreamVerdict("203.0.113.7:8080", false, "Connection refused");
  now = 1005;
  // A usable verdict with an empty error leaves the stored error in place.
  r.UpstreamVerdict("203.0.113.7:8080", true, "");
  r.UpstreamVerdict("203.0.113.8:8080", true, "");

  Snapshot s = r.Read();
  ASSERT_EQ(s.upstreams.size(), 2u);
  const UpstreamRecord& first = s.upstreams[0];
  EXPECT_EQ(first.address, "203.0.113.7:8080");
  EXPECT_TRUE(first.usable);
  // What went wrong last stays in view after the node came back.
  EXPECT_EQ(first.last_error, "Connection refused");
  EXPECT_EQ(first.checked_at, 1005);
  EXPECT_EQ(first.checks_ok, 1u);
  EXPECT_EQ(first.checks_failed, 1u);
  EXPECT_EQ(s.upstreams[1].last_error, "");

  // Past the limit, the one checked longest ago goes.
  for (size_t i = 0; i < Registry::kMaxUpstreams; ++i) {
    // Every new address is checked later than both first addresses (1000 and 1005), so filling the
    // list with kMaxUpstreams new ones pushes out those two.
    now = 2000 + static_cast<int64_t>(i);
    r.UpstreamVerdict("10.0.0." + std::to_string(i) + ":80", true, "");
  }
  s = r.Read();
  EXPECT_EQ(s.upstreams.size(), Registry::kMaxUpstreams);
  for (const UpstreamRecord& u : s.upstreams) {
    EXPECT_NE(u.address, "203.0.113.7:8080");
    EXPECT_NE(u.address, "203.0.113.8:8080");
  }
}

TEST(StatsControlPathTest, PlansNoticesAndControllerState) {
  int64_t now = 50;
  Registry r([&now] { return now; });
  // Read back by the assertions as pay rate 5, free rate 0, limit_free 2 and size cap 3 MiB.
  r.PlanTaken(Service::kStatic, 5, 0, 2, 3);
  for (int i = 0; i < 12; ++i) {
    now = 100 + i;
    // Twelve notices at times 100 to 111; with room for ten, notices 0 and 1 drop out.
    r.PlanNotice("notice " + std::to_string(i));
  }
  r.SetControllerState(2);
  // Stamped with the clock's current 111, left from the last notice.
  r.ControllerFailed("帐号或密码不正确");

  const Snapshot s = r.Read();
  EXPECT_EQ(s.plans[0].taken_at, 0);
  const PlanFigures& st = s.plans[1];
  EXPECT_EQ(st.pay_rate, 5);
  EXPECT_EQ(st.free_rate, 0);
  EXPECT_EQ(st.limit_free, 2);
  EXPECT_EQ(st.size_cap_mib, 3);
  EXPECT_EQ(st.taken_at, 50);
  // The last ten, oldest first.
  ASSERT_EQ(s.notices.size(), Registry::kMaxNotices);
  EXPECT_THAT(s.notices.front(), Field(&Notice::text, "notice 2"));
  EXPECT_THAT(s.notices.back(), Field(&Notice::text, "notice 11"));
  EXPECT_EQ(s.notices.back().at, 111);
  EXPECT_EQ(s.controller_state, 2);
  EXPECT_EQ(s.controller_failure, "帐号或密码不正确");
  EXPECT_EQ(s.controller_failure_at, 111);
}

TEST(StatsControlPathTest, NoticeTextIsTheLogsText) {
  struct Case {
    std::string_view format;
    std::optional<int64_t> number;
    std::string_view text;
  };
  const Case kCases[] = {
      {"HTTP静态代理付费套餐已过期，请续费...\n", std::nullopt,
       "HTTP静态代理付费套餐已过期，请续费..."},
      {"支持的请求数为：%d次/秒...\n", 12, "支持的请求数为：12次/秒..."},
      {"总请求数上限为：%d次/秒...\n", -3, "总请求数上限为：-3次/秒..."},
      {"no number: %d\n", std::nullopt, "no number: %d"},
      {"no line break", 1, "no line break"},
  };
  for (const Case& c : kCases) {
    // NoticeText drops a trailing newline and puts the number in place of %d; with no number the
    // %d stays, and a number with no %d is ignored.
    EXPECT_EQ(NoticeText(c.format, c.number), c.text) << c.format;
  }
}

}  // namespace
}  // namespace tarvex::stats
