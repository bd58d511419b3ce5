// The metrics monitor: delay samples in, periodic usage reports out.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "controller/internal.h"
#include "log/log.h"

namespace tarvex::controller {

namespace asio = boost::asio;

namespace {

// Marks the report turn on the queue. The report timer puts it there rather
// than the monitor waiting on the timer and the queue at once: the monitor
// never abandons a wait on the queue, and Boost 1.81's channel leaves a
// buffered queue without its room after an abandoned receive.
const boost::system::error_code kReportDue = asio::error::timed_out;

}  // namespace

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
  if (!account || account->TryFinProxyDelay(delay, 1) || env_.pool == nullptr)
    co_return;
  // The calls are named before the co_await: g++ 12 destroys a lambda
  // handed by value to a coroutine inside a co_await twice.
  auto fold = [account, delay] { account->FinProxyDelay(delay, 1); };
  co_await algo::RunOnAccountPool(*env_.pool, std::move(fold));
}

asio::awaitable<void> Monitor::DoReport() {
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (!account || env_.pool == nullptr) co_return;
  auto report = [account] { return account->Report(); };
  Error err = co_await algo::RunOnAccountPool(*env_.pool, std::move(report));
  if (err) log::Errorln(err);
}

asio::awaitable<void> Monitor::Run() {
  SpawnTick();
  for (;;) {
    auto [ec, delay] =
        co_await input.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == kReportDue) {
      co_await DoReport();
      SpawnTick();  // the next period starts when this report has ended
    } else if (!ec) {
      co_await Fold(delay);
    } else if (ec == asio::experimental::error::channel_closed) {
      co_return;  // only a test closes the queue
    }
  }
}

void Monitor::SpawnTick() { asio::co_spawn(ex_, Tick(), asio::detached); }

asio::awaitable<void> Monitor::Tick() {
  asio::steady_timer timer(ex_);
  timer.expires_after(env_.report_time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Like a sample, the report waits for room when the queue is full.
  co_await input.async_send(kReportDue, 0, asio::as_tuple(asio::use_awaitable));
}

namespace {

// The data path's io_contexts and the flag of their threads, made on first
// use. Never destroyed: the monitor and the servers run until the process
// ends.
struct DataPath {
  DataPath() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      // One thread runs each: the hint lets a handler's posts skip the
      // shared queue and the wake-ups of other threads.
      auto* ctx = new asio::io_context(1);
      contexts.push_back(ctx);
      work.emplace_back(ctx->get_executor());
    }
  }
  std::vector<asio::io_context*> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::once_flag started;
};

DataPath& TheDataPath() {
  static auto* path = new DataPath();
  return *path;
}

Monitor& MakeProgramMonitor() {
  MonitorEnv env;
  env.account = CurrentAccount;
  env.pool = &ControllerAccountPool();
  env.on_start = StartDataPath;
  return *new Monitor(DataPathContext().get_executor(), std::move(env));
}

}  // namespace

Monitor& Mn = MakeProgramMonitor();

const std::vector<asio::io_context*>& DataPathContexts() {
  return TheDataPath().contexts;
}

asio::io_context& DataPathContext() { return *DataPathContexts().front(); }

void StartDataPath() {
  DataPath& path = TheDataPath();
  std::call_once(path.started, [&path] {
    for (asio::io_context* ctx : path.contexts) {
      std::thread([ctx] { ctx->run(); }).detach();
    }
  });
}

asio::awaitable<void> InputMetircs(int64_t ti) { co_await Mn.InputMetircs(ti); }

int64_t DelaySample(std::chrono::nanoseconds elapsed) {
  return elapsed.count() / 1000000;
}

}  // namespace tarvex::controller
