#include "algo/account_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

namespace asio = boost::asio;

TEST(AccountPoolTest, BlockingCallRunsOnThePoolAndResumesOnTheCaller) {
  AccountPool pool;
  asio::io_context ioc;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on, resumed_on;
  Error result;
  bool void_call_ran = false;

  auto task = [&]() -> asio::awaitable<void> {
    result = co_await RunOnAccountPool(pool, [&] {
      ran_on = std::this_thread::get_id();
      return ReqErr;
    });
    resumed_on = std::this_thread::get_id();
    co_await RunOnAccountPool(pool, [&] { void_call_ran = true; });
  };
  asio::co_spawn(ioc, task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();

  EXPECT_TRUE(result == ReqErr);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_TRUE(void_call_ran);
}

TEST(AccountPoolTest, SlowAdminExchangeLeavesTheCallersThreadFree) {
  // The plan request is held inside the admin exchange until the caller's
  // one thread has run something else; if the allocation ran on that
  // thread, the exchange would give up waiting and the test fail.
  SetBaseUrl("http://admin.test/");
  auto u = NewUser("13800138000", "abc123", "Cli", {});
  u->clock = std::make_shared<testing::FakeClock>();
  std::promise<void> other_work_ran;
  std::future<void> ran = other_work_ran.get_future();
  bool waited_out = false;
  u->poster = [&](const std::string&, std::string_view,
                  const std::vector<std::string>&, const std::string&,
                  HttpReply* reply) {
    waited_out =
        ran.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    reply->BodyComplete = true;
    reply->Body = testing::PlanJson({.pay = 2, .paid = {testing::Paid("A")}});
    return Error();
  };

  AccountPool pool;
  asio::io_context ioc;
  Allotment got;
  auto request = [&]() -> asio::awaitable<void> {
    got = co_await RunOnAccountPool(
        pool, [&] { return u->GetProxyIp("http://a.example/", 0); });
  };
  asio::co_spawn(ioc, request(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::post(ioc, [&] { other_work_ran.set_value(); });
  ioc.run();

  EXPECT_FALSE(waited_out);
  ASSERT_TRUE(got.Ip);
  EXPECT_EQ(got.Ip->Ip, "A");
  EXPECT_EQ(got.Rate, 2);
}

// A request coroutine that gives up on an account call (its client has
// gone) must not wait for the call: the await ends at once with
// operation_aborted, and the call finishes on the pool, owning all it uses,
// with its result dropped.
TEST(AccountPoolTest, CancelledAwaitEndsAtOnceAndTheCallFinishesOnThePool) {
  struct Case {
    const char* name;
    asio::cancellation_type type;
  };
  const Case kCases[] = {{"terminal", asio::cancellation_type::terminal},
                         {"partial", asio::cancellation_type::partial}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct Call {
      std::promise<void> started;
      std::promise<void> release;
      std::weak_ptr<int> result;
      std::atomic<bool> finished{false};
    };
    auto call = std::make_shared<Call>();
    std::future<void> started = call->started.get_future();
    std::shared_future<void> released = call->release.get_future().share();
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    {
      AccountPool pool;
      auto task =
          [](AccountPool& pool, std::shared_ptr<Call> call,
             std::shared_future<void> released) -> asio::awaitable<void> {
        co_await asio::this_coro::reset_cancellation_state(
            asio::enable_partial_cancellation());
        // Named before the co_await (see the controller's GetProxyIp).
        auto blocking = [call, released] {
          call->started.set_value();
          released.wait_for(std::chrono::seconds(10));
          auto result = std::make_shared<int>(7);
          call->result = result;
          call->finished = true;
          return result;
        };
        co_await RunOnAccountPool(pool, std::move(blocking));
      };
      asio::co_spawn(ioc, task(pool, call, released),
                     asio::bind_cancellation_slot(cancel.slot(),
                                                  [&](std::exception_ptr e) {
                                                    outcome = e;
                                                    done = true;
                                                  }));
      ioc.poll();
      started.wait();
      cancel.emit(c.type);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        ioc.run_one_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(done) << "the await lasted as long as the call";
      EXPECT_FALSE(call->finished);
      try {
        if (outcome) std::rethrow_exception(outcome);
        ADD_FAILURE() << "the await ended without an error";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
      call->release.set_value();
    }  // the pool has run the call to its end
    EXPECT_TRUE(call->finished);
    EXPECT_TRUE(call->result.expired());
    ioc.restart();
    ioc.poll();  // nothing is resumed a second time
  }
}

}  // namespace
}  // namespace tarvex::algo
