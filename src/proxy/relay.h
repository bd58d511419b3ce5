// Relaying one message body to the next hop: in one write with its head
// when it came in whole, otherwise streamed through the 32 KiB blocks of
// copy.h, framed afresh on the way (body.h). An upload from whoever asked
// is called off when it hangs up, even while the next hop takes nothing.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/asker.h"
#include "proxy/body.h"
#include "proxy/copy.h"
#include "proxy/head.h"
#include "utils/conn_pool.h"

namespace tarvex::proxy {

// Whether the first piece of the body whose head `p` has read through
// `buffer` is at hand, so that a head sent on with it waits for nothing: a
// body of known length whose first bytes came with the head, or no body
// left at all.
template <bool isRequest>
bool BodyAtHand(const http::parser<isRequest, http::buffer_body>& p,
                const beast::flat_buffer& buffer) {
  return p.is_done() || (p.content_length().has_value() && buffer.size() > 0);
}

// Relays a body of `size` bytes that `buffer` holds whole, after `head`,
// in one write; for `RelayBody`.
template <class Out, bool isRequest>
asio::awaitable<CopyResult> RelayBodyAtHand(
    Out& out, beast::flat_buffer& buffer,
    http::parser<isRequest, http::buffer_body>& p, int64_t max_f,
    std::string url, std::string_view head, size_t size) {
  CopyResult r;
  BufferPool::Block block = CopyBufferPool().Acquire();
  auto& body = p.get().body();
  body.data = block.data();
  body.size = size;
  boost::system::error_code ec;
  while (!ec && !p.is_done() && buffer.size() > 0) {
    const size_t used = p.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    if (used == 0) break;
  }
  const size_t got = size - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec || !p.is_done()) {
    internal::SetIoError(r, ec ? ec : http::error::partial_message);
    co_return r;
  }
  const std::array<asio::const_buffer, 2> pieces{
      asio::buffer(head), asio::const_buffer(block.data(), got)};
  auto [write_ec, wrote] = co_await WriteNow(out, pieces);
  const size_t body_wrote = wrote > head.size() ? wrote - head.size() : 0;
  const internal::Step step = internal::AfterWrite(
      r, internal::ByteLimit(max_f), got, body_wrote, write_ec);
  if (step == internal::Step::kCap) {
    co_await internal::SendCapNotice(out, r, url, max_f);
  }
  co_return r;
}

// Moves one message body from `in` (whose head `p` has read through
// `buffer`) to `out` with the given framing, under the cap `max_f`. `head`,
// when given, is the head for `out` and goes out first: in one write with
// the first piece of the body when that is at hand, on its own otherwise,
// so that it never waits for a body that is long in coming.
template <class Out, class In, bool isRequest>
asio::awaitable<CopyResult> RelayBody(
    Out& out, Framing framing, In& in, beast::flat_buffer& buffer,
    http::parser<isRequest, http::buffer_body>& p, int64_t max_f,
    std::string url, std::string_view head = {}) {
  CopyResult r;
  if (framing == Framing::kLength) {
    // A body that came in whole with its head goes out with it in one
    // write, without a read or a copy loop.
    const auto left = p.content_length_remaining();
    if (left && *left <= buffer.size() && *left <= kCopyBufferSize) {
      co_return co_await RelayBodyAtHand(out, buffer, p, max_f, std::move(url),
                                         head, static_cast<size_t>(*left));
    }
  }
  if (!head.empty() && !BodyAtHand(p, buffer)) {
    if (boost::system::error_code ec = co_await WriteText(out, head)) {
      internal::SetIoError(r, ec);
      co_return r;
    }
    head = {};
  }
  BodyWriter<Out> writer(out, framing, head);
  if (framing != Framing::kNone) {
    BodyReader reader(in, buffer, p);
    r = co_await mycopyBuffer(writer, reader, max_f, std::move(url));
  }
  // Nothing more is awaited when nothing is left to send: the copy then
  // ends with its last write.
  if (!r.err && writer.Unfinished()) {
    if (boost::system::error_code ec = co_await writer.Finish()) {
      internal::SetIoError(r, ec);
    }
  }
  co_return r;
}

// The TCP socket under a stream, beside the pool's form for a bare socket.
inline tcp::socket& LowestSocket(beast::tcp_stream& s) { return s.socket(); }
using utils::LowestSocket;

// Relays the body of the request that `r` has read the head of from `in`
// (the asker's connection) to `out`. The copy reads the asker itself, so
// the asker's leaving ends it, except while `out` has stopped reading and
// holds a write: the asker's hang-up is then looked for apart, and calls
// the copy off. Empty when the asker hung up; `out` is then reset and
// closed, since a close would wait behind bytes that `out`'s peer does not
// take, and so would the hop after it, which learns of the leaving only so.
// (An asker that leaves with bytes still unsent is seen only once they are
// taken: its end of stream comes after them.)
template <class Out, class In>
asio::awaitable<std::optional<CopyResult>> RelayUpload(Out& out,
                                                       Framing framing, In& in,
                                                       Asker asker,
                                                       RequestParser& r) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, copy_ex, copied, hang_up_ex] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(
              ex, RelayBody(out, framing, in, asker.hold, r, 0, std::string()),
              asio::deferred),
          asio::co_spawn(ex, WaitForHangUp(asker.socket), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] != 0) {
    AskerGone(asker);
    tcp::socket& socket = LowestSocket(beast::get_lowest_layer(out));
    internal::ResetConn(socket);
    internal::CloseConn(socket);
    co_return std::nullopt;
  }
  if (copy_ex) std::rethrow_exception(copy_ex);
  co_return std::move(copied);
}

}  // namespace tarvex::proxy
