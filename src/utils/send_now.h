// Sending on a connected socket without waiting, on this host.
//
// An asynchronous write that the socket takes at once still completes
// through the io_context: its handler is queued, and the queue's turn polls
// the reactor once more. Most writes of a relay are small and go out at
// once, so the relays first offer the bytes here and wait only for what the
// socket did not take. Where the host has no such call, nothing is sent and
// the caller writes everything asynchronously, as before.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#endif

namespace tarvex::utils {

// Sends what `s` takes of `buffers` now: the byte count, with `ec` set to
// `would_block` when it took nothing now, or to the failure.
template <class ConstBufferSequence>
size_t SendNow(boost::asio::ip::tcp::socket& s,
               const ConstBufferSequence& buffers,
               boost::system::error_code& ec) {
#ifdef _WIN32
  (void)s;
  (void)buffers;
  ec = boost::asio::error::would_block;
  return 0;
#else
  constexpr size_t kMaxPieces = 16;
  iovec pieces[kMaxPieces];
  size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces;
       ++it) {
    const boost::asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    pieces[count].iov_base = const_cast<void*>(b.data());
    pieces[count].iov_len = b.size();
    ++count;
  }
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = count;
  const ssize_t sent =
      ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    ec = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
             ? boost::system::error_code(boost::asio::error::would_block)
             : boost::system::error_code(
                   errno, boost::asio::error::get_system_category());
    return 0;
  }
  ec = {};
  return static_cast<size_t>(sent);
#endif
}

// Writes `buffers` whole: what the socket takes at once goes out without a
// trip through the io_context, the rest asynchronously. Returns the error
// and the bytes written, as `async_write` does.
template <class Stream, class ConstBufferSequence>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteNow(
    Stream& s, const ConstBufferSequence& buffers) {
  using Result = std::tuple<boost::system::error_code, size_t>;
  size_t sent = 0;
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket> ||
                requires(Stream & st) {
                  {
                    st.socket()
                    } -> std::same_as<boost::asio::ip::tcp::socket&>;
                }) {
    boost::asio::ip::tcp::socket* socket = nullptr;
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      socket = &s;
    } else {
      socket = &s.socket();
    }
    boost::system::error_code ec;
    sent = utils::SendNow(*socket, buffers, ec);
    if (ec && ec != boost::asio::error::would_block) {
      Result failed{ec, sent};
      co_return failed;
    }
    if (sent == boost::asio::buffer_size(buffers)) {
      Result done{ec, sent};
      co_return done;
    }
  }
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(sent);
  auto [ec, n] = co_await boost::asio::async_write(
      s, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  Result result{ec, sent + n};
  co_return result;
}

}  // namespace tarvex::utils
