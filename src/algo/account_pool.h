// Running blocking account operations from coroutines.
//
// The account operations block by design: they hold the account lock across
// admin exchanges and pacing sleeps of seconds. A coroutine on one of the
// proxy's executors hands such a call to the small pool here and awaits its
// result, so that its own executor goes on serving other connections.
//
//   AccountPool pool;
//   Error err = co_await RunOnAccountPool(pool, [&] { return u.Auth(); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace tarvex::algo {

class AccountPool {
 public:
  // Account calls serialise on the account lock anyway; a second thread lets
  // a call that does not wait for the lock get past one that does.
  static constexpr int kThreads = 2;

  AccountPool() : pool_(kThreads) {}
  AccountPool(const AccountPool&) = delete;
  AccountPool& operator=(const AccountPool&) = delete;

  boost::asio::thread_pool::executor_type get_executor() {
    return pool_.get_executor();
  }

 private:
  boost::asio::thread_pool pool_;
};

namespace internal {

// Holds `f` in its own frame for as long as the call runs.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> CallOnPool(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}

}  // namespace internal

// Runs `f` on `pool` and resumes the calling coroutine on its own executor
// with the result. An exception thrown by `f` is rethrown here.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOnAccountPool(
    AccountPool& pool, F f) {
  co_return co_await boost::asio::co_spawn(pool.get_executor(),
                                           internal::CallOnPool(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace tarvex::algo
