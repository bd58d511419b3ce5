// Upstream selection for each request and the health checks of upstream
// nodes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "controller/answer_waits.h"
#include "controller/internal.h"
#include "log/log.h"
#include "stats/stats.h"
#include "utils/await_detached.h"
#include "utils/outbound.h"
#include "utils/send_now.h"

namespace tarvex::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

HealthClient hc;

namespace {

std::shared_ptr<Account>& InstalledAccount() {
  static auto* account = new std::shared_ptr<Account>();
  return *account;
}

std::mutex& AccountMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Splits "host:port" ("[v6]:port" for IPv6); a missing port is the HTTP
// default, as for any "http://" URL.
std::pair<std::string, std::string> SplitHostPort(const std::string& ip) {
  if (!ip.empty() && ip.front() == '[') {
    size_t close = ip.find(']');
    if (close != std::string::npos) {
      std::string host = ip.substr(1, close - 1);
      std::string rest = ip.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') return {host, rest.substr(1)};
      return {host, "80"};
    }
  }
  size_t colon = ip.rfind(':');
  if (colon == std::string::npos) return {ip, "80"};
  std::string port = ip.substr(colon + 1);
  return {ip.substr(0, colon), port.empty() ? "80" : port};
}

// Connects `socket` to host:port, name resolution included, before
// `deadline`.
asio::awaitable<boost::system::error_code> Connect(
    tcp::socket& socket, const std::string& host, const std::string& port,
    asio::steady_timer::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  tcp::resolver::results_type endpoints;
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    uint16_t port_number = 0;
    auto [end, perr] =
        std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (perr != std::errc() || end != port.data() + port.size()) {
      co_return asio::error::invalid_argument;
    }
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(literal, port_number), host, port);
  } else {
    tcp::resolver resolver(ex);
    auto result =
        co_await (resolver.async_resolve(host, port,
                                         asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return asio::error::timed_out;
    auto [rec, found] = std::get<0>(std::move(result));
    if (rec) co_return rec;
    endpoints = std::move(found);
  }
  auto result =
      co_await (asio::async_connect(socket, endpoints,
                                    asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return asio::error::timed_out;
  const boost::system::error_code connect_ec = std::get<0>(std::get<0>(result));
  // Kept for the next check: a node whose host vanished meanwhile is found
  // by the host's probes rather than by a check that waits on it.
  if (!connect_ec) utils::ProbeIdlePeer(socket);
  co_return connect_ec;
}

// What one health exchange on a connection came to.
struct HealthAnswer {
  boost::system::error_code ec;  // none when an answer's head arrived
  bool reusable = false;         // the answer ended cleanly, nothing more came
};

// The largest health answer body read to keep its connection for the next
// check; a larger one is not read, and its connection is closed.
constexpr uint64_t kKeptBodyLimit = 4096;

asio::awaitable<HealthAnswer> AskHealth(tcp::socket& socket,
                                        const std::string& ip) {
  HealthAnswer out;
  // The request a client library would send, written as it goes out.
  const std::string request = "GET " + std::string(kHealthPath) +
                              " HTTP/1.1\r\nHost: " + ip + "\r\n\r\n";
  auto [wec, written] = co_await utils::WriteNow(socket, asio::buffer(request));
  if (wec) {
    out.ec = wec;
    co_return out;
  }
  // The status does not matter, and the body is looked at only to keep the
  // connection.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kKeptBodyLimit);
  auto [rec, read] = co_await http::async_read_header(
      socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    out.ec = rec;
    co_return out;
  }
  if (!parser.keep_alive() || parser.chunked() || !parser.content_length() ||
      *parser.content_length() > kKeptBodyLimit) {
    co_return out;
  }
  // The short body mostly came with the head: no read is started for it.
  boost::system::error_code bec;
  while (!bec && !parser.is_done() && buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), bec);
    buffer.consume(used);
    if (used == 0) break;
  }
  if (!bec && !parser.is_done()) {
    std::tie(bec, std::ignore) = co_await http::async_read(
        socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  }
  out.reusable = !bec && parser.is_done() && buffer.size() == 0;
  co_return out;
}

void LogUnexpected(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Errorln(what, ex.what());
  } catch (...) {
    log::Errorln(what, "unknown exception");
  }
}

ProxyInfo InfoOf(const algo::AuthIP& ip, int64_t width) {
  ProxyInfo info;
  info.Ops.ProxyType = ip.Tag;
  info.Ops.Release = ip.Off;
  info.Ops.FlowLimit = width;
  info.Uid = ip.Uid;
  info.AuthId = ip.AuthId;
  return info;
}

// Idle health connections of the program: at most 100 in all, each closed
// after 30 seconds; swept on the executor of the first check.
std::shared_ptr<utils::ConnPool> ProgramHealthConnections(
    const asio::any_io_executor& ex) {
  static auto* idle = [] {
    utils::ConnPool::Options options;
    options.max_idle_per_peer = kHealthIdleTotal;
    options.max_idle_total = kHealthIdleTotal;
    options.idle_limit = kHealthIdleLimit;
    return new std::shared_ptr<utils::ConnPool>(
        std::make_shared<utils::ConnPool>(std::move(options)));
  }();
  static std::once_flag sweeping;
  std::call_once(sweeping, [&] {
    asio::co_spawn(utils::Unstranded(ex), utils::SweepPool(**idle),
                   asio::detached);
  });
  return *idle;
}

asio::awaitable<HealthEnv> ProgramHealthEnv() {
  static auto* shared =
      new std::shared_ptr<SharedChecks>(std::make_shared<SharedChecks>());
  // Awaited apart: g++ 12 destroys the temporaries of an initialiser that
  // holds a co_await twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  HealthEnv env{hc, ReportTo(CurrentAccount(), ControllerReportPool()), *shared,
                ProgramHealthConnections(ex)};
  co_return env;
}

}  // namespace

void SetAccount(std::shared_ptr<Account> account) {
  std::lock_guard l(AccountMutex());
  InstalledAccount() = std::move(account);
}

std::shared_ptr<Account> CurrentAccount() {
  std::lock_guard l(AccountMutex());
  return InstalledAccount();
}

algo::AccountPool& ControllerAccountPool() {
  // Never destroyed: a blocking account call may still run while the
  // process ends.
  static auto* pool = new algo::AccountPool();
  return *pool;
}

algo::AccountPool& ControllerReportPool() {
  // One thread: the reports go to the admin server one at a time anyway.
  static auto* pool = new algo::AccountPool(1);
  return *pool;
}

ReportFn ReportTo(std::shared_ptr<Account> account, algo::AccountPool& pool) {
  return [account = std::move(account), &pool](algo::AuthIPS off_ip,
                                               algo::AuthIPS on_ip) {
    if (!account || account->TryUsableIp(off_ip, on_ip)) return;
    asio::post(pool.get_executor(),
               [account, off_ip = std::move(off_ip), on_ip = std::move(on_ip)] {
                 account->UsableIp(off_ip, on_ip);  // its error is not read
               });
  };
}

std::string HealthUrl(const std::string& ip) {
  return "http://" + ip + std::string(kHealthPath);
}

std::string AddressText(const algo::AuthIP& ip) {
  return ip.Ip + ":" + ip.Port;
}

asio::awaitable<bool> CheckIP(std::string ip, HealthClient limits,
                              utils::ConnPool* idle) {
  auto [host, port] = SplitHostPort(ip);
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<tcp::socket> pooled;
    if (attempt == 0 && idle != nullptr) pooled = idle->Take(ip, ex);
    const bool reused = pooled.has_value();
    // Pooled connections move between requests: they belong to no strand.
    tcp::socket socket =
        reused ? std::move(*pooled) : tcp::socket(utils::Unstranded(ex));
    if (!reused) {
      ec = co_await Connect(
          socket, host, port,
          asio::steady_timer::clock_type::now() + limits.connect);
      if (ec) break;
    }
    // A node that never answers has its exchange called off; a plain timer
    // costs less than a race of two coroutines, and checks run for every
    // request.
    asio::steady_timer timer(ex);
    timer.expires_after(limits.answer);
    auto asking = std::make_shared<bool>(true);
    bool timed_out = false;
    timer.async_wait([asking, &socket,
                      &timed_out](const boost::system::error_code& wait_ec) {
      if (wait_ec || !*asking) return;
      timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    HealthAnswer answer = co_await AskHealth(socket, ip);
    *asking = false;
    timer.cancel();
    if (timed_out) answer = HealthAnswer{asio::error::timed_out, false};
    ec = answer.ec;
    if (!ec && answer.reusable && idle != nullptr) {
      idle->Give(ip, std::move(socket));
      break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // A kept connection that the node closed meanwhile is no verdict: the
    // check is made again on a fresh one. A node that let the answer limit
    // pass is: a frozen node keeps its connections open, and a second try
    // would only double the time until it is known unusable.
    if (!ec || !reused || timed_out) break;
  }
  stats::UpstreamVerdict(ip, !ec, ec ? ec.message() : std::string());
  if (ec) {
    ProgramAnswerWaits().NodeUnusable(ip);
    log::Errorln("get Health error: ",
                 "Get \"" + HealthUrl(ip) + "\": " + ec.message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> CheckIP(std::string ip) {
  HealthEnv env = co_await ProgramHealthEnv();
  co_return co_await CheckIP(std::move(ip), env.limits, env.idle.get());
}

struct SharedChecks::InFlight {
  bool done = false;
  bool verdict = false;
  // Each resumes one waiting caller on its own executor.
  std::vector<std::function<void(bool)>> waiters;
};

asio::awaitable<bool> SharedChecks::Check(std::string ip, HealthClient limits,
                                          utils::ConnPool* idle) {
  std::shared_ptr<InFlight> check;
  bool first = false;
  {
    std::lock_guard l(mu_);
    std::shared_ptr<InFlight>& slot = running_[ip];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      first = true;
    }
    check = slot;
  }
  if (!first) {
    // Named before the co_await (see GetProxyIp).
    auto wait = [this, check](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [ex, shared](bool verdict) {
        asio::post(ex, [shared, verdict] { std::move (*shared)(verdict); });
      };
      std::unique_lock l(mu_);
      if (!check->done) {
        check->waiters.emplace_back(std::move(resume));
        return;
      }
      const bool verdict = check->verdict;
      l.unlock();
      resume(verdict);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(bool)>(std::move(wait),
                                                        asio::use_awaitable);
  }
  bool verdict = false;
  std::exception_ptr failure;
  try {
    verdict = co_await CheckIP(ip, limits, idle);
  } catch (...) {
    failure = std::current_exception();  // the waiters still get a verdict
  }
  std::vector<std::function<void(bool)>> waiters;
  {
    std::lock_guard l(mu_);
    running_.erase(ip);
    check->done = true;
    check->verdict = verdict;
    waiters.swap(check->waiters);
  }
  for (auto& resume : waiters) resume(verdict);
  if (failure) std::rethrow_exception(failure);
  co_return verdict;
}

asio::awaitable<std::pair<algo::AuthIPS, algo::AuthIPS>> checkIPs(
    algo::AuthIPS ips, HealthEnv env) {
  // One coroutine fills both lists, one check after another, so they need
  // no lock of their own.
  algo::AuthIPS off_ip;
  algo::AuthIPS on_ip;
  if (ips.empty()) co_return std::pair{off_ip, on_ip};
  for (const algo::AuthIP& ip : ips) {
    std::string address = AddressText(ip);
    bool usable = false;
    if (env.shared) {
      usable = co_await env.shared->Check(std::move(address), env.limits,
                                          env.idle.get());
    } else {
      usable = co_await CheckIP(std::move(address), env.limits, env.idle.get());
    }
    if (usable) {
      on_ip.push_back(ip);
    } else {
      off_ip.push_back(ip);
    }
  }
  if (env.report) env.report(off_ip, on_ip);
  co_return std::pair{std::move(off_ip), std::move(on_ip)};
}

asio::awaitable<std::pair<algo::AuthIPS, algo::AuthIPS>> checkIPs(
    algo::AuthIPS ips) {
  HealthEnv env = co_await ProgramHealthEnv();
  co_return co_await checkIPs(std::move(ips), std::move(env));
}

stats::Reason AllocationRefusal(const Error& err) {
  if (err == algo::ReqLimitErr) return stats::Reason::kRateLimited;
  if (err == algo::DynServInvalidErr || err == algo::SatServInvalidErr ||
      err == algo::FreeServInvalidErr) {
    return stats::Reason::kPlanExpired;
  }
  if (err == algo::NoIPErr) return stats::Reason::kNoUpstream;
  // The admin exchange failed, or the admin server answered with an error
  // of its own.
  return stats::Reason::kAdminFailed;
}

namespace {

asio::awaitable<ProxyIpResult> SelectUpstream(UpstreamEnv env, std::string u,
                                              int64_t duration,
                                              std::string failed) {
  const bool take_turn = failed.empty();
  static const Error kNoAccount =
      Error::New("the account cannot hand out addresses yet");
  Allocation got;
  std::optional<Allocation> at_once;
  if (env.account != nullptr && take_turn) {
    at_once = env.account->TryGetProxyIp(u, duration);
  }
  if (at_once) {
    got = std::move(*at_once);
  } else if (env.account == nullptr || env.pool == nullptr) {
    got.err = kNoAccount;
  } else {
    // Named before the co_await: g++ 12 destroys a lambda or braced
    // temporary handed by value to a coroutine inside a co_await twice.
    auto allocate = [account = env.account, u, duration, failed] {
      return failed.empty() ? account->GetProxyIp(u, duration)
                            : account->GetRetryProxyIp(u, duration, failed);
    };
    got = co_await algo::RunOnAccountPool(*env.pool, std::move(allocate));
  }
  // A retry that finds no other address leaves the request's first
  // failure to speak for it: nothing more to count or log.
  if (!take_turn && (got.err || (!got.ip && got.prior.empty()))) {
    co_return ProxyIpResult{"", std::nullopt, Error{}, Refusal{}};
  }
  if (got.err) {
    const stats::Reason reason = AllocationRefusal(got.err);
    stats::CountFailure(reason);
    log::Errorln("usr get proxy ip failed: ", got.err);
    co_return ProxyIpResult{"", std::nullopt, got.err,
                            Refusal{reason, got.retry_after}};
  }

  tarvexRestrictor& restrictor = *env.restrictor;
  if (got.rate != restrictor.getLimitCount()) {
    restrictor.changeRestrictor(got.rate);
  }
  Error err;
  if (take_turn) err = co_await restrictor.canPass();
  if (err) {
    if (err == CancelledErr) {
      co_return ProxyIpResult{"", std::nullopt, err, Refusal{}};
    }
    stats::CountFailure(stats::Reason::kRateLimited);
    log::Errorln("请求频率超出套餐范围，当前套餐是", restrictor.getLimitCount(),
                 "次/秒");
    co_return ProxyIpResult{
        "", std::nullopt, algo::ReqLimitErr,
        Refusal{stats::Reason::kRateLimited, restrictor.retryAfter()}};
  }

  if (got.ip) {
    // The chosen address is checked too, after the candidates, even when
    // there are none; the request does not wait for it.
    algo::AuthIPS check = std::move(got.prior);
    check.push_back(*got.ip);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, checkIPs(std::move(check), env.health),
                   [](std::exception_ptr e, auto&&...) {
                     LogUnexpected(e, "health check failed: ");
                   });
    stats::CountHandedOut(duration);
    co_return ProxyIpResult{AddressText(*got.ip), InfoOf(*got.ip, got.width),
                            Error{}, Refusal{}};
  }

  if (!got.prior.empty()) {
    // The check runs as a task of its own: a request that gives up leaves it
    // to end and report as usual, and its verdicts serve other requests.
    using Lists = std::pair<algo::AuthIPS, algo::AuthIPS>;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto check = [ex, ips = std::move(got.prior),
                  health = env.health](auto complete) mutable {
      asio::co_spawn(ex, checkIPs(std::move(ips), std::move(health)),
                     [complete](std::exception_ptr e, Lists lists) {
                       complete(e, std::move(lists));
                     });
    };
    auto [off_ip, on_ip] =
        co_await utils::AwaitDetached<Lists>(std::move(check));
    if (!on_ip.empty()) {
      stats::CountHandedOut(duration);
      co_return ProxyIpResult{AddressText(on_ip.front()),
                              InfoOf(on_ip.front(), got.width), Error{},
                              Refusal{}};
    }
  }

  stats::CountFailure(stats::Reason::kNoUpstream);
  log::Errorln(kNoUpstreamText);
  co_return ProxyIpResult{"", std::nullopt,
                          Error::New(std::string(kNoUpstreamText)),
                          Refusal{stats::Reason::kNoUpstream, got.retry_after}};
}

}  // namespace

asio::awaitable<ProxyIpResult> GetProxyIp(UpstreamEnv env, std::string u,
                                          int64_t duration,
                                          std::string failed) {
  // A request whose caller gives up ends at once; what it waited for (an
  // allocation on the pool, a check) goes on without it.
  try {
    co_return co_await SelectUpstream(std::move(env), std::move(u), duration,
                                      std::move(failed));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return ProxyIpResult{"", std::nullopt, CancelledErr, Refusal{}};
}

namespace {

asio::awaitable<UpstreamEnv> ProgramUpstreamEnv() {
  UpstreamEnv env;
  env.account = CurrentAccount();
  env.restrictor = &Restrictor;
  env.pool = &ControllerAccountPool();
  env.health = co_await ProgramHealthEnv();
  co_return env;
}

}  // namespace

asio::awaitable<ProxyIpResult> GetProxyIp(std::string u, int64_t duration) {
  UpstreamEnv env = co_await ProgramUpstreamEnv();
  co_return co_await GetProxyIp(std::move(env), std::move(u), duration);
}

asio::awaitable<ProxyIpResult> GetRetryProxyIp(std::string u, int64_t duration,
                                               std::string failed) {
  UpstreamEnv env = co_await ProgramUpstreamEnv();
  co_return co_await GetProxyIp(std::move(env), std::move(u), duration,
                                std::move(failed));
}

}  // namespace tarvex::controller
