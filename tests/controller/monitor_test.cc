#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/internal.h"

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

// An account whose reports the test can hold up and whose folded samples it
// can wait for. Called on the account pool.
class FakeAccount : public Account {
 public:
  Allocation GetProxyIp(const std::string&, int64_t) override { return {}; }
  Error UsableIp(const algo::AuthIPS&, const algo::AuthIPS&) override {
    return {};
  }

  void FinProxyDelay(int64_t delay, uint32_t reqs) override {
    std::lock_guard l(mu_);
    samples_.push_back(delay);
    reqs_.push_back(reqs);
    cv_.notify_all();
  }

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
  std::vector<int64_t> samples_;
  std::vector<uint32_t> reqs_;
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

TEST_F(MonitorTest, SamplesSentDuringASlowReportWaitAndAreAllCounted) {
  StartMonitor(1ms);
  account_->WaitFor([](FakeAccount& a) { return a.reports_.size() == 1; });

  // Senders on a context of their own, run on this thread.
  asio::io_context senders;
  auto work = asio::make_work_guard(senders);
  int sent = 0;
  for (int i = 0; i < 12; ++i) {
    asio::co_spawn(
        senders,
        [](Monitor& m, int64_t sample, int& sent) -> asio::awaitable<void> {
          co_await m.InputMetircs(sample);
          ++sent;
        }(*monitor_, 100 + i, sent),
        asio::detached);
  }
  while (sent < 10) senders.run_one();
  // The queue is full: nothing more fits, and two senders wait for room.
  EXPECT_FALSE(monitor_->input.try_send(boost::system::error_code{}, 999));
  EXPECT_EQ(sent, 10);
  account_->WaitFor([](FakeAccount& a) {
    EXPECT_TRUE(a.samples_.empty());  // held back by the report
    return true;
  });

  account_->Release();
  while (sent < 12) senders.run_one();
  account_->WaitFor([](FakeAccount& a) { return a.samples_.size() == 12; });
  account_->WaitFor([](FakeAccount& a) {
    std::vector<int64_t> got = a.samples_;
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    for (int i = 0; i < 12; ++i) want.push_back(100 + i);
    EXPECT_EQ(got, want);
    EXPECT_THAT(a.reqs_, ::testing::Each(1u));
    return true;
  });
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

}  // namespace
}  // namespace tarvex::controller
