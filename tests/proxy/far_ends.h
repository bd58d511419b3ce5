// The far ends of the proxy engine tests: a site that echoes what a tunnel
// carries, and a peer that takes connections and stalls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "proxy/engine_fixture.h"

namespace tarvex::proxy {
// Each test binary has its own copy; not every test uses every helper.
namespace {

// A far end for tunnels: answers each chunk with "echo:" and the chunk,
// closes after "bye", and counts the connections that came from the node.
inline asio::awaitable<void> EchoServer(
    tcp::acceptor a, std::shared_ptr<std::atomic<int>> from_node) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    if (s.remote_endpoint(ignored).address().to_string() == "127.0.0.2") {
      ++*from_node;
    }
    char buf[256];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
      const std::string got(buf, n);
      const std::string out = "echo:" + got;
      co_await asio::async_write(s, asio::buffer(out), kTuple);
      if (got.find("bye") != std::string::npos) break;
    }
    s.close(ignored);
  }
}

// A peer that takes connections and never answers, or answers only
// `opening` and then stalls; it counts the connections still open from
// the other side.
class SilentPeer {
 public:
  SilentPeer(Loop& loop, std::string opening = {})
      : state_(std::make_shared<State>(Bind(loop.ioc(), "127.0.0.1"),
                                       std::move(opening))) {
    addr_ = Text(state_->acceptor.local_endpoint());
    asio::co_spawn(loop.ioc(), Accept(state_), asio::detached);
  }

  const std::string& addr() const { return addr_; }
  int accepted() const { return state_->accepted; }
  int open() const { return state_->open; }

 private:
  struct State {
    State(tcp::acceptor a, std::string o)
        : acceptor(std::move(a)), opening(std::move(o)) {}
    tcp::acceptor acceptor;
    std::string opening;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
  };

  static asio::awaitable<void> Accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, s] = co_await state->acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++state->open;
      ++state->accepted;
      asio::co_spawn(state->acceptor.get_executor(), Hold(state, std::move(s)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> Hold(std::shared_ptr<State> state,
                                    tcp::socket s) {
    bool answered = state->opening.empty();
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      if (!answered) {
        answered = true;
        co_await asio::async_write(s, asio::buffer(state->opening), kTuple);
      }
    }
    --state->open;
  }

  std::shared_ptr<State> state_;
  std::string addr_;
};

// An EchoServer on 127.0.0.1 for as long as the loop runs.
class EchoTarget {
 public:
  explicit EchoTarget(Loop& loop) {
    tcp::acceptor acceptor = Bind(loop.ioc(), "127.0.0.1");
    addr_ = Text(acceptor.local_endpoint());
    asio::co_spawn(loop.ioc(), EchoServer(std::move(acceptor), from_node_),
                   asio::detached);
  }

  const std::string& addr() const { return addr_; }
  // The connections that came from the node.
  int from_node() const { return from_node_->load(); }

 private:
  std::string addr_;
  std::shared_ptr<std::atomic<int>> from_node_ =
      std::make_shared<std::atomic<int>>(0);
};

}  // namespace
}  // namespace tarvex::proxy
