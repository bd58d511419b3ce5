#include "algo/account_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "algo/algo.h"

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

}  // namespace
}  // namespace tarvex::algo
