// The status server: one coroutine per connection on a strand, and a
// once-a-second reading of the counters for the request rates and the
// history of the last 15 minutes.

#include "status/server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"
#include "utils/listen.h"

namespace tarvex::status {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection that sends nothing for this long is closed.
constexpr std::chrono::seconds kIdleLimit{30};
constexpr std::chrono::seconds kReadingPeriod{1};

// The page may run only its own inline script and style, and fetch only
// from where it came from.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Now(const StatusEnv& env) { return env.now ? env.now() : SystemNow(); }

// Whether a Host header names this machine's loopback: 127.0.0.1,
// localhost or [::1], with or without a port. A request without Host
// (HTTP/1.0) comes from a client that is not a browser.
bool LoopbackHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (host.size() > name.size()) {
    const std::string_view port = host.substr(name.size());
    if (port.front() != ':' ||
        port.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      return false;
    }
  }
  return name == "127.0.0.1" || beast::iequals(name, "localhost") ||
         name == "[::1]";
}

struct Answer {
  http::status status = http::status::ok;
  std::string_view type = "text/plain; charset=utf-8";
  std::string body;
  bool page = false;
};

// What the once-a-second readings keep, shared on the server's strand.
struct Readings {
  RateWindow window;
  stats::History history;
};

Answer Route(std::string_view target, const StatusEnv& env,
             const Readings& readings) {
  const std::string_view path = target.substr(0, target.find('?'));
  Answer a;
  if (path == "/" || path == "/index.html") {
    a.type = "text/html; charset=utf-8";
    a.body = StatusPage();
    a.page = true;
  } else if (path == "/status.json") {
    const stats::Snapshot s = env.registry->Read();
    const Rates rates =
        readings.window.At(RateWindow::Clock::now(), s.handed_out);
    a.type = "application/json";
    a.body =
        StatusJson(s, env.info, rates, readings.history.Seconds(), Now(env));
  } else if (path == "/metrics") {
    a.type = kMetricsContentType;
    a.body = MetricsText(env.registry->Read(), env.info, Now(env));
  } else if (path == "/proxy.pac") {
    a.type = kPacContentType;
    a.body = PacFile(env.info.proxy_port);
  } else {
    a.status = http::status::not_found;
    a.body = "no such page; try / , /status.json, /metrics or /proxy.pac\n";
  }
  return a;
}

using Request = http::request<http::string_body>;

http::response<http::string_body> Reply(const Request& req, const Answer& a) {
  http::response<http::string_body> res{a.status, req.version()};
  res.set(http::field::server, "tarvex");
  res.set(http::field::content_type, a.type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (a.page) res.set("Content-Security-Policy", kPagePolicy);
  if (a.status == http::status::method_not_allowed) {
    res.set(http::field::allow, "GET, HEAD");
  }
  res.keep_alive(req.keep_alive());
  res.content_length(a.body.size());
  // A HEAD answer has the length of the body it leaves out.
  if (req.method() != http::verb::head) res.body() = a.body;
  return res;
}

Answer Handle(const Request& req, const StatusEnv& env,
              const Readings& readings) {
  if (!LoopbackHost(req[http::field::host])) {
    Answer a;
    a.status = http::status::forbidden;
    a.body = "the status page answers only to 127.0.0.1 and localhost\n";
    return a;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Answer a;
    a.status = http::status::method_not_allowed;
    a.body = "only GET and HEAD\n";
    return a;
  }
  return Route(req.target(), env, readings);
}

asio::awaitable<void> Session(tcp::socket socket,
                              std::shared_ptr<const StatusEnv> env,
                              std::shared_ptr<const Readings> readings) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    stream.expires_after(kIdleLimit);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec) break;  // closed, idle too long, or not HTTP: nothing to say
    const Request& req = parser.get();
    auto res = Reply(req, Handle(req, *env, *readings));
    auto [wec, written] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Reads the counters once a second for the request rates and the history,
// until the server stops. The readings keep to whole seconds from the
// first, however long each takes, and each counts as the second nearest to
// it, so that a reading a little late or early is still its own second.
asio::awaitable<void> KeepReadings(std::shared_ptr<const StatusEnv> env,
                                   std::shared_ptr<Readings> readings,
                                   std::shared_ptr<std::atomic<bool>> serving) {
  using std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const steady_clock::time_point start = steady_clock::now();
  steady_clock::time_point next = start;
  while (serving->load()) {
    const steady_clock::time_point at = steady_clock::now();
    const stats::Snapshot s = env->registry->Read();
    readings->window.Add(at, s.handed_out);
    const auto second = std::chrono::round<std::chrono::seconds>(at - start);
    readings->history.Add(second.count(), s);
    next += kReadingPeriod;
    // After a long stall the readings go on from now, not in a burst.
    if (next < at) next = at + kReadingPeriod;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

void LogEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Errorln("status page: ", ex.what());
  }
}

}  // namespace

asio::awaitable<void> ServeStatus(tcp::acceptor acceptor,
                                  std::shared_ptr<const StatusEnv> env) {
  // One strand for the server: the sessions and the readings share the
  // rate window and the history without a lock.
  const auto strand = asio::make_strand(acceptor.get_executor());
  auto readings = std::make_shared<Readings>();
  auto serving = std::make_shared<std::atomic<bool>>(true);
  asio::co_spawn(strand, KeepReadings(env, readings, serving), LogEnd);
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or a peer gone before the accept: wait a little.
      asio::steady_timer pause(acceptor.get_executor());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(strand, Session(std::move(socket), env, readings), LogEnd);
  }
  serving->store(false);
}

std::string StartStatusServer(const config::ClientConfig& cfg) {
  const uint64_t port = config::StatusPort(cfg);
  if (port == 0) return {};
  // Apart from the data path: a page being drawn never holds up a relay.
  static auto* ioc = new asio::io_context(1);
  tcp::acceptor acceptor(*ioc);
  const std::string key = "statusPort " + std::to_string(port) + ": ";
  std::string problem;
  if (port > 65535) {
    problem = key + "not a port (1 to 65535)";
  } else if (const Error err = utils::OpenListener(
                 acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<uint16_t>(port)))) {
    problem = key + "cannot listen on 127.0.0.1:" + std::to_string(port) +
              " (" + err.Message() + ")";
  }
  if (!problem.empty()) {
    problem += "; the status page is off";
    log::Warningln(problem);
    std::cerr << problem << std::endl;
    return {};
  }

  if (cfg.Mode == "Nod" || cfg.Mode == "Own") {
    for (const config::ServerIp& s : cfg.ServerIps) stats::Exit(s.Iadd);
  }
  auto env = std::make_shared<StatusEnv>();
  env->registry = &stats::Global();
  env->info.version = std::string(config::kVersion);
  env->info.mode = cfg.Mode;
  env->info.account = MaskUser(cfg.User);
  env->info.proxy_port = cfg.ProxyPort;
  env->info.started_at = SystemNow();
  asio::co_spawn(*ioc, ServeStatus(std::move(acceptor), std::move(env)),
                 LogEnd);
  static std::once_flag running;
  std::call_once(running, [] { std::thread([] { ioc->run(); }).detach(); });

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  log::Infoln("status page on", url);
  return url;
}

}  // namespace tarvex::status
