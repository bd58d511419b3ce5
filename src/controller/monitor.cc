// The metrics monitor: delay samples in, periodic usage reports out.

#include <array>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controller/internal.h"
#include "log/log.h"

namespace tarvex::controller {

namespace asio = boost::asio;

Monitor::Monitor(asio::any_io_executor ex, MonitorEnv env)
    : input(ex, kCapacity), ex_(std::move(ex)), env_(std::move(env)) {}

asio::awaitable<void> Monitor::InputMetircs(int64_t ti) {
  // Only a closed queue fails a send, and nothing closes the program's.
  co_await input.async_send(boost::system::error_code{}, ti,
                            asio::as_tuple(asio::use_awaitable));
}

void Monitor::Start() {
  asio::co_spawn(ex_, Run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Errorln("monitor stopped: ", ex.what());
    } catch (...) {
      log::Errorln("monitor stopped");
    }
  });
  if (env_.on_start) env_.on_start();
}

asio::awaitable<void> Monitor::Fold(int64_t delay) {
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (!account || env_.pool == nullptr) co_return;
  co_await algo::RunOnAccountPool(*env_.pool, [account, delay] {
    account->FinProxyDelay(delay, 1);
  });
}

asio::awaitable<void> Monitor::DoReport() {
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (!account || env_.pool == nullptr) co_return;
  Error err = co_await algo::RunOnAccountPool(
      *env_.pool, [account] { return account->Report(); });
  if (err) log::Errorln(err);
}

asio::awaitable<void> Monitor::Run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(env_.report_time);
  for (;;) {
    // Both waits run together and the group reports both outcomes: a sample
    // taken just as the timer fired is still folded, never lost with the
    // losing wait.
    auto [order, rec, delay, tec] =
        co_await asio::experimental::make_parallel_group(
            input.async_receive(asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(),
                        asio::use_awaitable);
    if (!rec) {
      co_await Fold(delay);
    } else if (rec != asio::error::operation_aborted) {
      co_return;  // the queue was closed
    }
    if (!tec) {
      co_await DoReport();
      timer.expires_after(env_.report_time);
    }
  }
}

namespace {

// The executor of the program's monitor and the thread that runs it, made
// on the first start. Never destroyed: the monitor runs until the process
// ends.
struct MonitorRuntime {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      ctx.get_executor()};
  std::once_flag started;
};

MonitorRuntime& Runtime() {
  static auto* runtime = new MonitorRuntime();
  return *runtime;
}

Monitor& MakeProgramMonitor() {
  MonitorEnv env;
  env.account = CurrentAccount;
  env.pool = &ControllerAccountPool();
  env.on_start = [] {
    MonitorRuntime& rt = Runtime();
    std::call_once(rt.started, [&rt] {
      std::thread([&rt] { rt.ctx.run(); }).detach();
    });
  };
  return *new Monitor(Runtime().ctx.get_executor(), std::move(env));
}

}  // namespace

Monitor& Mn = MakeProgramMonitor();

asio::awaitable<void> InputMetircs(int64_t ti) {
  co_await Mn.InputMetircs(ti);
}

int64_t DelaySample(std::chrono::nanoseconds elapsed) {
  return elapsed.count() / 1000000;
}

}  // namespace tarvex::controller
