#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "controller/internal.h"

namespace tarvex::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = TokenBucket::TimePoint;

// A fixed origin; the bucket only ever sees the times it is handed.
const TimePoint kT0 = TimePoint{} + 1000s;

std::chrono::nanoseconds Offset(const std::optional<TimePoint>& at) {
  return *at - kT0;
}

// Twenty requests at one moment, rate 5, bucket holding its one token.
TEST(TokenBucketTest, BurstAtOneMomentServesFiveAheadAndTheDeadlineTurn) {
  TokenBucket bucket(5, kT0 - 1s);  // idle long enough to hold one token
  std::vector<std::optional<TimePoint>> turns;
  for (int i = 0; i < 20; ++i) turns.push_back(bucket.Reserve(kT0, kT0 + 1s));

  const std::chrono::nanoseconds kExpected[] = {0ms,   200ms, 400ms,
                                                600ms, 800ms, 1000ms};
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    ASSERT_TRUE(turns[i].has_value()) << "request " << i;
    EXPECT_EQ(Offset(turns[i]), kExpected[i]) << "request " << i;
  }
  for (size_t i = std::size(kExpected); i < turns.size(); ++i) {
    EXPECT_FALSE(turns[i].has_value()) << "request " << i;
  }

  // The refused fourteen took no turn: a request 0.25 s later gets the
  // next free one at 1.2 s, inside its own deadline.
  std::optional<TimePoint> late = bucket.Reserve(kT0 + 250ms, kT0 + 1250ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(Offset(late), 1200ms);
}

// What a refused request is told to wait: until a whole token is back,
// past every turn already handed out.
TEST(TokenBucketTest, TimeUntilATokenCountsTheTurnsHandedOut) {
  struct Case {
    const char* name;
    double rate;
    int reservations;  // at kT0, by a bucket idle long enough for a token
    std::chrono::milliseconds later;  // when the bucket is asked
    TokenBucket::Duration until;
  };
  const Case kCases[] = {
      {"a token at hand", 5, 0, 0ms, 0ms},
      {"the token just taken", 5, 1, 0ms, 200ms},
      {"five turns handed out", 5, 5, 0ms, 1000ms},
      {"five turns, 300 ms on", 5, 5, 300ms, 700ms},
      {"slow rate", 0.5, 1, 0ms, 2000ms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.rate, kT0 - 10s);
    for (int i = 0; i < c.reservations; ++i) {
      ASSERT_TRUE(bucket.Reserve(kT0, kT0 + 10s).has_value());
    }
    EXPECT_EQ(bucket.UntilToken(kT0 + c.later), c.until);
  }
  TokenBucket stopped(0, kT0);
  EXPECT_EQ(stopped.UntilToken(kT0 + 10s), TokenBucket::Duration::max());
}

TEST(TokenBucketTest, TurnJustPastTheDeadlineIsRefusedAndReservesNothing) {
  TokenBucket bucket(5, kT0);  // no token
  EXPECT_FALSE(bucket.Reserve(kT0, kT0 + 199ms).has_value());
  std::optional<TimePoint> at = bucket.Reserve(kT0, kT0 + 1s);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(Offset(at), 200ms);
}

// At rate 0 nothing accrues, so the first request after a rate is set
// waits one period however long the program has been running.
TEST(TokenBucketTest, FirstRequestAfterStartWaitsOnePeriod) {
  TokenBucket bucket(0, kT0);
  EXPECT_FALSE(bucket.Reserve(kT0 + 5s, kT0 + 6s).has_value());
  bucket.SetRate(5, kT0 + 10s);
  std::optional<TimePoint> at = bucket.Reserve(kT0 + 10s, kT0 + 11s);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(Offset(at), 10s + 200ms);
}

TEST(TokenBucketTest, RateChangeKeepsGatheredTokens) {
  TokenBucket bucket(5, kT0);
  bucket.SetRate(10, kT0 + 100ms);  // half a token gathered at rate 5
  EXPECT_DOUBLE_EQ(bucket.TokensAt(kT0 + 100ms), 0.5);
  // The missing half comes at the new rate: 0.05 s.
  std::optional<TimePoint> at = bucket.Reserve(kT0 + 100ms, kT0 + 2s);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(Offset(at), 150ms);
}

TEST(TokenBucketTest, SlowRequestsAtRateOneAllPassAtOnce) {
  TokenBucket bucket(1, kT0);
  for (int i = 1; i <= 10; ++i) {
    TimePoint now = kT0 + i * 2s;
    std::optional<TimePoint> at = bucket.Reserve(now, now + 1s);
    ASSERT_TRUE(at.has_value()) << "request " << i;
    EXPECT_EQ(*at, now) << "request " << i;
  }
}

TEST(TokenBucketTest, CancelGivesTheReservationBack) {
  TokenBucket bucket(5, kT0);
  std::optional<TimePoint> a = bucket.Reserve(kT0, kT0 + 1s);
  ASSERT_EQ(Offset(a), 200ms);
  bucket.Cancel(*a, kT0 + 50ms);
  // As if A had never asked: the next caller gets A's turn.
  std::optional<TimePoint> b = bucket.Reserve(kT0 + 50ms, kT0 + 1s);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Offset(b), 200ms);
}

TEST(TokenBucketTest, CancelKeepsTurnsThatLaterCallersCountOn) {
  TokenBucket bucket(5, kT0);
  std::optional<TimePoint> a = bucket.Reserve(kT0, kT0 + 1s);
  std::optional<TimePoint> b = bucket.Reserve(kT0, kT0 + 1s);
  ASSERT_EQ(Offset(b), 400ms);
  bucket.Cancel(*a, kT0 + 10ms);
  // B keeps its turn, so the slot behind it is still the next one.
  std::optional<TimePoint> c = bucket.Reserve(kT0 + 10ms, kT0 + 1s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Offset(c), 600ms);
}

TEST(TokenBucketTest, UsedReservationCannotBeCancelled) {
  TokenBucket bucket(5, kT0);
  std::optional<TimePoint> a = bucket.Reserve(kT0, kT0 + 1s);
  bucket.Cancel(*a, kT0 + 300ms);  // its moment has passed
  EXPECT_NEAR(bucket.TokensAt(kT0 + 300ms), 0.5, 1e-9);
}

// The asynchronous wait gives its reservation back when it is cancelled
// during its sleep.
TEST(LimiterTest, CancelledWaitReturnsItsReservation) {
  asio::io_context ctx;
  Limiter limiter(0);
  limiter.SetLimit(1);  // no token: the first turn is a full second away
  asio::cancellation_signal signal;
  std::optional<boost::system::error_code> result;
  asio::co_spawn(ctx, limiter.Wait(TokenBucket::Clock::now() + 2s),
                 asio::bind_cancellation_slot(
                     signal.slot(),
                     [&](std::exception_ptr e, boost::system::error_code ec) {
                       ASSERT_FALSE(e);
                       result = ec;
                     }));
  ctx.poll();  // the wait has reserved its turn and sleeps
  EXPECT_LT(limiter.Tokens(), -0.5);
  asio::post(ctx, [&] { signal.emit(asio::cancellation_type::terminal); });
  ctx.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, asio::error::operation_aborted);
  EXPECT_GT(limiter.Tokens(), -0.5);
}

TEST(LimiterTest, WaitPastTheDeadlineFailsAtOnce) {
  asio::io_context ctx;
  Limiter limiter(0);
  limiter.SetLimit(1);
  std::optional<boost::system::error_code> result;
  asio::co_spawn(
      ctx, limiter.Wait(TokenBucket::Clock::now() + 100ms),
      [&](std::exception_ptr, boost::system::error_code ec) { result = ec; });
  ctx.poll();  // no timer involved: done without running the clock
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, asio::error::timed_out);
  EXPECT_NEAR(limiter.Tokens(), 0, 0.5);  // nothing was reserved
}

}  // namespace
}  // namespace tarvex::controller
