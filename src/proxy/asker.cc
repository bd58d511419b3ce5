// Watching whoever asked: reading its connection until it goes away, and
// asking the host whether it has hung up without reading at all.

#include "proxy/asker.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "utils/hung_up.h"

namespace tarvex::proxy {

asio::awaitable<bool> PeerGone(tcp::socket& s, beast::flat_buffer& hold,
                               size_t hold_limit, bool* seen) {
  while (hold.size() < hold_limit) {
    auto [ec, n] = co_await s.async_read_some(
        hold.prepare(std::min<size_t>(4096, hold_limit - hold.size())), kTuple);
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec) {
      if (seen != nullptr) *seen = true;
      co_return true;
    }
    hold.commit(n);
  }
  // Enough held: the peer is still there, and stays so until the work ends.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(kTuple);
  co_return false;
}

asio::awaitable<void> WaitForHangUp(tcp::socket& s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kHangUpCheck);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || utils::PeerHungUp(s)) co_return;
  }
}

}  // namespace tarvex::proxy
