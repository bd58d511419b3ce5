// The metrics monitor: the delay samples of served requests folded into the
// account, the usage report every `ReportTime`, the report before an orderly
// stop, and the threads of the data path.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "controller/controller.h"

namespace tarvex::controller {

// From the start of the monitor to the first report, and from the end of a
// report to the start of the next.
inline constexpr std::chrono::seconds ReportTime{600};

struct MonitorEnv {
  // The account at the moment of a call; none: the call is skipped.
  std::function<std::shared_ptr<Account>()> account;
  // Where the reports run; none: no report is made.
  algo::AccountPool* pool = nullptr;
  std::chrono::steady_clock::duration report_time = ReportTime;
  // Called by `Start` once the monitor task is spawned, to make sure a
  // thread runs its executor.
  std::function<void()> on_start;
};

// Folds the delay of each request served by the exit handlers into the
// account's statistics and has the statistics reported every `ReportTime`.
// The report runs on its pool beside the folding: a report that hangs at
// the admin server holds back no sample.
class Monitor {
 public:
  static constexpr size_t kCapacity = 10;
  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, int64_t)>;

  Monitor(boost::asio::any_io_executor ex, MonitorEnv env);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Puts one delay sample on the queue; waits while it is full, so that no
  // sample is dropped. The monitor takes each sample without waiting for
  // the account, so the queue is full only while its thread is busy.
  boost::asio::awaitable<void> InputMetircs(int64_t ti);

  // Starts the monitor task and returns at once.
  void Start();

  // The report of an orderly stop: folds the samples still queued, then
  // has the account send what is pending. Waits at most `bound` for all of
  // it, a hung admin server included; returns whether it ended in time.
  // Before `Start` there is no session and nothing is sent.
  bool ReportBeforeStop(std::chrono::steady_clock::duration bound);

  Channel input;

 private:
  boost::asio::awaitable<void> Run();
  // Reports every `report_time`, timed from the end of the last report,
  // until the queue is closed.
  boost::asio::awaitable<void> Reports();
  void Fold(int64_t delay);
  boost::asio::awaitable<void> DoReport();

  boost::asio::any_io_executor ex_;
  MonitorEnv env_;
  std::atomic<bool> started_{false};
};

// The one monitor; it exists before any handler can send to it.
extern Monitor& Mn;

// The data path: one io_context per core (at least two), each run by one
// thread of its own. A connection stays on the io_context it was handed to,
// so its completions never wake another thread, and each io_context runs
// with the one-thread hint: what a handler posts stays on its own queue.
// `Mn` runs on the first of them, which the proxy engine serves on too: a
// delay sample then reaches the monitor on a thread that is running anyway.
// `StartDataPath` gives them their threads on the first call; later calls
// do nothing.
const std::vector<boost::asio::io_context*>& DataPathContexts();
boost::asio::io_context& DataPathContext();  // the first
void StartDataPath();

// How long an orderly stop waits for its usage report: within the few
// seconds a host allows a closing console, whatever the admin server does.
inline constexpr std::chrono::seconds kStopReportBound{4};

// `Mn.ReportBeforeStop(kStopReportBound)`, for the orderly stop.
void ReportBeforeStop();

// Hands one delay sample to `Mn`.
boost::asio::awaitable<void> InputMetircs(int64_t ti);

// A delay sample: `elapsed` in whole milliseconds, truncated toward zero.
int64_t DelaySample(std::chrono::nanoseconds elapsed);

}  // namespace tarvex::controller
