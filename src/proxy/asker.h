// The watch on whoever asked for a piece of work. The relays wait on nodes,
// targets and the controller under a watch on the connection the request
// came on: when its peer goes away first, the work behind it is cancelled
// at once rather than carried on for nobody.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "proxy/head.h"
#include "stats/latency.h"

namespace tarvex::proxy {

// Waits until the peer of `s` has gone away: end of stream, a reset or any
// other read failure. What the peer sends meanwhile is kept in `hold`
// (bytes after a request head belong to its body, its tunnel or the next
// request); once `hold` has `hold_limit` bytes it stops reading and waits
// to be cancelled. True when the peer went away, false when cancelled;
// `seen`, when given, is set the moment the peer is seen gone, before
// anything is cancelled for it. Never run it while something else reads `s`.
asio::awaitable<bool> PeerGone(tcp::socket& s, beast::flat_buffer& hold,
                               size_t hold_limit = kHeaderLimit,
                               bool* seen = nullptr);

// Whoever asked for a piece of work: the connection it came on and the
// buffer of that connection's unread bytes. `watched` is set where one
// watch covers the whole of the work at hand (`WhileWantedWhole`): it turns
// true once the asker is seen gone. `answer`, at the local proxy, times the
// asker's wait for its answer: an asker seen gone before it was answered
// leaves its wait uncounted.
struct Asker {
  tcp::socket& socket;
  beast::flat_buffer& hold;
  const bool* watched = nullptr;
  stats::AnswerTimer* answer = nullptr;
};

// Marks the first byte of the asker's answer as going out now.
inline void AnswerGoes(const Asker& asker) {
  if (asker.answer != nullptr) asker.answer->Answered();
}

// Marks the asker as gone; a wait it was not yet answered in is dropped.
inline void AskerGone(const Asker& asker) {
  if (asker.answer != nullptr) asker.answer->Abandoned();
}

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> RunWatched(Asker asker,
                                             asio::awaitable<T> work,
                                             bool* seen) {
  // Whichever ends first, even by an exception, cancels the other.
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_ex, result, gone_ex, gone] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(work), asio::deferred),
          asio::co_spawn(ex,
                         PeerGone(asker.socket, asker.hold, kHeaderLimit, seen),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // An end of stream read here is not reported again: after a read that
  // found it, the reactor waits for the socket's next readiness, which
  // never comes once the peer has closed. So a peer seen gone stays gone,
  // whoever won.
  if (order[0] != 0 || (!gone_ex && gone)) {
    AskerGone(asker);
    co_return std::nullopt;
  }
  if (work_ex) std::rethrow_exception(work_ex);
  co_return std::move(result);
}

}  // namespace detail

// Runs `work` for as long as `asker` still wants its outcome. When the
// asker goes away first, or just as the work ends, `work` is cancelled,
// and everything it waited on with it, and the result is empty. Under a
// watch that covers the whole work already, `work` just runs.
template <class T>
asio::awaitable<std::optional<T>> WhileWanted(Asker asker,
                                              asio::awaitable<T> work) {
  if (asker.watched != nullptr) {
    T result = co_await std::move(work);
    if (*asker.watched) {
      AskerGone(asker);
      co_return std::nullopt;
    }
    co_return result;
  }
  co_return co_await detail::RunWatched(asker, std::move(work), nullptr);
}

// As `WhileWanted` for the work that `start(watched)` makes, where nothing
// within it reads the asker: one watch for all of it, rather than one for
// each of its waits (a watch costs two coroutines and a read). The waits
// within take the asker `start` is given.
template <class Start>
auto WhileWantedWhole(Asker asker, Start start) -> asio::awaitable<
    std::optional<typename std::invoke_result_t<Start, Asker>::value_type>> {
  bool gone = false;
  co_return co_await detail::RunWatched(
      asker, start(Asker{asker.socket, asker.hold, &gone, asker.answer}),
      &gone);
}

// How often an upload held up by its next hop looks for the asker's
// hang-up.
inline constexpr Duration kHangUpCheck = std::chrono::milliseconds(500);

// Ends when the peer of `s` has hung up, as the host tells without reading
// `s`: looked for every `kHangUpCheck` until cancelled.
asio::awaitable<void> WaitForHangUp(tcp::socket& s);

}  // namespace tarvex::proxy
