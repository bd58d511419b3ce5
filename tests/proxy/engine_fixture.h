// In-process fixtures of the proxy engine tests: an io_context with its
// threads, a recording target server, a raw client with guard times, an
// exit server, a fake upstream selection and the entry proxy on loopback.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/asker.h"
#include "proxy/conn.h"
#include "proxy/copy.h"
#include "proxy/entry.h"
#include "proxy/head.h"
#include "proxy/node.h"
#include "proxy/relay.h"
#include "proxy/replies.h"
#include "proxy/log_capture.h"

namespace tarvex::proxy {
// Each test binary has its own copy; not every test uses every helper.
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TakeLogTexts;

constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kUser = "13800138000";
constexpr auto kGuard = std::chrono::seconds(20);

// Polls `done` until it holds or `limit` has passed.
inline bool WaitUntil(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An io_context served by two threads for the servers under test.
class Loop {
 public:
  Loop() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() { Stop(); }

  // Stops the threads; the tasks' frames go with the io_context.
  void Stop() {
    work_.reset();
    ioc_.stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context& ioc() { return ioc_; }

  template <class T>
  T Await(asio::awaitable<T> a) {
    return asio::co_spawn(ioc_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline tcp::acceptor Bind(asio::io_context& ioc, const char* host) {
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address(host), 0));
  return a;
}

inline std::string Text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// What a target server was asked.
struct Seen {
  std::string method;
  std::string target;
  http::fields headers;
  std::string body;
  std::string peer;  // address the connection came from
  int connection = 0;
};

inline std::vector<std::string> Values(const http::fields& f,
                                       std::string_view name) {
  std::vector<std::string> out;
  for (auto [it, end] = f.equal_range(name); it != end; ++it) {
    out.emplace_back(it->value());
  }
  return out;
}

// A server that records every request and answers with what `respond`
// returns (raw bytes; an empty text closes the connection unanswered). Its
// tasks share its state, so they may outlive the object.
class TargetServer {
 public:
  using Respond = std::function<std::string(const Seen&, int index)>;

  TargetServer(Loop& loop, const char* host, Respond respond)
      : state_(std::make_shared<State>(Bind(loop.ioc(), host),
                                       std::move(respond))) {
    addr_ = Text(state_->acceptor.local_endpoint());
    asio::co_spawn(loop.ioc(), Accept(state_), asio::detached);
  }

  const std::string& addr() const { return addr_; }
  std::vector<Seen> seen() {
    std::lock_guard l(state_->mu);
    return state_->seen;
  }
  int connections() {
    std::lock_guard l(state_->mu);
    return state_->connections;
  }

 private:
  struct State {
    State(tcp::acceptor a, Respond r)
        : acceptor(std::move(a)), respond(std::move(r)) {}
    tcp::acceptor acceptor;
    Respond respond;
    std::mutex mu;
    std::vector<Seen> seen;
    int connections = 0;
  };

  static asio::awaitable<void> Accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, s] = co_await state->acceptor.async_accept(kTuple);
      if (ec) co_return;
      int n;
      {
        std::lock_guard l(state->mu);
        n = ++state->connections;
      }
      asio::co_spawn(state->acceptor.get_executor(),
                     Serve(state, std::move(s), n), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<State> state,
                                     tcp::socket s, int connection) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(s, buffer, p, kTuple);
      if (ec) break;
      Seen seen;
      const auto& req = p.get();
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.headers = req.base();
      seen.body = req.body();
      boost::system::error_code ignored;
      seen.peer = s.remote_endpoint(ignored).address().to_string();
      seen.connection = connection;
      int index;
      {
        std::lock_guard l(state->mu);
        index = static_cast<int>(state->seen.size());
        state->seen.push_back(seen);
      }
      const std::string out = state->respond(seen, index);
      if (out.empty()) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
      // An answer that says it closes, closes: one without a length ends
      // there.
      const std::string_view head(out.data(), out.find("\r\n\r\n"));
      if (wec || !req.keep_alive() ||
          head.find("\r\nConnection: close") != std::string_view::npos) {
        break;
      }
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    s.close(ignored);
  }

  std::shared_ptr<State> state_;
  std::string addr_;
};

inline std::string Answer(unsigned status, std::string_view body,
                          std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

inline TargetServer::Respond Always(unsigned status, std::string body) {
  return [status, body](const Seen&, int) { return Answer(status, body); };
}

// A client connection of the test, each step bounded by a guard time so a
// fault shows as a failure rather than a hang.
class Client {
 public:
  // Connects from `from` (any port) when given.
  explicit Client(const std::string& addr, const char* from = nullptr)
      : socket_(ioc_) {
    const size_t colon = addr.rfind(':');
    if (from != nullptr) {
      socket_.open(tcp::v4());
      socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    socket_.connect(tcp::endpoint(
        asio::ip::make_address(addr.substr(0, colon)),
        static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))));
  }

  void Send(std::string_view raw) {
    asio::write(socket_, asio::buffer(raw.data(), raw.size()));
  }

  // Everything until the server closes.
  std::string ReadToEnd() {
    std::string out;
    asio::co_spawn(ioc_, ReadAll(out), asio::detached);
    Run();
    return out;
  }

  // Sends `raw` while reading everything until the server closes: a large
  // request may be answered before all of it has been taken.
  std::string ExchangeToEnd(std::string_view raw) {
    std::string out;
    asio::co_spawn(ioc_, WriteAll(raw), asio::detached);
    asio::co_spawn(ioc_, ReadAll(out), asio::detached);
    Run();
    return out;
  }

  // Exactly `n` bytes, the ones a reading of a response left over first.
  std::string ReadExactly(size_t n) {
    std::string out(static_cast<const char*>(buffer_.data().data()),
                    std::min(n, buffer_.size()));
    buffer_.consume(out.size());
    const size_t had = out.size();
    out.resize(n);
    asio::read(socket_, asio::buffer(out.data() + had, n - had));
    return out;
  }

  // One response (status, fields, body); none when the server closed.
  std::optional<http::response<http::string_body>> ReadResponse(
      bool head_request = false) {
    std::optional<http::response<http::string_body>> out;
    asio::co_spawn(ioc_, ReadOne(out, head_request), asio::detached);
    Run();
    return out;
  }

  tcp::socket& socket() { return socket_; }

 private:
  void Run() {
    ioc_.restart();
    ioc_.run_for(kGuard);
    EXPECT_TRUE(ioc_.stopped()) << "no answer within the guard time";
    if (!ioc_.stopped()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      ioc_.run();
    }
  }

  asio::awaitable<void> WriteAll(std::string_view raw) {
    co_await asio::async_write(socket_, asio::buffer(raw.data(), raw.size()),
                               kTuple);
  }

  asio::awaitable<void> ReadAll(std::string& out) {
    char buf[8192];
    if (buffer_.size() > 0) {
      out.append(static_cast<const char*>(buffer_.data().data()),
                 buffer_.size());
      buffer_.clear();
    }
    for (;;) {
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buf), kTuple);
      out.append(buf, n);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> ReadOne(
      std::optional<http::response<http::string_body>>& out,
      bool head_request) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    auto [ec, n] = co_await http::async_read(socket_, buffer_, p, kTuple);
    if (!ec) out = p.release();
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The status line and the body of a whole raw reply.
struct Raw {
  std::string status_line;
  std::string head;
  std::string body;
};

inline Raw Split(const std::string& raw) {
  Raw r;
  const size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.status_line = raw.substr(0, raw.find("\r\n"));
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

// The value of the field `name` in the head of a raw reply; "(none)" when
// it has none.
inline std::string Field(const Raw& r, std::string_view name) {
  const std::string head = r.head + "\r\n";
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "(none)";
  const size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

inline std::string Roundtrip(const std::string& addr, std::string_view raw,
                             const char* from = nullptr) {
  Client c(addr, from);
  c.Send(raw);
  return c.ReadToEnd();
}

// Delay samples and flushes of the exit servers.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> samples;
  int flushes = 0;

  bool WaitForSamples(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kGuard, [&] { return samples.size() >= n; });
  }
  // A flush follows its request's sample, after the answer went out.
  bool WaitForFlushes(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kGuard, [&] { return flushes >= n; });
  }
  int Flushes() {
    std::lock_guard l(mu);
    return flushes;
  }
  void Flushed() {
    std::lock_guard l(mu);
    ++flushes;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard l(mu);
    return samples.size();
  }
};

inline asio::awaitable<void> RecordSample(Sink* sink, int64_t ti) {
  std::lock_guard l(sink->mu);
  sink->samples.push_back(ti);
  sink->cv.notify_all();
  co_return;
}

// The seconds clock of the codecs; tests move it to make tokens stale.
std::atomic<int64_t> now_seconds{1700000000};

inline std::shared_ptr<const SecurityCodec> Codec(std::string_view key = kKey) {
  return std::make_shared<const SecurityCodec>(
      std::string(key), std::string(kUser), [] { return now_seconds.load(); });
}

// An exit server on a 127.0.0.2 address (or the given server address),
// keeping its target connections in `targets` when given.
class Node {
 public:
  Node(Loop& loop, Sink& sink, const char* host = "127.0.0.2",
       std::string lip = {}, std::string_view key = kKey,
       TargetPool* targets = nullptr) {
    tcp::acceptor acceptor = Bind(loop.ioc(), host);
    addr_ = Text(acceptor.local_endpoint());
    auto env = std::make_shared<NodeEnv>();
    env->lip = lip.empty() ? addr_ : lip;
    env->codec = Codec(key);
    env->input_metrics = [&sink](int64_t ti) {
      return RecordSample(&sink, ti);
    };
    env->flush = [&sink] { sink.Flushed(); };
    env->head_timeout = head_timeout;
    env->targets = targets;
    // The tests' sites are on loopback.
    env->rules.allow_private = true;
    if (rules) rules(env->rules);
    loop.Await(MakeLocalAddress(*env));
    env_ = env;
    asio::co_spawn(loop.ioc(), ServeNode(std::move(acceptor), env),
                   asio::detached);
  }

  const std::string& addr() const { return addr_; }
  const NodeEnv& env() const { return *env_; }

  static inline Duration head_timeout = kRequestHeadTimeout;
  // Changes the target rules of the nodes made next.
  static inline std::function<void(TargetRules&)> rules;

 private:
  std::string addr_;
  std::shared_ptr<NodeEnv> env_;
};

// What the entry proxy's upstream selection hands out, call by call.
class FakeUpstream {
 public:
  void Push(controller::ProxyIpResult r) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(r));
  }
  void PushNode(const std::string& addr, int64_t flow = 0, uint8_t type = 0) {
    controller::ProxyInfo info;
    info.Ops.FlowLimit = flow;
    info.Ops.ProxyType = type;
    Push({addr, info, Error{}, {}});
  }
  std::vector<std::pair<std::string, int64_t>> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The io_context each call was made on.
  std::vector<const void*> lanes() {
    std::lock_guard l(mu_);
    return lanes_;
  }
  GetProxyIpFn Fn() {
    return [this](const std::string& url, int64_t d) {
      return Answer(url, d, false);
    };
  }
  // The selection of a retry: the next answer as well, counted apart, for
  // it takes no turn of the rate.
  RetryProxyIpFn RetryFn() {
    return [this](const std::string& url, int64_t d, const std::string&) {
      return Answer(url, d, true);
    };
  }
  std::vector<std::pair<std::string, int64_t>> retry_calls() {
    std::lock_guard l(mu_);
    return retry_calls_;
  }

 private:

  asio::awaitable<controller::ProxyIpResult> Answer(std::string url,
                                                    int64_t duration,
                                                    bool retry) {
    const auto ex = co_await asio::this_coro::executor;
    std::lock_guard l(mu_);
    (retry ? retry_calls_ : calls_).emplace_back(url, duration);
    lanes_.push_back(&asio::query(ex, asio::execution::context));
    if (answers_.empty()) co_return controller::ProxyIpResult{};
    controller::ProxyIpResult r = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    co_return r;
  }

  std::mutex mu_;
  std::deque<controller::ProxyIpResult> answers_;
  std::vector<std::pair<std::string, int64_t>> calls_;
  std::vector<std::pair<std::string, int64_t>> retry_calls_;
  std::vector<const void*> lanes_;
};

class Entry {
 public:
  Entry(Loop& loop, FakeUpstream& upstream, NodePool* pool = nullptr,
        Lanes lanes = {}) {
    tcp::acceptor acceptor = Bind(loop.ioc(), "127.0.0.1");
    addr_ = Text(acceptor.local_endpoint());
    auto env = std::make_shared<EntryEnv>();
    env->get_proxy_ip = upstream.Fn();
    env->get_retry_ip = upstream.RetryFn();
    env->answer_waits = &answer_waits;
    env->node_answer = node_answer;
    env->default_duration = [] { return std::string("300"); };
    env->codec = Codec();
    env->pool = pool;
    env->retry_wait = std::chrono::milliseconds(1);
    env->head_timeout = head_timeout;
    env->keep_app_connections = keep_app_connections;
    asio::co_spawn(loop.ioc(),
                   ServeEntry(std::move(acceptor), env, std::move(lanes)),
                   asio::detached);
  }
  const std::string& addr() const { return addr_; }

  static inline Duration head_timeout = kRequestHeadTimeout;
  static inline Duration node_answer = Duration::zero();
  // Most tests read an answer to the connection's end: one request per
  // connection unless a test of kept connections says otherwise.
  static inline bool keep_app_connections = false;
  // Where the entry's requests wait on their nodes: a test ends the waits
  // on a node as a failed health check would.
  static inline controller::AnswerWaits answer_waits;

 private:
  std::string addr_;
};

// A port on 127.0.0.1 where nothing listens.
inline std::string ClosedAddr(Loop& loop) {
  tcp::acceptor a = Bind(loop.ioc(), "127.0.0.1");
  return Text(a.local_endpoint());
}

inline std::string Token() { return Codec()->securityEncode(); }

// The host's words for a refused connection.
inline std::string Refused() {
  return boost::system::error_code(asio::error::connection_refused).message();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Node::head_timeout = kRequestHeadTimeout;
    Node::rules = nullptr;
    Entry::head_timeout = kRequestHeadTimeout;
    Entry::node_answer = Duration::zero();
    TakeLogTexts();
  }
  void TearDown() override {
    // No task runs once the threads are stopped; pooled connections go
    // before their io_context does.
    loop.Stop();
    pool_holder.reset();
  }

  Sink sink;
  FakeUpstream upstream;
  std::unique_ptr<NodePool> pool_holder = std::make_unique<NodePool>();
  NodePool& pool = *pool_holder;
  Loop loop;  // last: its tasks' frames go first
};

}  // namespace
}  // namespace tarvex::proxy
