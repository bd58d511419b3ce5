// The plan's request-rate restrictor and its token bucket.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "controller/internal.h"

namespace tarvex::controller {

namespace asio = boost::asio;

TokenBucket::TokenBucket(double rate, TimePoint now)
    : rate_(rate), last_(now), last_event_(now) {}

std::pair<TokenBucket::TimePoint, double> TokenBucket::Advance(
    TimePoint now) const {
  // A caller whose clock reading is older than the last update must not get
  // tokens for time that has not passed for it.
  TimePoint last = std::min(last_, now);
  double tokens = tokens_ + TokensFromDuration(now - last);
  return {now, std::min(tokens, kBurst)};
}

TokenBucket::Duration TokenBucket::DurationFromTokens(double tokens) const {
  if (rate_ <= 0) return Duration::max();
  double seconds = tokens / rate_;
  // Far beyond any deadline; keeps the conversion from overflowing.
  if (seconds > 1e9) return Duration::max();
  return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

double TokenBucket::TokensFromDuration(Duration d) const {
  if (rate_ <= 0) return 0;
  return std::chrono::duration<double>(d).count() * rate_;
}

void TokenBucket::SetRate(double rate, TimePoint now) {
  auto [t, tokens] = Advance(now);
  last_ = t;
  tokens_ = tokens;
  rate_ = rate;
}

std::optional<TokenBucket::TimePoint> TokenBucket::Reserve(TimePoint now,
                                                           TimePoint deadline) {
  auto [t, tokens] = Advance(now);
  tokens -= 1;
  Duration wait{0};
  if (tokens < 0) {
    wait = DurationFromTokens(-tokens);
    if (wait == Duration::max()) return std::nullopt;
  }
  if (wait > deadline - now) return std::nullopt;
  last_ = t;
  tokens_ = tokens;
  last_event_ = t + wait;
  return last_event_;
}

void TokenBucket::Cancel(TimePoint act_at, TimePoint now) {
  if (act_at < now) return;  // its moment has come: the token is used
  // Reservations made after this one were timed as if it stood; only what
  // they do not count on comes back.
  double restore = 1 - TokensFromDuration(last_event_ - act_at);
  if (restore <= 0) return;
  auto [t, tokens] = Advance(now);
  last_ = t;
  tokens_ = std::min(tokens + restore, kBurst);
  if (act_at == last_event_) {
    TimePoint previous = act_at - DurationFromTokens(1);
    if (previous >= t) last_event_ = previous;
  }
}

double TokenBucket::TokensAt(TimePoint now) const {
  return Advance(now).second;
}

TokenBucket::Duration TokenBucket::UntilToken(TimePoint now) const {
  const double tokens = Advance(now).second;
  if (tokens >= kBurst) return Duration{0};
  return DurationFromTokens(kBurst - tokens);
}

Limiter::Limiter(double rate) : bucket_(rate, TokenBucket::Clock::now()) {}

void Limiter::SetLimit(double rate) {
  std::lock_guard l(mu_);
  bucket_.SetRate(rate, TokenBucket::Clock::now());
}

double Limiter::Limit() {
  std::lock_guard l(mu_);
  return bucket_.Rate();
}

std::optional<TokenBucket::TimePoint> Limiter::Reserve(
    TokenBucket::TimePoint deadline) {
  std::lock_guard l(mu_);
  return bucket_.Reserve(TokenBucket::Clock::now(), deadline);
}

double Limiter::Tokens() {
  std::lock_guard l(mu_);
  return bucket_.TokensAt(TokenBucket::Clock::now());
}

TokenBucket::Duration Limiter::UntilToken() {
  std::lock_guard l(mu_);
  return bucket_.UntilToken(TokenBucket::Clock::now());
}

asio::awaitable<boost::system::error_code> Limiter::Wait(
    TokenBucket::TimePoint deadline) {
  std::optional<TokenBucket::TimePoint> at = Reserve(deadline);
  if (!at) co_return asio::error::timed_out;
  if (*at <= TokenBucket::Clock::now()) co_return boost::system::error_code{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(*at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::lock_guard l(mu_);
    bucket_.Cancel(*at, TokenBucket::Clock::now());
    co_return ec;
  }
  co_return boost::system::error_code{};
}

tarvexRestrictor::tarvexRestrictor() : TarvexLimit(0) {}

void tarvexRestrictor::changeRestrictor(int64_t count) {
  std::unique_lock l(lock);
  if (limitCount == count) return;
  limitCount = count;
  TarvexLimit.SetLimit(static_cast<double>(count));
}

asio::awaitable<Error> tarvexRestrictor::canPass() {
  static const Error kTooLate =
      Error::New("restrictor: the turn would come after the wait deadline");
  boost::system::error_code ec =
      co_await TarvexLimit.Wait(TokenBucket::Clock::now() + timeOut);
  if (!ec) co_return Error{};
  co_return ec == asio::error::timed_out ? kTooLate : CancelledErr;
}

int64_t tarvexRestrictor::getLimitCount() {
  std::shared_lock l(lock);
  return limitCount;
}

std::chrono::seconds tarvexRestrictor::retryAfter() {
  const TokenBucket::Duration wait = TarvexLimit.UntilToken();
  // At rate 0 no token ever comes: the refusal is the plan's, and a request
  // a second later finds out what the plan says then.
  if (wait == TokenBucket::Duration::max()) return std::chrono::seconds(1);
  return std::max(std::chrono::seconds(1),
                  std::chrono::ceil<std::chrono::seconds>(wait));
}

// Never destroyed: request coroutines may still wait on it while the
// process ends.
tarvexRestrictor& Restrictor = *new tarvexRestrictor();

}  // namespace tarvex::controller
