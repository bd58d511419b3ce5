// Upstream selection for each request and the health checks of upstream
// nodes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "controller/internal.h"
#include "log/log.h"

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

// Connects `stream` to host:port, name resolution included, before
// `deadline`.
asio::awaitable<boost::system::error_code> Connect(
    beast::tcp_stream& stream, const std::string& host, const std::string& port,
    asio::steady_timer::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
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
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto result =
        co_await (resolver.async_resolve(host, port,
                                         asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return asio::error::timed_out;
    auto [rec, found] = std::get<0>(std::move(result));
    if (rec) co_return rec;
    endpoints = std::move(found);
  }
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  co_return cec;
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

// The report of the program: `UsableIp` of the installed account, on the
// account pool, since it holds the account lock across an admin exchange.
void ReportToAccount(algo::AuthIPS off_ip, algo::AuthIPS on_ip) {
  std::shared_ptr<Account> account = CurrentAccount();
  if (!account) return;
  asio::post(ControllerAccountPool().get_executor(),
             [account, off_ip = std::move(off_ip), on_ip = std::move(on_ip)] {
               account->UsableIp(off_ip, on_ip);  // its error is not read
             });
}

HealthEnv ProgramHealthEnv() {
  static auto* shared =
      new std::shared_ptr<SharedChecks>(std::make_shared<SharedChecks>());
  return HealthEnv{hc, ReportToAccount, *shared};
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

std::string HealthUrl(const std::string& ip) {
  return "http://" + ip + std::string(kHealthPath);
}

std::string AddressText(const algo::AuthIP& ip) {
  return ip.Ip + ":" + ip.Port;
}

asio::awaitable<bool> CheckIP(std::string ip, HealthClient limits) {
  const std::string url = HealthUrl(ip);
  auto [host, port] = SplitHostPort(ip);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec =
      co_await Connect(stream, host, port,
                       asio::steady_timer::clock_type::now() + limits.connect);
  if (!ec) {
    http::request<http::empty_body> req{http::verb::get, kHealthPath, 11};
    req.set(http::field::host, ip);
    stream.expires_after(limits.answer);
    auto [wec, written] = co_await http::async_write(
        stream, req, asio::as_tuple(asio::use_awaitable));
    ec = wec;
    if (!ec) {
      // Only the head is read: the answer's status does not matter and the
      // body is never looked at.
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      auto [rec, read] = co_await http::async_read_header(
          stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      ec = rec;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  if (ec) {
    log::Errorln("get Health error: ", "Get \"" + url + "\": " + ec.message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> CheckIP(std::string ip) {
  co_return co_await CheckIP(std::move(ip), hc);
}

struct SharedChecks::InFlight {
  bool done = false;
  bool verdict = false;
  // Each resumes one waiting caller on its own executor.
  std::vector<std::function<void(bool)>> waiters;
};

asio::awaitable<bool> SharedChecks::Check(std::string ip, HealthClient limits) {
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
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(bool)>(
        [this, check](auto handler) {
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
        },
        asio::use_awaitable);
  }
  bool verdict = false;
  std::exception_ptr failure;
  try {
    verdict = co_await CheckIP(ip, limits);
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
    const bool usable =
        env.shared ? co_await env.shared->Check(AddressText(ip), env.limits)
                   : co_await CheckIP(AddressText(ip), env.limits);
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
  HealthEnv env = ProgramHealthEnv();
  co_return co_await checkIPs(std::move(ips), std::move(env));
}

asio::awaitable<ProxyIpResult> GetProxyIp(UpstreamEnv env, std::string u,
                                          int64_t duration) {
  static const Error kNoAccount =
      Error::New("the account cannot hand out addresses yet");
  Allocation got;
  if (env.account == nullptr || env.pool == nullptr) {
    got.err = kNoAccount;
  } else {
    // Named before the co_await: g++ 12 destroys a lambda or braced
    // temporary handed by value to a coroutine inside a co_await twice.
    auto allocate = [account = env.account, u, duration] {
      return account->GetProxyIp(u, duration);
    };
    got = co_await algo::RunOnAccountPool(*env.pool, std::move(allocate));
  }
  if (got.err) {
    log::Errorln("usr get proxy ip failed: ", got.err);
    co_return ProxyIpResult{"", std::nullopt, got.err};
  }

  tarvexRestrictor& restrictor = *env.restrictor;
  if (got.rate != restrictor.getLimitCount()) {
    restrictor.changeRestrictor(got.rate);
  }
  if (Error err = co_await restrictor.canPass()) {
    log::Errorln("请求频率超出套餐范围，当前套餐是", restrictor.getLimitCount(),
                 "次/秒");
    co_return ProxyIpResult{"", std::nullopt, algo::ReqLimitErr};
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
    co_return ProxyIpResult{AddressText(*got.ip), InfoOf(*got.ip, got.width),
                            Error{}};
  }

  if (!got.prior.empty()) {
    auto [off_ip, on_ip] = co_await checkIPs(std::move(got.prior), env.health);
    if (!on_ip.empty()) {
      co_return ProxyIpResult{AddressText(on_ip.front()),
                              InfoOf(on_ip.front(), got.width), Error{}};
    }
  }

  log::Errorln(kNoUpstreamText);
  co_return ProxyIpResult{"", std::nullopt,
                          Error::New(std::string(kNoUpstreamText))};
}

asio::awaitable<ProxyIpResult> GetProxyIp(std::string u, int64_t duration) {
  UpstreamEnv env;
  env.account = CurrentAccount();
  env.restrictor = &Restrictor;
  env.pool = &ControllerAccountPool();
  env.health = ProgramHealthEnv();
  co_return co_await GetProxyIp(std::move(env), std::move(u), duration);
}

}  // namespace tarvex::controller
