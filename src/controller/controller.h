// The controller: the one object that ties the program together after
// start-up.
//
// It holds the configuration and the account record, runs the start-up
// sequence as a small state machine (`Init` hands the admin base URL to the
// admin client, `Register` logs the account in, `PreRun` starts the metrics
// monitor, `Running` starts the proxy engine) with its retries and the fatal
// stop, and offers the accessors through which the proxy engine reads the
// configuration. Beside it live the per-request upstream selection held to
// the plan's rate (`GetProxyIp`), the health checks of upstream nodes
// (`CheckIP`, `checkIPs`) and the metrics monitor (`Mn`, `InputMetircs`).
//
//   Controller& c = NewController(cfg);
//   TarvexFsm[kRunning] = RunningCallback;
//   c.StartController();
//
//   // In a request coroutine of the proxy engine:
//   auto [addr, info, err] = co_await GetProxyIp(url, duration);
//   co_await InputMetircs(DelaySample(elapsed));
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/account_pool.h"
#include "algo/algo.h"
#include "config/config.h"
#include "controller/health.h"
#include "stats/stats.h"
#include "utils/error.h"

namespace tarvex::controller {

// ---------------------------------------------------------------------------
// State machine

using ControllerState = uint8_t;

inline constexpr ControllerState kNotStarted = 0;
inline constexpr ControllerState kInit = 1;
inline constexpr ControllerState kRegister = 2;
inline constexpr ControllerState kPreRun = 3;
inline constexpr ControllerState kRunning = 4;

// Failure codes put on `failed`.
inline constexpr ControllerState kFailRetry = 99;
inline constexpr ControllerState kFailFatal = 255;

// The action of one state; an empty error is success.
using Callback = std::function<Error()>;

// Whether `err` is one of the account errors that no retry can mend
// (`LoginErr`, `LoginAccountErr`, `LoginFailedErr`, `PhoneFormatErr`).
// Compares identities: an error that merely has the same text is not fatal.
bool IsFatalAccountError(const Error& err);

// A queue of capacity one. The owning controller's lock guards it.
struct StateQueue {
  static constexpr size_t kCapacity = 1;
  std::deque<ControllerState> items;
};

// What the state machine does to the world outside its callbacks. The
// program keeps the defaults but for the login, which it wraps to tell the
// console the outcome; tests replace them to run the machine fast and to
// watch the fatal stop without ending the process.
struct FsmEnv {
  // Replace the controller's own `InitCallback`, `RegisterCallback` and
  // `PreRunCallback` when set.
  Callback init;
  Callback register_account;
  Callback pre_run;
  std::function<bool(const Error&)> is_fatal = IsFatalAccountError;
  std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
  std::function<void(std::chrono::milliseconds)> sleep;  // default: blocks
  std::function<void()> flush;                           // default: log::Flush
  std::function<void(const Error&)> stop_notice;  // default: StopErrorHandle
  std::function<void(int)> exit;  // default: ends the process at once
  // Told the outcome of each login made again while running; none: nothing.
  std::function<void(const Error&)> login_again;
};

class Controller {
 public:
  // `cc` and `user` must outlive the controller; in the program both live
  // for the whole run.
  Controller(const config::ClientConfig& cc, algo::User& user);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs the state machine on the calling thread. Returns only when a state
  // has failed more often than its retry limit allows (or after `Shutdown`);
  // a fatal account error ends the process from inside.
  void StartController();

  // Requests entry into state `s`.
  void SetState(ControllerState s);
  ControllerState GetState() const;

  Error InitCallback();
  Error RegisterCallback();
  Error PreRunCallback();

  // The outcome of a login made again while running (the admin server had
  // forgotten the session), from any thread: a fatal account error ends in
  // the fatal stop, as at start-up. `NewController` has the account call it.
  void LoginAgainOutcome(const Error& err);

  // Makes `StartController` return at its next wait. The program never
  // calls it; tests end a machine that would otherwise wait for good.
  void Shutdown();

  ControllerState state = kNotStarted;
  const config::ClientConfig& Sc;
  StateQueue event;
  StateQueue failed;
  std::string adminServer;
  algo::User& UserINfo;

  FsmEnv env;

 private:
  void Put(StateQueue& q, ControllerState v);
  // Waits for a value on `event` or `failed`; false once shut down.
  bool Take(bool* from_event, ControllerState* v);
  void HandleEvent(ControllerState e);
  // Returns false when the machine must stop.
  bool HandleFailure(ControllerState f);
  void Retry();

  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_down_ = false;
  // Retry counters of this run of the machine; never reset.
  int failedInit = 0;
  int failedPreRun = 0;
  int failedRunning = 0;
  std::unique_ptr<algo::User> owned_user_;

  friend Controller& NewController(const config::ClientConfig& cc);
};

// The one controller, set by `NewController`; the program's lives until the
// process ends.
extern Controller* tarvexController;
// State to callback; only the entry for `kRunning` is used.
extern std::map<ControllerState, Callback> TarvexFsm;
// The error that caused the fatal stop; empty until then.
extern Error StopError;

// Builds the account record from the configuration, makes the controller,
// installs the account record as the controller's `Account` and sets
// `tarvexController` to the controller. `cc` must outlive the program's run.
Controller& NewController(const config::ClientConfig& cc);

// Configuration accessors for the proxy engine; valid once `NewController`
// has run, from any thread.
const std::string& GetWorkMod();
const std::vector<config::ServerIp>& GetServerIp();
uint64_t GetSerPort();
const config::Options& GetWorkOptions();
const std::string& GetUser();

// ---------------------------------------------------------------------------
// The account as the controller uses it

// What the account's allocation hands back for one request.
struct Allocation {
  int64_t rate = 0;                // the plan's requests per second
  int64_t width = 0;               // the plan's response cap in MiB
  std::optional<algo::AuthIP> ip;  // the chosen address, if any
  algo::AuthIPS prior;             // addresses of a new plan still to test
  Error err;
  // Until the next plan request is allowed; what a refusal asks the
  // application to wait.
  std::chrono::seconds retry_after{1};
};

// The account operations that the upstream selection, the health-check
// report and the monitor call. They block (admin exchanges and pacing
// sleeps), so the controller runs them on its pools and awaits them;
// nothing on the data path waits on the account lock. The `Try` forms are
// the exception: they never wait, and do the work at once only when it
// cannot block, which is the common case; otherwise they do nothing and the
// blocking form runs on a pool. `FinProxyDelay` never blocks.
class Account {
 public:
  virtual ~Account() = default;
  virtual Allocation GetProxyIp(const std::string& url, int64_t duration) = 0;
  // None: nothing done, run `GetProxyIp` on the pool.
  virtual std::optional<Allocation> TryGetProxyIp(const std::string& url,
                                                  int64_t duration) {
    (void)url;
    (void)duration;
    return std::nullopt;
  }
  // The allocation of a request whose upstream `avoid` has just failed
  // it; blocks like `GetProxyIp`. By default, `GetProxyIp`.
  virtual Allocation GetRetryProxyIp(const std::string& url, int64_t duration,
                                     const std::string& avoid) {
    (void)avoid;
    return GetProxyIp(url, duration);
  }
  virtual Error UsableIp(const algo::AuthIPS& off_ip,
                         const algo::AuthIPS& on_ip) = 0;
  // False: nothing done, run `UsableIp` on the pool.
  virtual bool TryUsableIp(const algo::AuthIPS& off_ip,
                           const algo::AuthIPS& on_ip) {
    (void)off_ip;
    (void)on_ip;
    return false;
  }
  // Called on the data path: must not wait for the account lock or the
  // admin server.
  virtual void FinProxyDelay(int64_t delay, uint32_t reqs) = 0;
  virtual Error Report() = 0;
  // `Report` unless no request has been counted since the last one.
  virtual Error ReportPending() { return Report(); }
};

// Installs the account operations used by `GetProxyIp`, `checkIPs` and
// `Mn`; `NewController` installs its account record. Call before the
// monitor and the proxy engine start.
void SetAccount(std::shared_ptr<Account> account);

// The pool on which the controller runs the blocking allocations of
// requests.
algo::AccountPool& ControllerAccountPool();
// The pool on which the reports to the admin server go out, so that a
// report that hangs there holds no thread that a request's allocation
// needs.
algo::AccountPool& ControllerReportPool();

// ---------------------------------------------------------------------------
// Upstream selection

struct Opsflag {
  uint8_t ProxyType = 0;  // `Tag` of the address record
  uint8_t Release = 0;    // `Off` of the address record
  int64_t FlowLimit = 0;  // the plan's response cap in MiB; <= 0: no cap
};

struct ProxyInfo {
  Opsflag Ops;
  std::string Uid;
  std::string AuthId;
};

// What `GetProxyIp` returns when its caller cancels it: nobody waits for
// the answer any more, so nothing is logged for it.
inline const Error CancelledErr = Error::New("the request was cancelled");

// Why the selection refused a request, and how long the application should
// wait before it asks again (`Retry-After`).
struct Refusal {
  stats::Reason reason = stats::Reason::kNoUpstream;
  std::chrono::seconds retry_after{1};
};

// Address text ("ip:port"), the upstream record, an error, and with an error
// what it means for the application. On error the text is empty and the
// record absent.
using ProxyIpResult =
    std::tuple<std::string, std::optional<ProxyInfo>, Error, Refusal>;

// Picks the upstream node for one request to `u` (`duration` 0: dynamic
// allocation, else static), held to the plan's request rate; refusals are
// errors whose text the proxy engine shows to the application.
boost::asio::awaitable<ProxyIpResult> GetProxyIp(std::string u,
                                                 int64_t duration);

// Picks another upstream than `failed` for a request whose first upstream
// failed before the application heard anything: a hand-out of its own for
// the allocation, but no second turn of the plan's rate, which the request
// has taken already. It never asks the admin server for a plan nor waits
// for the pacing of one: with no other address at hand, the result is
// empty, with no error, at once.
boost::asio::awaitable<ProxyIpResult> GetRetryProxyIp(std::string u,
                                                      int64_t duration,
                                                      std::string failed);


}  // namespace tarvex::controller
