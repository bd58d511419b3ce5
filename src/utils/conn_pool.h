// Idle keep-alive connections kept for reuse, keyed by the peer's address
// text ("host:port") and the io_context the connection belongs to.
//
// The relays keep their connections to the nodes here, and the health
// checks theirs. A connection in the pool has no operation pending and
// belongs to no connection's strand, so it may be taken from any thread; it
// is handed only to a taker on its own io_context, whose reactor waits for
// it.
// Each is handed out only while it is still open, has not idled too long and
// the peer has sent nothing unasked, in non-blocking mode: use it with
// asynchronous operations only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::utils {

class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;
  struct Options {
    size_t max_idle_per_peer = 32;
    // Over all peers together.
    size_t max_idle_total = std::numeric_limits<size_t>::max();
    Clock::duration idle_limit = std::chrono::seconds(15);
    std::function<Clock::time_point()> now = Clock::now;
  };

  ConnPool() : ConnPool(Options{}) {}
  explicit ConnPool(Options options) : options_(std::move(options)) {}
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // Hands out the most recently used connection to `peer` on the
  // io_context of `where` that is still open and has not idled too long;
  // none when there is no such one.
  std::optional<Socket> Take(std::string_view peer,
                             const Socket::executor_type& where);
  // Keeps `socket` for the next exchange with `peer`; closes it instead
  // when the peer on its io_context, or the pool as a whole, has its fill of
  // idle connections.
  void Give(std::string_view peer, Socket socket);
  // Closes the connections that have idled too long and returns when the
  // next one will have (at the latest one idle limit from now).
  Clock::time_point Sweep();
  // Over all io_contexts.
  size_t IdleCount(std::string_view peer) const;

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
    Socket socket;
    Clock::time_point since;
  };

  bool Expired(const IdleConn& c, Clock::time_point now) const {
    return now - c.since >= options_.idle_limit;
  }

  const Options options_;
  mutable std::mutex mu_;
  // Per peer and io_context, oldest first: reuse takes from the back,
  // expiry from the front.
  std::map<Key, std::deque<IdleConn>, KeyLess> idle_;
  size_t total_ = 0;
};

// The executor under the strand that `ex` may be. A connection that goes
// into the pool must not stay tied to the strand of the request that made
// it: make it on this executor.
boost::asio::any_io_executor Unstranded(const boost::asio::any_io_executor& ex);

// Sweeps `pool` whenever a connection in it reaches the idle limit, for
// ever.
boost::asio::awaitable<void> SweepPool(ConnPool& pool);

}  // namespace tarvex::utils
