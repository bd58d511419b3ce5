// Many threads on one account at once: allocation of both services, health
// verdicts, delay samples and reports, directly and through the account
// pool. Meant to run under ThreadSanitizer (label tsan). The scripted admin
// server is deliberately not thread-safe: the account's one-at-a-time
// admin exchanges are the only thing that serialises it, so an exchange
// outside them shows up as a race.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "algo/account_pool.h"
#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::FakeClock;
using testing::Nat;
using testing::Paid;
using testing::PlanJson;

// Answers every path; fails every seventh exchange. Counts the requests the
// account has been told were taken, which it must then have zeroed.
class ScriptedAdmin {
 public:
  explicit ScriptedAdmin(FakeClock* clock) : clock_(clock) {}

  Poster AsPoster() {
    return [this](const std::string& url, std::string_view,
                  const std::vector<std::string>&, const std::string& body,
                  HttpReply* reply) {
      // Time passes with every exchange, so holdings and back-offs end.
      clock_->Advance(7);
      if (++exchanges_ % 7 == 0) return Error::New("connection refused");
      reply->BodyComplete = true;
      const json::object sent = json::parse(body).as_object();
      if (url.ends_with("client/proxyip/")) {
        ++plans_;
        taken_reqs_ += sent.at("reqs").to_number<uint64_t>();
        const bool off = plans_ % 3 == 0;
        reply->Body = PlanJson(
            {.pay = 50,
             .width = 4,
             .paid = {Paid("10.0.0." + std::to_string(plans_ % 4 + 1)),
                      Paid("10.0.0.9")},
             .nat = {Nat("10.1.0.1", off), Nat("10.1.0.2")},
             .prior = {Paid("10.2.0." + std::to_string(plans_ % 5 + 1))}});
      } else {
        if (url.ends_with("client/report/")) {
          taken_reqs_ += sent.at("reqs").to_number<uint64_t>();
        }
        reply->Body = R"({"msg":"ok","errCode":0})";
      }
      return Error();
    };
  }

  FakeClock* clock_;
  int exchanges_ = 0;
  int plans_ = 0;
  uint64_t taken_reqs_ = 0;
};

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseUrl("http://admin.test/");
    u_ = NewUser("13800138000", "abc123", "Cli", {});
    u_->AuthId = "A";
    u_->Stat.AuthId = "A";
    u_->clock = clock_;
    u_->poster = admin_.AsPoster();
  }

  // One request's worth of account traffic, as the controller, the health
  // check and the monitor make it.
  void Traffic(int thread, int i) {
    const int64_t duration = (thread + i) % 3 == 0 ? 120 + i % 500 : 0;
    const std::string url =
        "http://site" + std::to_string((thread * 7 + i) % 11) + ".example/";
    Allotment got = u_->GetProxyIp(url, duration);
    if (got.Ip) {
      ++addresses_;
      AuthIPS checked = got.Prior;
      checked.push_back(*got.Ip);
      if (i % 4 == 0) {
        u_->UsableIp(checked, {});
      } else {
        u_->UsableIp({}, checked);
      }
    }
    u_->FinProxyDelay(thread * 10 + i, 1);
    ++samples_;
    if (i % 50 == 0) u_->Report();
  }

  // A request handler's task: each call goes to the pool and is awaited.
  asio::awaitable<void> Rounds(AccountPool& pool, int thread, int rounds) {
    // Locals for the capture: g++ 12 binds a coroutine parameter named in a
    // lambda capture to the caller's argument.
    const int t = thread;
    const int n = rounds;
    for (int i = 0; i < n; ++i) {
      co_await RunOnAccountPool(pool, [this, t, i] { Traffic(t, i); });
    }
  }

  // Every sample was either reported (with a plan request or a usage
  // report that the server took) or is still waiting.
  void ExpectNoSampleLost() {
    std::lock_guard lock(u_->Locker);
    EXPECT_EQ(admin_.taken_reqs_ + u_->Stat.Reqs, samples_.load());
    EXPECT_GT(admin_.plans_, 1);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScriptedAdmin admin_{clock_.get()};
  std::unique_ptr<User> u_;
  std::atomic<uint64_t> samples_{0};
  std::atomic<int> addresses_{0};
};

TEST_F(StressTest, ThreadsCallingTheAccountAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) Traffic(t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  ExpectNoSampleLost();
  EXPECT_GT(addresses_.load(), 0);
}

TEST_F(StressTest, CoroutinesAwaitingTheAccountPool) {
  constexpr int kThreads = 3;
  constexpr int kTasks = 48;
  constexpr int kRounds = 8;
  AccountPool pool;
  asio::io_context ioc;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ioc, Rounds(pool, t, kRounds), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ioc] { ioc.run(); });
  }
  for (std::thread& t : threads) t.join();
  ExpectNoSampleLost();
  EXPECT_EQ(samples_.load(), uint64_t{kTasks} * kRounds);
}

}  // namespace
}  // namespace tarvex::algo
