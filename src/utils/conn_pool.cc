#include "utils/conn_pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tarvex::utils {

namespace asio = boost::asio;

namespace {

// An idle connection is good when the peer has neither closed it nor sent
// anything unasked. The socket stays in non-blocking mode afterwards: only
// asynchronous operations use it, and switching back and forth would cost
// two system calls per reuse.
bool StillOpen(ConnPool::Socket& s) {
  boost::system::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  s.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

const void* LaneOf(const ConnPool::Socket::executor_type& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

std::optional<ConnPool::Socket> ConnPool::Take(
    std::string_view peer, const Socket::executor_type& where) {
  const KeyView key{LaneOf(where), peer};
  for (;;) {
    std::optional<Socket> s;
    {
      std::lock_guard lock(mu_);
      const auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return std::nullopt;
      if (Expired(it->second.back(), options_.now())) {
        // The newest is too old, so all of them are.
        total_ -= it->second.size();
        it->second.clear();
        return std::nullopt;
      }
      s.emplace(std::move(it->second.back().socket));
      it->second.pop_back();
      --total_;
    }
    if (StillOpen(*s)) return s;
    boost::system::error_code ignored;
    s->close(ignored);
  }
}

void ConnPool::Give(std::string_view peer, Socket socket) {
  std::lock_guard lock(mu_);
  if (total_ >= options_.max_idle_total) return;  // closes it
  const void* lane = LaneOf(socket.get_executor());
  auto it = idle_.find(KeyView{lane, peer});
  if (it == idle_.end()) {
    it = idle_.emplace(Key{lane, std::string(peer)}, std::deque<IdleConn>{})
             .first;
  }
  if (it->second.size() >= options_.max_idle_per_peer) return;
  it->second.push_back(IdleConn{std::move(socket), options_.now()});
  ++total_;
}

ConnPool::Clock::time_point ConnPool::Sweep() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = options_.now();
  Clock::time_point next = now + options_.idle_limit;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& conns = it->second;
    while (!conns.empty() && Expired(conns.front(), now)) {
      conns.pop_front();
      --total_;
    }
    if (conns.empty()) {
      // Peers come and go (every target of a crawl may name one).
      it = idle_.erase(it);
      continue;
    }
    next = std::min(next, conns.front().since + options_.idle_limit);
    ++it;
  }
  return next;
}

size_t ConnPool::IdleCount(std::string_view peer) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, conns] : idle_) {
    if (key.peer == peer) n += conns.size();
  }
  return n;
}

asio::any_io_executor Unstranded(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

asio::awaitable<void> SweepPool(ConnPool& pool) {
  // A connection given back while this sleeps expires after the wake-up, so
  // waking at the oldest expiry (or one idle limit on) is never late.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(pool.Sweep());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace tarvex::utils
