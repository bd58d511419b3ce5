#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/internal.h"
#include "controller/monitor.h"

namespace tarvex::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DelaySampleTest, WholeMillisecondsTowardZero) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int64_t sample;
  };
  const Case kCases[] = {
      {250700us, 250}, {900us, 0}, {0ns, 0}, {999999ns, 0}, {1s, 1000},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DelaySample(c.elapsed), c.sample) << c.elapsed.count() << " ns";
  }
}

// An account whose reports the test can hold up and time. Its reports are
// called on the pool.
// Has `n` senders on `senders` each hand `monitor` a delay sample of
// `delay_ms`; `sent` counts those whose hand-over has ended.
void SpawnSamples(asio::io_context& senders, Monitor& monitor, int n,
                  int64_t delay_ms, int& sent) {
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        senders,
        [](Monitor& m, int64_t ms, int& sent) -> asio::awaitable<void> {
          co_await m.InputMetircs(ms);
          ++sent;
        }(monitor, delay_ms, sent),
        asio::detached);
  }
}

class FakeAccount : public Account {
 public:
  Allocation GetProxyIp(const std::string&, int64_t) override { return {}; }
  Error UsableIp(const algo::AuthIPS&, const algo::AuthIPS&) override {
    return {};
  }

  void FinProxyDelay(int64_t, uint32_t) override {}

  Error Report() override {
    std::unique_lock l(mu_);
    reports_.push_back({Clock::now(), {}});
    cv_.notify_all();
    if (reports_.size() == 1) {
      cv_.wait(l, [&] { return released_; });
      if (first_report_takes_.count() > 0) {
        l.unlock();
        std::this_thread::sleep_for(first_report_takes_);  // a slow admin
        l.lock();
      }
    }
    reports_.back().end = Clock::now();
    cv_.notify_all();
    return {};
  }

  template <typename Pred>
  void WaitFor(Pred pred) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return pred(*this); });
  }

  void Release(Clock::duration takes = {}) {
    std::lock_guard l(mu_);
    released_ = true;
    first_report_takes_ = takes;
    cv_.notify_all();
  }

  struct Span {
    Clock::time_point start;
    Clock::time_point end;
  };
  // Read under WaitFor's hold, or after the monitor has ended.
  std::vector<Span> reports_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Clock::duration first_report_takes_{};
};

// A monitor on a thread of its own, ended by closing its queue.
class MonitorTest : public ::testing::Test {
 protected:
  void StartMonitor(Clock::duration report_time) {
    MonitorEnv env;
    env.account = [this]() -> std::shared_ptr<Account> { return account_; };
    env.pool = &pool_;
    env.report_time = report_time;
    monitor_ = std::make_unique<Monitor>(ctx_.get_executor(), std::move(env));
    started_at_ = Clock::now();
    monitor_->Start();
    runner_ = std::thread([this] { ctx_.run(); });
  }

  ~MonitorTest() override {
    if (!monitor_) return;
    account_->Release();
    monitor_->input.close();
    runner_.join();  // the monitor task has ended
  }

  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  algo::AccountPool pool_;
  asio::io_context ctx_;
  std::unique_ptr<Monitor> monitor_;
  std::thread runner_;
  Clock::time_point started_at_;
};

// The real account, with every fold counted so that the test can wait for
// the samples on their way.
class WatchedAccount : public Account {
 public:
  explicit WatchedAccount(algo::User& user) : inner_(AccountOf(user)) {}
  Allocation GetProxyIp(const std::string& url, int64_t duration) override {
    return inner_->GetProxyIp(url, duration);
  }
  Error UsableIp(const algo::AuthIPS& off_ip,
                 const algo::AuthIPS& on_ip) override {
    return inner_->UsableIp(off_ip, on_ip);
  }
  void FinProxyDelay(int64_t delay, uint32_t reqs) override {
    inner_->FinProxyDelay(delay, reqs);
    std::lock_guard l(mu_);
    ++folded_;
    cv_.notify_all();
  }
  Error Report() override { return inner_->Report(); }

  // Whether `n` samples were folded before `deadline`.
  bool WaitFolded(int n, Clock::time_point deadline) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, deadline, [&] { return folded_ >= n; });
  }

 private:
  std::shared_ptr<Account> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int folded_ = 0;
};

// The exit handlers send their samples on the data path. Neither a plan
// request that holds the account across its admin exchange nor a report
// that hangs at the admin server may hold them, and every sample counts.
TEST(MonitorBusyAccountTest, SamplesAreFoldedWhileTheAccountIsBusy) {
  struct Case {
    const char* name;
    bool lock_held;  // else the first report hangs
  };
  const Case kCases[] = {{"account lock held", true}, {"report hangs", false}};
  constexpr int kSamples = 3 * static_cast<int>(Monitor::kCapacity);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    algo::SetBaseUrl("http://admin.test/");
    auto user = algo::NewUser("13800138000", "abc123", "Nod", {});
    std::promise<void> reporting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int exchanges = 0;
    user->poster = [&](const std::string&, std::string_view,
                       const std::vector<std::string>&, const std::string&,
                       algo::HttpReply* reply) {
      if (++exchanges == 1) {
        reporting.set_value();
        released.wait_for(10s);
      }
      reply->BodyComplete = true;
      reply->Body = R"({"msg":"ok","errCode":0})";
      return Error();
    };
    std::unique_lock busy(user->Locker, std::defer_lock);
    if (c.lock_held) busy.lock();
    auto account = std::make_shared<WatchedAccount>(*user);

    // The pool goes first: a report still under way there posts its end to
    // the context.
    asio::io_context ctx;
    algo::AccountPool pool;
    MonitorEnv env;
    env.account = [account]() -> std::shared_ptr<Account> { return account; };
    env.pool = &pool;
    env.report_time = c.lock_held ? Clock::duration(1h) : 1ms;
    Monitor monitor(ctx.get_executor(), std::move(env));
    monitor.Start();
    std::thread runner([&ctx] { ctx.run(); });
    if (!c.lock_held) reporting.get_future().wait();

    asio::io_context senders;
    int sent = 0;
    SpawnSamples(senders, monitor, kSamples, 250, sent);
    const auto deadline = Clock::now() + 10s;
    while (sent < kSamples && Clock::now() < deadline) {
      senders.run_one_for(100ms);
    }
    EXPECT_EQ(sent, kSamples) << "senders waited for the account";
    EXPECT_TRUE(account->WaitFolded(kSamples, deadline));
    // Read while the account is still busy: the samples are in already.
    EXPECT_EQ(user->Stat.Reqs, static_cast<uint32_t>(kSamples));
    EXPECT_EQ(user->Stat.Delay, 250);

    if (busy.owns_lock()) busy.unlock();
    release.set_value();
    senders.restart();
    senders.run();  // senders that never got through end
    monitor.input.close();
    ctx.stop();  // the report timer would wait for an hour
    runner.join();
  }
}

// The next report is timed from the end of the last one, so a slow report
// pushes the following one back by its own length.
TEST_F(MonitorTest, ReportTimerIsArmedAgainAfterTheReportEnds) {
  constexpr auto kPeriod = 50ms;
  StartMonitor(kPeriod);
  account_->WaitFor([](FakeAccount& a) { return a.reports_.size() == 1; });
  account_->Release(3 * kPeriod);
  account_->WaitFor([](FakeAccount& a) { return a.reports_.size() == 2; });
  account_->WaitFor([&](FakeAccount& a) {
    EXPECT_GE(a.reports_[0].start - started_at_, kPeriod);
    EXPECT_GE(a.reports_[1].start - a.reports_[0].end, kPeriod);
    return true;
  });
}

// An account for the report of an orderly stop: counts the folds, and
// records how many had come when the pending usage was reported. Its report
// hangs until released when told to.
class StopAccount : public Account {
 public:
  explicit StopAccount(bool hang) : hang_(hang) {}
  Allocation GetProxyIp(const std::string&, int64_t) override { return {}; }
  Error UsableIp(const algo::AuthIPS&, const algo::AuthIPS&) override {
    return {};
  }
  void FinProxyDelay(int64_t, uint32_t) override {
    std::lock_guard l(mu_);
    ++folded_;
  }
  Error Report() override { return {}; }
  Error ReportPending() override {
    std::unique_lock l(mu_);
    folded_at_report_.push_back(folded_);
    cv_.wait(l, [&] { return !hang_; });
    return {};
  }
  void Release() {
    std::lock_guard l(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  std::vector<int> FoldedAtReport() {
    std::lock_guard l(mu_);
    return folded_at_report_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_;
  int folded_ = 0;
  std::vector<int> folded_at_report_;
};

// An orderly stop reports once, after every sample already handed to the
// monitor has been folded: those waiting in its queue and the one its task
// has taken but not folded yet. A hung admin exchange holds the stop no
// longer than the bound, and before the monitor starts there is no session
// to report on.
TEST(MonitorStopTest, ReportBeforeStopFoldsWhatIsQueuedAndKeepsToItsBound) {
  struct Case {
    const char* name;
    bool start;
    bool hang;
    bool in_time;
    std::vector<int> folded_at_report;
  };
  // One in the task's hands, the queue full behind it.
  constexpr int kSamples = static_cast<int>(Monitor::kCapacity) + 1;
  const Case kCases[] = {
      {"admin server answers", true, false, true, {kSamples}},
      {"admin server hangs", true, true, false, {kSamples}},
      {"not started", false, false, true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto account = std::make_shared<StopAccount>(c.hang);
    asio::io_context ctx;
    MonitorEnv env;
    env.account = [account]() -> std::shared_ptr<Account> { return account; };
    env.report_time = 1h;
    auto monitor =
        std::make_shared<Monitor>(ctx.get_executor(), std::move(env));
    if (c.start) monitor->Start();
    // The monitor's thread is held up while the samples come, so that they
    // wait for it.
    std::promise<void> go;
    asio::post(ctx, [ready = go.get_future().share()] { ready.wait(); });
    std::thread runner([&ctx] {
      auto work = asio::make_work_guard(ctx);
      ctx.run();
    });

    asio::io_context senders;
    int sent = 0;
    SpawnSamples(senders, *monitor, kSamples, 5, sent);
    if (c.start) {
      const auto deadline = Clock::now() + 10s;
      while (sent < kSamples && Clock::now() < deadline) {
        senders.run_one_for(100ms);
      }
      ASSERT_EQ(sent, kSamples);
    }

    const auto before = Clock::now();
    auto stop = std::async(std::launch::async, [&] {
      return monitor->ReportBeforeStop(c.hang ? 200ms : 10s);
    });
    // Lets the stop queue its work behind the sample in the task's hands
    // before the thread goes on; the outcome does not depend on it.
    std::this_thread::sleep_for(20ms);
    go.set_value();
    EXPECT_EQ(stop.get(), c.in_time);
    if (c.hang) {
      EXPECT_LT(Clock::now() - before, 5s);
    }
    EXPECT_EQ(account->FoldedAtReport(), c.folded_at_report);

    account->Release();
    monitor->input.close();
    ctx.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace tarvex::controller
