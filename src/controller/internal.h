// Inside the controller: the plan's rate restrictor with its token bucket,
// and the injectable forms of the upstream selection and the health checks.
//
// The program uses the module-wide values (`Restrictor`, `hc`, the installed
// account, the controller's account pool) through the operations of
// controller.h; the forms here take them as arguments so that tests can run
// them against fakes, short limits and fresh restrictors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "algo/account_pool.h"
#include "algo/algo.h"
#include "controller/controller.h"
#include "utils/conn_pool.h"
#include "utils/error.h"

namespace tarvex::controller {

// ---------------------------------------------------------------------------
// Token bucket

// A token bucket of burst 1 driven by the times it is given; not locked.
// Tokens accrue continuously at the rate, up to one. A reservation may take
// the count below zero, so that callers are served 1/rate apart in the order
// of their calls.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  static constexpr double kBurst = 1;

  // Starts with no token.
  TokenBucket(double rate, TimePoint now);

  double Rate() const { return rate_; }

  // Brings the count up to date at the old rate, then applies `rate` from
  // `now` on; tokens already gathered stay.
  void SetRate(double rate, TimePoint now);

  // Reserves one token. Returns the moment it is there (`now` when one is
  // there already), or nothing when that moment would come after
  // `deadline`; a refused reservation changes nothing.
  std::optional<TimePoint> Reserve(TimePoint now, TimePoint deadline);

  // Gives back a reservation made for `act_at` that has not been used, as
  // far as no later reservation already counts on it.
  void Cancel(TimePoint act_at, TimePoint now);

  // The token count at `now` (below zero while reservations are pending).
  double TokensAt(TimePoint now) const;

  // How long from `now` until the bucket holds a whole token; zero when it
  // does, `Duration::max()` at rate 0.
  Duration UntilToken(TimePoint now) const;

 private:
  // The time to account from and the count at `now`.
  std::pair<TimePoint, double> Advance(TimePoint now) const;
  Duration DurationFromTokens(double tokens) const;
  double TokensFromDuration(Duration d) const;

  double rate_;
  double tokens_ = 0;
  TimePoint last_;
  TimePoint last_event_;  // the latest reserved moment
};

// The bucket behind a lock, with an asynchronous wait.
class Limiter {
 public:
  explicit Limiter(double rate);

  void SetLimit(double rate);
  double Limit();

  // Reserves one token as `TokenBucket::Reserve`, at the current time.
  std::optional<TokenBucket::TimePoint> Reserve(
      TokenBucket::TimePoint deadline);

  // Waits for one token. Fails at once with `timed_out` when the turn would
  // come after `deadline`; fails with `operation_aborted` when the wait is
  // cancelled, giving its reservation back.
  boost::asio::awaitable<boost::system::error_code> Wait(
      TokenBucket::TimePoint deadline);

  double Tokens();
  TokenBucket::Duration UntilToken();

 private:
  std::mutex mu_;
  TokenBucket bucket_;
};

// ---------------------------------------------------------------------------
// Restrictor

// The longest a request may wait for its turn.
inline constexpr std::chrono::seconds timeOut{1};

// Holds requests to the plan's rate.
struct tarvexRestrictor {
  // A limiter of rate 0 and no token, and count 0: the first request after
  // a rate is set waits one period for its turn.
  tarvexRestrictor();

  // Sets the rate to `count` per second unless it is that already.
  void changeRestrictor(int64_t count);
  // Waits for a turn at most `timeOut`; the wait's failure (`CancelledErr`
  // when the wait was cancelled), or none.
  boost::asio::awaitable<Error> canPass();
  int64_t getLimitCount();
  // Whole seconds until the limiter holds a token again, rounded up, at
  // least 1: what a request refused for the rate is told to wait.
  std::chrono::seconds retryAfter();

  Limiter TarvexLimit;
  int64_t limitCount = 0;
  std::shared_mutex lock;  // guards limitCount
};

// The program's restrictor.
extern tarvexRestrictor& Restrictor;

// ---------------------------------------------------------------------------
// Health checks and upstream selection

// Starts the usable-address report of one check without waiting for it.
using ReportFn = std::function<void(algo::AuthIPS off_ip, algo::AuthIPS on_ip)>;

// The report of the program's checks: `TryUsableIp` of `account` when that
// takes care of it at once, else `UsableIp` on `pool` (its error is not
// read); nothing without an account.
ReportFn ReportTo(std::shared_ptr<Account> account, algo::AccountPool& pool);

// The account operations of `user`, as `NewController` installs them.
std::shared_ptr<Account> AccountOf(algo::User& user);

// Checks of one address that overlap in time share one exchange with the
// node: every request under load checks its node, and a node cannot tell
// one answered check from many. Each caller still gets the verdict.
class SharedChecks {
 public:
  // The verdict of `CheckIP(ip, limits)`, from a check already under way
  // for `ip` when there is one.
  boost::asio::awaitable<bool> Check(std::string ip, HealthClient limits,
                                     utils::ConnPool* idle);

 private:
  struct InFlight;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> running_;
};

struct HealthEnv {
  HealthClient limits;
  ReportFn report;
  // Shares overlapping checks of one address; none checks each on its own.
  std::shared_ptr<SharedChecks> shared;
  // Keeps answered connections for the next check; none closes each.
  std::shared_ptr<utils::ConnPool> idle;
};

// Idle health connections kept, all nodes together, and for how long.
inline constexpr size_t kHealthIdleTotal = 100;
inline constexpr std::chrono::seconds kHealthIdleLimit{30};

struct UpstreamEnv {
  std::shared_ptr<Account> account;
  tarvexRestrictor* restrictor = nullptr;
  algo::AccountPool* pool = nullptr;
  HealthEnv health;
};

// The text form of an address record: `Ip`, ":", `Port`.
std::string AddressText(const algo::AuthIP& ip);

boost::asio::awaitable<bool> CheckIP(std::string ip, HealthClient limits,
                                     utils::ConnPool* idle = nullptr);

boost::asio::awaitable<std::pair<algo::AuthIPS, algo::AuthIPS>> checkIPs(
    algo::AuthIPS ips, HealthEnv env);

// The selection. With `failed`, the address that has just failed the
// request, it is a retry: the allocation is asked to go past that address,
// and the restrictor is not asked, for the request has had its turn.
boost::asio::awaitable<ProxyIpResult> GetProxyIp(UpstreamEnv env, std::string u,
                                                 int64_t duration,
                                                 std::string failed = {});

// The refusal reason of an error of the account's allocation (`NoIPErr`, an
// expired service, a failed admin exchange, ...), recognised by identity.
stats::Reason AllocationRefusal(const Error& err);

// The installed account, or none.
std::shared_ptr<Account> CurrentAccount();

// The error line and error of a request for which no address answered.
inline constexpr std::string_view kNoUpstreamText =
    "获取代理地址失败，请稍后再试，或请联系管理员";

}  // namespace tarvex::controller
