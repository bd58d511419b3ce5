// Message heads as the proxies read and write them: how a body is framed
// for the next hop, the heads made for it, the proxies' own short replies,
// and the small judgements about requests and their ends that both proxies
// share. A body is framed afresh for the next hop: a length stays a length,
// chunks stay chunks, and a body that ends with its connection goes on in
// chunks to an HTTP/1.1 peer.
//
// The names at the top are the engine's shorthand, used in every part of it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/copy.h"
#include "proxy/util.h"

namespace tarvex::proxy {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Heads larger than this are refused; big cookies fit.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;
// The first read of an answer from the next hop; the buffer's initial 512
// bytes would split most answers into several reads and writes.
inline constexpr size_t kAnswerReadSize = 16 * 1024;

// ---------------------------------------------------------------------------
// Message heads

// How a body goes to the next hop.
enum class Framing {
  kNone,        // no body
  kLength,      // as many bytes as Content-Length says
  kChunked,     // chunked transfer coding
  kUntilClose,  // the body ends with the connection (HTTP/1.0 peers)
};

// A request's body goes on as it came; a request without length or chunks
// has none.
Framing RequestFraming(const RequestParser& p);
// A response's body keeps its length; a chunked one, or one that ends with
// its connection, goes on chunked to an HTTP/1.1 peer and until close to an
// HTTP/1.0 one.
Framing ResponseFraming(const ResponseParser& p, bool to_http11);

// The transfer codings of a message other than a final "chunked", as
// written ("gzip"); empty when there are none. A body with such codings
// must go on with them, chunked last, or not at all: dropping them would
// hand the next hop coded bytes as if they were the content.
std::string OtherCodings(const http::fields& fields);

// Whether every transfer coding listed is a plain token and "chunked" comes
// only last: the next hop must read the list as this one did.
bool CodingsReadable(const http::fields& fields);

// Whether a request's body can be framed: without Transfer-Encoding, or
// with "chunked" as its final coding, every coding readable. Anything else
// cannot be told apart from the next request on the connection.
bool RequestFramingValid(const RequestParser& p);

// Why an answer framed as `framing` with `codings` (OtherCodings) cannot be
// passed on; empty when it can.
std::string_view Unframable(const http::fields& fields, Framing framing,
                            std::string_view codings);

// Leaves one Content-Length field with the parsed value where the head
// repeated the same length ("37, 37", or the field twice), so that the
// next hop sees a single length.
template <bool isRequest>
void OneContentLength(http::parser<isRequest, http::buffer_body>& p) {
  const auto length = p.content_length();
  if (!length) return;
  auto& f = p.get();
  const auto it = f.find(http::field::content_length);
  if (f.count(http::field::content_length) == 1 &&
      it->value().find(',') == std::string_view::npos) {
    return;
  }
  f.set(http::field::content_length, std::to_string(*length));
}

// Appends every field but the framing ones, then the framing field for
// `framing` (chunked after `codings`, when there are any), `extra` (whole
// header lines) and the blank line.
void AppendFields(std::string& out, const http::fields& fields, Framing framing,
                  std::string_view extra, std::string_view codings = {});

// Writes a request head: the request line, every field, the framing field
// and `extra` (whole header lines), and the blank line.
void AppendRequestHead(std::string& out, std::string_view method,
                       std::string_view target, const http::fields& fields,
                       Framing framing, std::string_view extra = {},
                       std::string_view codings = {});
// The same for a response, in HTTP/1.1.
void AppendResponseHead(std::string& out, unsigned status,
                        std::string_view reason, const http::fields& fields,
                        Framing framing, std::string_view extra = {},
                        std::string_view codings = {});

// A request as it goes on to the next hop.
struct Onward {
  std::string head;
  Framing framing = Framing::kNone;
  bool expect_continue = false;  // its sender waits to be told to go on
};

// Makes the head of the request `r` for the next hop, asking it for
// `target`: one-hop fields out (an expectation is answered by each hop
// itself), the client's defaults in, the body's framing and codings kept,
// `extra` (whole header lines) added. A `host` replaces the request's own
// Host: a proxy asked for an absolute URL must ask for that URL's site.
void MakeOnward(RequestParser& r, std::string_view target,
                std::string_view host, std::string_view extra, Onward& out);

// A whole reply with a plain-text body (or none) and `extra` (whole header
// lines).
std::string SimpleReply(unsigned status, std::string_view body, bool close,
                        std::string_view extra = {});

// Writes `text` whole.
template <class Stream>
asio::awaitable<boost::system::error_code> WriteText(Stream& s,
                                                     std::string_view text) {
  const asio::const_buffer b(text.data(), text.size());
  auto [ec, n] = co_await WriteNow(s, b);
  co_return ec;
}

// Writes a `SimpleReply`.
template <class Stream>
asio::awaitable<boost::system::error_code> Reply(Stream& s, unsigned status,
                                                 std::string_view body,
                                                 bool close,
                                                 std::string_view extra = {}) {
  const std::string text = SimpleReply(status, body, close, extra);
  co_return co_await WriteText(s, text);
}

// Whether a request asks to be told to go on before it sends its body.
// Each hop answers that itself and drops the expectation.
bool TakeExpectContinue(http::fields& f);

// The first word of a failed-request line, as the relays' client writes it
// ("Get", "Post").
std::string MethodWord(std::string_view method);

// Whether a request of `method` may reach its site twice without harm
// (GET, HEAD, OPTIONS, TRACE). PUT and DELETE are idempotent on paper, but
// sites treat them as writes: they are not sent again either. Only these
// go on a kept connection, which may turn out closed under the request and
// leave no way to tell whether it arrived.
bool SafeMethod(http::verb method);

// Ends of a connection that are no failure worth a line: end of stream,
// cancellation, a peer that went away, a head that timed out.
bool IsQuietEnd(const boost::system::error_code& ec);

// Reads a response head, passing over interim (1xx) heads: each hop has
// answered an expectation itself. `p` is made afresh for every head.
template <class Stream>
asio::awaitable<boost::system::error_code> ReadFinalHead(
    Stream& stream, beast::flat_buffer& buffer,
    std::optional<ResponseParser>& p, bool head_request) {
  // Room for more than the head: a small answer then comes in one read and
  // goes on in one write with its head, instead of a read and a write for
  // each few hundred bytes.
  if (buffer.capacity() - buffer.size() < kAnswerReadSize) {
    buffer.reserve(buffer.size() + kAnswerReadSize);
  }
  for (;;) {
    p.emplace();
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);
    if (head_request) p->skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *p, kTuple);
    if (ec) co_return ec;
    const unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) {
      OneContentLength(*p);
      co_return ec;
    }
  }
}

}  // namespace tarvex::proxy
