#include "algo/account_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace tarvex::algo
