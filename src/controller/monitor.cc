// The metrics monitor: delay samples in, periodic usage reports out.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "controller/internal.h"
#include "controller/monitor.h"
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
  auto stopped = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Errorln("monitor stopped: ", ex.what());
    } catch (...) {
      log::Errorln("monitor stopped");
    }
  };
  asio::co_spawn(ex_, Run(), stopped);
  asio::co_spawn(ex_, Reports(), stopped);
  started_ = true;
  if (env_.on_start) env_.on_start();
}

bool Monitor::ReportBeforeStop(std::chrono::steady_clock::duration bound) {
  if (!started_) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A sample the monitor task has taken off the queue is folded on its
  // executor, so a turn there comes after it, and the queue's rest is taken
  // in that turn; a second turn comes after the one sample the task may
  // have taken meanwhile. Both are shared with work that may outlive the
  // wait.
  auto folded = std::make_shared<std::promise<void>>();
  std::future<void> fold_done = folded->get_future();
  asio::post(ex_, [this, folded] {
    const auto fold = [this](boost::system::error_code ec, int64_t delay) {
      if (!ec) Fold(delay);
    };
    while (input.try_receive(fold)) {
    }
    asio::post(ex_, [folded] { folded->set_value(); });
  });
  if (fold_done.wait_until(deadline) != std::future_status::ready) {
    return false;
  }
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (!account) return true;
  // A thread of its own, not the report pool: a periodic report hung there
  // must not hold this one back, and a hung exchange is left behind when
  // the process ends.
  auto reported = std::make_shared<std::promise<void>>();
  std::future<void> report_done = reported->get_future();
  try {
    std::thread([account, reported] {
      if (Error err = account->ReportPending()) log::Errorln(err);
      reported->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return report_done.wait_until(deadline) == std::future_status::ready;
}

void Monitor::Fold(int64_t delay) {
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (account) account->FinProxyDelay(delay, 1);
}

asio::awaitable<void> Monitor::DoReport() {
  std::shared_ptr<Account> account = env_.account ? env_.account() : nullptr;
  if (!account || env_.pool == nullptr) co_return;
  // The call is named before the co_await: g++ 12 destroys a lambda handed
  // by value to a coroutine inside a co_await twice.
  auto report = [account] { return account->Report(); };
  Error err = co_await algo::RunOnAccountPool(*env_.pool, std::move(report));
  if (err) log::Errorln(err);
}

asio::awaitable<void> Monitor::Run() {
  for (;;) {
    auto [ec, delay] =
        co_await input.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      Fold(delay);
    } else if (ec == asio::experimental::error::channel_closed) {
      co_return;  // only a test closes the queue
    }
  }
}

asio::awaitable<void> Monitor::Reports() {
  asio::steady_timer timer(ex_);
  // Only a test closes the queue; the reports end with it.
  while (input.is_open()) {
    timer.expires_after(env_.report_time);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!input.is_open()) co_return;
    co_await DoReport();  // the next period starts when this report has ended
  }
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

// TARVEX_TEST_REPORT_SECONDS, a whole number of seconds from 1 to a day,
// replaces `ReportTime` so that tests see reports within their run.
std::chrono::steady_clock::duration ProgramReportTime() {
  const char* text = std::getenv("TARVEX_TEST_REPORT_SECONDS");
  if (text == nullptr) return ReportTime;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || seconds < 1 || seconds > 86400) {
    return ReportTime;
  }
  return std::chrono::seconds(seconds);
}

Monitor& MakeProgramMonitor() {
  MonitorEnv env;
  env.account = CurrentAccount;
  env.pool = &ControllerReportPool();
  env.report_time = ProgramReportTime();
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

void ReportBeforeStop() {
  if (!Mn.ReportBeforeStop(kStopReportBound)) {
    log::Errorln("the usage report before the stop did not end within",
                 kStopReportBound.count(), "seconds");
  }
}

asio::awaitable<void> InputMetircs(int64_t ti) { co_await Mn.InputMetircs(ti); }

int64_t DelaySample(std::chrono::nanoseconds elapsed) {
  return elapsed.count() / 1000000;
}

}  // namespace tarvex::controller
