// Idle keep-alive connections kept for reuse, keyed by a peer text (the
// peer's "host:port", or whatever else tells apart the connections that may
// stand in for each other) and the io_context the connection belongs to.
//
// The relays keep their connections to the nodes here, the health checks
// theirs, and the exit servers theirs to the target sites (with their TLS
// sessions, hence a pool over any connection type whose TCP socket
// `LowestSocket` reaches). A connection in the pool belongs to no
// connection's strand, so it may be taken from any thread; it is handed only
// to a taker on its own io_context, whose reactor waits for it.
// Each is handed out only while it is still open, has not idled too long and
// the peer has sent nothing unasked, in non-blocking mode: use it with
// asynchronous operations only.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::utils {

// The TCP socket under a pooled connection; a connection type of its own
// gives its overload beside it.
inline boost::asio::ip::tcp::socket& LowestSocket(
    boost::asio::ip::tcp::socket& s) {
  return s;
}

namespace pool_internal {
// Whether an idle connection is still good: the peer has neither closed it
// nor sent anything unasked.
bool StillOpen(boost::asio::ip::tcp::socket& s);
const void* LaneOf(const boost::asio::ip::tcp::socket::executor_type& ex);
}  // namespace pool_internal

template <class Conn>
class BasicConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = Conn;
  using Executor = boost::asio::ip::tcp::socket::executor_type;
  struct Options {
    size_t max_idle_per_peer = 32;
    // Over all peers together.
    size_t max_idle_total = std::numeric_limits<size_t>::max();
    Clock::duration idle_limit = std::chrono::seconds(15);
    std::function<Clock::time_point()> now = Clock::now;
    // Closes an idle connection as soon as its peer closes it (or sends
    // anything), instead of at the next take or sweep: one wait on the
    // reactor per idle connection. For peers that end idle connections
    // sooner than the idle limit, whose descriptors would otherwise linger.
    bool watch = false;
    // Hands out a connection of another io_context when the taker's own has
    // none: its completions then cross over to the taker's thread, which
    // still costs less than a new connection (and a TLS handshake).
    bool any_lane = false;
    // Called when expiry or a peer's close has taken the last idle
    // connection: the memory the pool held is free then. Not under the
    // pool's lock.
    std::function<void()> on_empty;
  };

  BasicConnPool() : BasicConnPool(Options{}) {}
  explicit BasicConnPool(Options options)
      : state_(std::make_shared<State>(std::move(options))) {}
  BasicConnPool(const BasicConnPool&) = delete;
  BasicConnPool& operator=(const BasicConnPool&) = delete;

  // Hands out the most recently used connection to `peer` on the
  // io_context of `where` (or on any, with `any_lane`) that is still open
  // and has not idled too long; none when there is no such one.
  std::optional<Conn> Take(std::string_view peer, const Executor& where) {
    State& st = *state_;
    const void* own = pool_internal::LaneOf(where);
    for (;;) {
      std::optional<Conn> c;
      {
        std::lock_guard lock(st.mu);
        const auto now = st.options.now();
        auto it = st.Usable(KeyView{own, peer}, now);
        if (it == st.idle.end() && st.options.any_lane) {
          for (const void* lane : st.lanes) {
            if (lane == own) continue;
            it = st.Usable(KeyView{lane, peer}, now);
            if (it != st.idle.end()) break;
          }
        }
        if (it == st.idle.end()) return std::nullopt;
        c.emplace(std::move(it->second.back().conn));
        it->second.pop_back();
        --st.total;
      }
      auto& s = LowestSocket(*c);
      if (st.options.watch) {
        // Its watch finds it gone from the pool and leaves it alone.
        boost::system::error_code ignored;
        s.cancel(ignored);
      }
      if (pool_internal::StillOpen(s)) return c;
      boost::system::error_code ignored;
      s.close(ignored);
    }
  }

  // Keeps `conn` for the next exchange with `peer`; closes it instead when
  // the peer on its io_context, or the pool as a whole, has its fill of
  // idle connections.
  void Give(std::string_view peer, Conn conn) {
    State& st = *state_;
    std::lock_guard lock(st.mu);
    if (st.total >= st.options.max_idle_total) return;  // closes it
    auto& s = LowestSocket(conn);
    const void* lane = pool_internal::LaneOf(s.get_executor());
    auto it = st.idle.find(KeyView{lane, peer});
    if (it == st.idle.end()) {
      it = st.idle.emplace(Key{lane, std::string(peer)}, std::deque<IdleConn>{})
               .first;
      if (std::find(st.lanes.begin(), st.lanes.end(), lane) == st.lanes.end())
        st.lanes.push_back(lane);
    }
    if (it->second.size() >= st.options.max_idle_per_peer) return;
    const uint64_t id = ++st.last_id;
    if (st.options.watch) {
      s.async_wait(
          boost::asio::socket_base::wait_read,
          [weak = std::weak_ptr<State>(state_), lane, peer = std::string(peer),
           id](const boost::system::error_code&) {
            auto st = weak.lock();
            if (st && st->Drop(lane, peer, id) && st->options.on_empty)
              st->options.on_empty();
          });
    }
    it->second.push_back(IdleConn{std::move(conn), st.options.now(), id});
    ++st.total;
  }

  // Closes the connections that have idled too long and returns when the
  // next one will have (at the latest one idle limit from now).
  Clock::time_point Sweep() {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    const size_t before = st.total;
    const Clock::time_point now = st.options.now();
    Clock::time_point next = now + st.options.idle_limit;
    for (auto it = st.idle.begin(); it != st.idle.end();) {
      auto& conns = it->second;
      while (!conns.empty() && st.Expired(conns.front(), now)) {
        conns.pop_front();
        --st.total;
      }
      if (conns.empty()) {
        // Peers come and go (every target of a crawl may name one).
        it = st.idle.erase(it);
        continue;
      }
      next = std::min(next, conns.front().since + st.options.idle_limit);
      ++it;
    }
    const bool emptied = before > 0 && st.total == 0;
    lock.unlock();
    if (emptied && st.options.on_empty) st.options.on_empty();
    return next;
  }

  // Over all io_contexts.
  size_t IdleCount(std::string_view peer) const {
    std::lock_guard lock(state_->mu);
    size_t n = 0;
    for (const auto& [key, conns] : state_->idle) {
      if (key.peer == peer) n += conns.size();
    }
    return n;
  }
  // Over all peers and io_contexts.
  size_t IdleTotal() const {
    std::lock_guard lock(state_->mu);
    return state_->total;
  }

 private:
  struct Key {
    const void* lane;  // the io_context
    std::string peer;
  };
  struct KeyView {
    const void* lane;
    std::string_view peer;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.lane != b.lane) return std::less<const void*>()(a.lane, b.lane);
      return std::string_view(a.peer) < std::string_view(b.peer);
    }
  };

  struct IdleConn {
    Conn conn;
    Clock::time_point since;
    uint64_t id;
  };

  // Shared with the watches, which may run after the pool has gone.
  struct State {
    explicit State(Options o) : options(std::move(o)) {}

    bool Expired(const IdleConn& c, Clock::time_point now) const {
      return now - c.since >= options.idle_limit;
    }
    // The connections under `key` when one of them may still be handed
    // out; closes them all when the newest has idled too long.
    auto Usable(const KeyView& key, Clock::time_point now) {
      const auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) return idle.end();
      if (Expired(it->second.back(), now)) {
        // The newest is too old, so all of them are.
        total -= it->second.size();
        it->second.clear();
        return idle.end();
      }
      return it;
    }
    // Closes the idle connection `id` when it is still in the pool: its
    // peer has closed it or spoken out of turn. Whether that emptied the
    // pool.
    bool Drop(const void* lane, std::string_view peer, uint64_t id) {
      std::lock_guard lock(mu);
      const auto it = idle.find(KeyView{lane, peer});
      if (it == idle.end()) return false;
      auto& conns = it->second;
      for (auto c = conns.begin(); c != conns.end(); ++c) {
        if (c->id != id) continue;
        conns.erase(c);
        --total;
        return total == 0;
      }
      return false;
    }

    const Options options;
    std::mutex mu;
    // Per peer and io_context, oldest first: reuse takes from the back,
    // expiry from the front.
    std::map<Key, std::deque<IdleConn>, KeyLess> idle;
    size_t total = 0;
    uint64_t last_id = 0;
    // Every io_context a connection has come from: a few, one per thread.
    std::vector<const void*> lanes;
  };

  std::shared_ptr<State> state_;
};

using ConnPool = BasicConnPool<boost::asio::ip::tcp::socket>;

// The executor under the strand that `ex` may be. A connection that goes
// into the pool must not stay tied to the strand of the request that made
// it: make it on this executor.
boost::asio::any_io_executor Unstranded(const boost::asio::any_io_executor& ex);

// Sweeps `pool` whenever a connection in it reaches the idle limit, for
// ever.
template <class Pool>
boost::asio::awaitable<void> SweepPool(Pool& pool) {
  namespace asio = boost::asio;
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
