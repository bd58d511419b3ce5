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

namespace pool_internal {

// The socket stays in non-blocking mode afterwards: only asynchronous
// operations use it, and switching back and forth would cost two system
// calls per reuse.
bool StillOpen(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  s.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

const void* LaneOf(const asio::ip::tcp::socket::executor_type& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace pool_internal

asio::any_io_executor Unstranded(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

}  // namespace tarvex::utils
