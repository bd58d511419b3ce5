// Running blocking account operations from coroutines.
//
// The account operations block by design: they wait for admin exchanges
// and pacing sleeps of seconds. A coroutine on one of the proxy's executors
// hands such a call to a small pool here and awaits its result, so that its
// own executor goes on serving other connections, and it may give up
// waiting when it is cancelled.
//
//   AccountPool pool;
//   auto report = [account] { return account->Report(); };  // owns `account`
//   Error err = co_await RunOnAccountPool(pool, std::move(report));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "utils/await_detached.h"

namespace tarvex::algo {

class AccountPool {
 public:
  // Account calls serialise on the account lock anyway; a second thread lets
  // a call that does not wait for the lock get past one that does.
  static constexpr int kThreads = 2;

  explicit AccountPool(int threads = kThreads) : pool_(threads) {}
  AccountPool(const AccountPool&) = delete;
  AccountPool& operator=(const AccountPool&) = delete;

  boost::asio::thread_pool::executor_type get_executor() {
    return pool_.get_executor();
  }

 private:
  boost::asio::thread_pool pool_;
};

// Runs `f` on `pool` and resumes the calling coroutine on its own executor
// with the result. An exception thrown by `f` is rethrown here. When the
// awaiting operation is cancelled (terminal or partial), the await ends at
// once with operation_aborted, as a cancelled operation does under
// `use_awaitable`; `f` still runs to its end on the pool and its result is
// dropped, so `f` must own everything it uses.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOnAccountPool(
    AccountPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto start = [ex = pool.get_executor(),
                f = std::move(f)](auto complete) mutable {
    boost::asio::post(ex, [f = std::move(f), complete]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          complete(nullptr);
        } else {
          complete(nullptr, f());
        }
      } catch (...) {
        if constexpr (std::is_void_v<R>) {
          complete(std::current_exception());
        } else {
          complete(std::current_exception(), R{});
        }
      }
    });
  };
  return utils::AwaitDetached<R>(std::move(start));
}

}  // namespace tarvex::algo
