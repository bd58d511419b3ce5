/*
 * Exercises the proxy's copy layer: mycopyBuffer with its cap in MiB and the notice it writes past
 * the cap, BodyReader streaming a parsed HTTP body, RelayBody sending a head alone or together
 * with its body, WriteNow, the pooled socket copy, and transferByConn tunnels. Each test runs the
 * coroutine under test on its own io_context, through RunCopy or co_spawn. Beast test streams
 * serve as in-memory sources and sinks, and loopback socket pairs are used where real sockets
 * matter. Expected counts follow the copy's 32768-byte chunks.
 */
#include "proxy/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "proxy/body.h"
#include "proxy/head.h"
#include "proxy/relay.h"
#include "proxy/log_capture.h"

namespace tarvex::proxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TakeLogs;
using testing::TakeLogTexts;

// One MiB, 2^20 bytes; the cap argument max_f is counted in these units, so a cap of 1 means
// 1048576 bytes.
constexpr uint64_t kMiB = 1048576;

// Runs `work` to completion on `ioc` and returns its value; `work` must finish, or the dereference
// of the empty optional below is undefined.
template <class T>
T RunCopy(asio::io_context& ioc, asio::awaitable<T> work) {
  std::optional<T> result;
  // Rethrowing inside the completion handler makes an exception from the coroutine escape
  // ioc.run() and fail the test.
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  ioc.run();
  // restart() lets the same io_context run again, which ClosedPeerIsAnError relies on by calling
  // RunCopy in a loop.
  ioc.restart();
  return std::move(*result);
}

// Distinct bytes, so a lost or repeated chunk shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The letters step by 7 through a cycle of 26, for example i=0 gives 'a', i=1 gives 'h' and i=4
  // gives 'c'; because 32768 mod 26 is 8, dropping or repeating one 32 KiB chunk shifts every
  // letter after it.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Compares long byte strings without printing them whole.
::testing::AssertionResult SameBytes(const std::string& got,
                                     const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Scans to the first differing index; when one string is a prefix of the other, `at` stops at
  // the shorter length and that side's excerpt is empty.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Each excerpt is cut to 200 bytes, so a mismatch in a multi-MiB string prints a short message
  // instead of both strings whole.
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size()
         << "; first difference at " << at << ": got \"" << got.substr(at, 200)
         << "\", want \"" << want.substr(at, 200) << "\"";
}

std::string NoticeLine(const std::string& notice) {
  // The exact line the copy appends after cut-off data: a newline, 36 dashes, the notice and 35
  // dashes; tests build expected sink bytes from it and subtract its size to find how much data
  // came first.
  return "\n" + std::string(36, '-') + notice + std::string(35, '-');
}

// An in-memory sink whose received bytes can be read back.
struct Sink {
  explicit Sink(asio::io_context& ioc) : end(ioc), peer(ioc) {
    // Connecting the pair makes bytes written to `end` readable from `peer`, whose str() holds
    // everything received.
    end.connect(peer);
  }
  // With a fail_count, operations on `end` fail once the count is reached, which makes the sink's
  // writes fail.
  Sink(asio::io_context& ioc, beast::test::fail_count& fc)
      : end(ioc, fc), peer(ioc) {
    end.connect(peer);
  }
  std::string Received() const { return std::string(peer.str()); }

  beast::test::stream end;
  beast::test::stream peer;
};

// Case arithmetic: a 1 MiB source exactly fills a 1 MiB cap without passing it, so no notice
// appears. With kMiB+1 bytes, 32 full chunks reach the cap and the one-byte chunk passes it. With
// 3 MiB, the 33rd chunk passes it: 33*32768 = 1081344. A 2 MiB cap stops after 65 chunks, which is
// 2129920. Caps of 0 and -1 copy everything, and an empty source writes nothing.
TEST(CapTest, CutsOffAfterTheChunkThatPassesTheCap) {
  struct Case {
    int64_t max_f;
    size_t source_size;
    uint64_t written;
    const char* notice;  // null: no notice
  };
  const Case kCases[] = {
      {1, kMiB, kMiB, nullptr},
      // The source's last chunk is a single byte.
      {1, kMiB + 1, kMiB + 1,
       "URL: http://example.test/big?q=1, "
       "请求返回响应数据1048577字节, 超过套餐1M, 请升级套餐"},
      // Whole 32 KiB chunks: the 33rd passes the cap.
      {1, 3 * kMiB, 1081344,
       "URL: http://example.test/big?q=1, "
       "请求返回响应数据1081344字节, 超过套餐1M, 请升级套餐"},
      {2, 3 * kMiB, 2 * kMiB + 32768,
       "URL: http://example.test/big?q=1, "
       "请求返回响应数据2129920字节, 超过套餐2M, 请升级套餐"},
      {0, 2 * kMiB + 5, 2 * kMiB + 5, nullptr},
      {-1, 2 * kMiB + 5, 2 * kMiB + 5, nullptr},
      {1, 0, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.max_f << " MiB cap, " << c.source_size << " bytes");
    // Drains records left by earlier cases, so the check below sees only this copy's logs.
    TakeLogs();
    asio::io_context ioc;
    const std::string data = Pattern(c.source_size);
    beast::test::stream src(ioc, data);
    // close_remote makes reads past the preloaded data report end of stream, which is how the copy
    // learns the source is done.
    src.close_remote();
    Sink sink(ioc);

    const CopyResult r = RunCopy(
        ioc,
        mycopyBuffer(sink.end, src, c.max_f, "http://example.test/big?q=1"));

    EXPECT_EQ(r.written, c.written);
    EXPECT_FALSE(r.ec);
    if (c.notice == nullptr) {
      EXPECT_FALSE(r.err);
      EXPECT_TRUE(SameBytes(sink.Received(), data));
      EXPECT_THAT(TakeLogs(), IsEmpty());
    } else {
      // Passing the cap is reported through `err` with the notice text, while `ec` stays clear, as
      // checked above.
      EXPECT_EQ(r.err.Message(), c.notice);
      EXPECT_TRUE(SameBytes(sink.Received(),
                            data.substr(0, c.written) + NoticeLine(c.notice)));
      EXPECT_THAT(TakeLogs(),
                  ElementsAre(testing::LoggedRecord{log::kError, c.notice}));
    }
  }
}

// Expected counts: a source failing on its third read has delivered two chunks, 65536 bytes. A
// sink failing on its second write keeps only the first 32768 bytes. The 163840-byte source never
// reaches the 1 MiB cap, so no case writes a notice or logs anything.
TEST(CapTest, FailuresReturnTheErrorAndTheCountSoFar) {
  struct Case {
    const char* name;
    size_t source_fails_at;  // operation number, counted from 1
    size_t sink_fails_at;
    uint64_t written;
  };
  // 1000 operations is far beyond the handful of reads and writes needed for five chunks, so that
  // side never fails.
  constexpr size_t kNever = 1000;
  constexpr Case kCases[] = {
      {"source fails on its third read", 3, kNever, 2 * 32768},
      {"source fails at once", 1, kNever, 0},
      {"sink fails on its second write", kNever, 2, 32768},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    const std::string data = Pattern(5 * 32768);
    beast::test::fail_count source_fc(c.source_fails_at);
    beast::test::fail_count sink_fc(c.sink_fails_at);
    beast::test::stream src(ioc, source_fc, data);
    src.close_remote();
    Sink sink(ioc, sink_fc);

    const CopyResult r = RunCopy(ioc, mycopyBuffer(sink.end, src, 1, "u"));

    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.ec, beast::test::error::test_failure);
    EXPECT_EQ(r.err.Message(), r.ec.message());
    EXPECT_TRUE(SameBytes(sink.Received(), data.substr(0, c.written)));
  }
  EXPECT_THAT(TakeLogTexts(), IsEmpty());
}

// With a pool, the copy borrows one block and returns it when done, so afterwards none is in use
// and exactly one sits idle.
TEST(CapTest, GenericSourceGivesItsBlockBack) {
  asio::io_context ioc;
  BufferPool pool;
  beast::test::stream src(ioc, Pattern(100000));
  src.close_remote();
  Sink sink(ioc);
  const CopyResult r = RunCopy(ioc, mycopyBuffer(sink.end, src, 0, "", pool));
  EXPECT_EQ(r.written, 100000u);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.Idle(), 1u);
}

// Reads the body of one message from `raw`, delivered `read_size` bytes at a
// time, and copies it through `mycopyBuffer`. Returns the copy's result, the
// bytes the sink got, and what is left on the connection after the body;
// `capacity`, when given, receives the capacity of the reader's buffer after
// the copy.
template <bool isRequest>
std::tuple<CopyResult, std::string, std::string> CopyBody(
    const std::string& raw, size_t read_size, size_t* capacity = nullptr) {
  asio::io_context ioc;
  beast::test::stream conn(ioc, raw);
  conn.close_remote();
  // Caps every read at `read_size` bytes, so the body arrives split across reads and the framing
  // boundaries fall inside reads.
  conn.read_size(read_size);
  Sink sink(ioc);
  beast::flat_buffer buffer;
  http::parser<isRequest, http::buffer_body> parser;
  // Lifts the parser's default body limit, so the 200000-byte bodies below are not refused by the
  // parser.
  parser.body_limit(boost::none);
  // The head's read can pull body bytes into `buffer` as well; BodyReader has to hand those on
  // before reading the connection again.
  http::read_header(conn, buffer, parser);

  BodyReader reader(conn, buffer, parser);
  const CopyResult r = RunCopy(ioc, mycopyBuffer(sink.end, reader, 0, ""));
  if (capacity != nullptr) *capacity = buffer.capacity();

  // What stays after the body is whatever the reader left in `buffer` plus the unread stream;
  // read_some returns 0 with end of stream once the closed stream is drained, which ends the loop.
  std::string rest = beast::buffers_to_string(buffer.data());
  boost::system::error_code ec;
  char tail[256];
  while (size_t n = conn.read_some(asio::buffer(tail), ec))
    rest.append(tail, n);
  return {r, sink.Received(), rest};
}

// Builds a chunked body with hex sizes; for example 4000-byte pieces are written as "fa0". The
// first chunk carries an extension and a trailer ends the body, so the reader must skip both.
std::string Chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out +=
        std::string(size) + (at == 0 ? ";ext=1" : "") + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\nTrailer-X: y\r\n\r\n";
}

// A "rest" of "NEXT" shows the reader stops exactly at the end of the body; an HTTP/1.0 message
// without length reads until close, so nothing remains after it. Reads of 13 bytes split sizes,
// CRLFs and data; reads of 65536 take everything at once.
TEST(BodyReaderTest, StreamsEveryFraming) {
  const std::string body = Pattern(40000);
  struct Case {
    const char* name;
    std::string raw;
    std::string rest;
  };
  const Case kCases[] = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + body + "NEXT",
       "NEXT"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(body, 4000) + "NEXT",
       "NEXT"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + body, ""},
  };
  for (const Case& c : kCases) {
    for (size_t read_size : {size_t{13}, size_t{65536}}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", reads of " << read_size);
      const auto [r, got, rest] = CopyBody<false>(c.raw, read_size);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.written, body.size());
      EXPECT_TRUE(SameBytes(got, body));
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// A 204 has no body and leaves "NEXT" unread. A body cut short after 500 of 1000 bytes reports
// partial_message with the 500 bytes counted. "zz" is not a hex size, so the chunked case fails
// with bad_chunk before any byte is written.
TEST(BodyReaderTest, EmptyAndBrokenBodies) {
  {
    const auto [r, got, rest] =
        CopyBody<false>("HTTP/1.1 204 No Content\r\n\r\nNEXT", 64);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(got, "");
    EXPECT_EQ(rest, "NEXT");
  }
  {
    const auto [r, got, rest] = CopyBody<false>(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + Pattern(500), 64);
    EXPECT_EQ(r.ec, http::error::partial_message);
    EXPECT_EQ(r.written, 500u);
    EXPECT_EQ(got, Pattern(500));
  }
  {
    const auto [r, got, rest] = CopyBody<false>(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
        64);
    EXPECT_EQ(r.ec, http::error::bad_chunk);
    EXPECT_EQ(r.written, 0u);
  }
}

// Room in the parser's buffer is made only for a read that will happen, and
// only as much as the body lacks: a large body comes in whole blocks, not in
// the few hundred bytes a head leaves free; a small body that came in with
// its head costs no block-sized buffer.
TEST(BodyReaderTest, BufferRoomFollowsTheBody) {
  struct Case {
    const char* name;
    size_t body;
    size_t min_capacity;
    size_t max_capacity;
  };
  // The 1000-byte body arrives in the same 65536-byte read as its head, so capacity stays at most
  // 4096; the 200000-byte body needs at least a 32 KiB block but stays under 1 MiB.
  const Case kCases[] = {
      {"small body that came with its head", 1000, 0, 4096},
      {"large body", 200000, 32768, 1 << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t capacity = 0;
    const auto [r, got, rest] = CopyBody<false>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body) +
            "\r\n\r\n" + Pattern(c.body),
        65536, &capacity);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.written, c.body);
    EXPECT_GE(capacity, c.min_capacity);
    EXPECT_LE(capacity, c.max_capacity);
  }
}

// The same reader also works for a request parser; a 70000-byte body in 1000-byte reads takes many
// refills.
TEST(BodyReaderTest, RequestBody) {
  const std::string body = Pattern(70000);
  const auto [r, got, rest] = CopyBody<true>(
      "POST http://example.test/up HTTP/1.1\r\nHost: example.test\r\n"
      "Content-Length: 70000\r\n\r\n" +
          body,
      1000);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(SameBytes(got, body));
}

// Counts the writes that reach a stream: a head sent on with its body must
// go out in the same write.
struct CountingStream {
  using executor_type = beast::test::stream::executor_type;
  executor_type get_executor() { return s.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    // Counts calls, not bytes; `s` is a reference, so the test stream must outlive this wrapper.
    ++writes;
    return s.async_write_some(b, std::forward<Token>(token));
  }

  beast::test::stream& s;
  int writes = 0;
};

// The head for the other side goes out in one write with a body that is at
// hand, and on its own before a body that is not.
TEST(RelayBodyTest, HeadGoesOutWithTheBodyAtHand) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n";
  const std::string body = Pattern(1000);
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    std::string in;  // the whole message, there at once
    Framing out;
    bool at_hand;
    std::string sent;  // after `head`
    size_t written;    // body bytes counted
    int writes;
  };
  // In the second case 0x3e8 is 1000: the head and the chunk go out in one write and the last
  // chunk in another. An empty body sent on chunked is just "0\r\n\r\n" with the head in one
  // write. For chunked input the head leaves alone first, then the body, which makes 2 writes.
  const Case kCases[] = {
      {"length", length + body, Framing::kLength, true, body, 1000, 1},
      {"length, sent on chunked", length + body, Framing::kChunked, true,
       "3e8\r\n" + body + "\r\n0\r\n\r\n", 1000, 2},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", Framing::kNone, true, "",
       0, 1},
      {"empty body, sent on chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Framing::kChunked, true,
       "0\r\n\r\n", 0, 1},
      // Where the body's pieces begin is not known before it is parsed.
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body +
           "\r\n0\r\n\r\n",
       Framing::kLength, false, body, 1000, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    beast::test::stream in(ioc, c.in);
    in.close_remote();
    beast::flat_buffer buffer;
    buffer.reserve(8192);  // the head's read takes all that has come
    http::parser<false, http::buffer_body> parser;
    http::read_header(in, buffer, parser);
    // BodyAtHand says whether the whole body already sits in `buffer` after the head's read; the
    // case table fixes which way each message goes.
    EXPECT_EQ(BodyAtHand(parser, buffer), c.at_hand);

    Sink sink(ioc);
    CountingStream out{sink.end};
    const CopyResult r =
        RunCopy(ioc, RelayBody(out, c.out, in, buffer, parser, 0, "", head));
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.written, c.written);
    EXPECT_TRUE(SameBytes(sink.Received(), head + c.sent));
    EXPECT_EQ(out.writes, c.writes);
  }
}

// With no body bytes yet, poll() runs only work that is ready, so the head must already be written
// while the copy still waits on its read.
TEST(RelayBodyTest, HeadDoesNotWaitForTheBody) {
  asio::io_context ioc;
  beast::test::stream in(ioc, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  beast::flat_buffer buffer;
  http::parser<false, http::buffer_body> parser;
  http::read_header(in, buffer, parser);
  ASSERT_FALSE(BodyAtHand(parser, buffer));

  Sink sink(ioc);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  std::optional<CopyResult> r;
  asio::co_spawn(
      ioc,
      RelayBody(sink.end, Framing::kLength, in, buffer, parser, 0, "", head),
      [&](std::exception_ptr e, CopyResult got) {
        if (e) std::rethrow_exception(e);
        r = got;
      });
  ioc.poll();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(sink.Received(), head);

  in.append("hello");
  // Appending alone does not end the read; closing the remote end lets the pending read finish
  // with the five bytes.
  in.close_remote();  // wakes the waiting read
  ioc.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->err);
  EXPECT_EQ(sink.Received(), head + "hello");
}

// A stream whose receiver leaves as soon as it has `want` bytes: the
// copy writing to it is then called off through `signal`.
struct LeavingStream {
  using executor_type = beast::test::stream::executor_type;
  executor_type get_executor() { return s.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    // Sums the bytes asked for in each call; cancellation fires only when the total equals `want`
    // exactly, so overshooting it would never cancel.
    written += asio::buffer_size(b);
    if (written == want) {
      // Posting defers the emit until after this write has started, so the cancellation lands once
      // the last write is under way or done.
      asio::post(s.get_executor(),
                 [this] { signal.emit(asio::cancellation_type::terminal); });
    }
    return s.async_write_some(b, std::forward<Token>(token));
  }

  beast::test::stream& s;
  asio::cancellation_signal& signal;
  size_t want;
  size_t written = 0;
};

// A receiver may leave, and the copy be called off, as soon as the last
// byte is out: the copy still ends as a whole one, for every framing, as it
// waits for nothing after its last write.
TEST(RelayBodyTest, ACopyCalledOffAfterItsLastWriteIsWhole) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // arrives after the head
    Framing out;
    std::string sent;
  };
  // `want` is the size of `sent`, 5 in both cases; the relayed head is empty, so only body bytes
  // count toward it.
  const Case kCases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello",
       Framing::kLength, "hello"},
      {"chunked, sent on by length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", Framing::kLength, "hello"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    beast::test::stream in(ioc, c.head);
    beast::flat_buffer buffer;
    http::parser<false, http::buffer_body> parser;
    http::read_header(in, buffer, parser);
    ASSERT_FALSE(BodyAtHand(parser, buffer));
    in.append(c.body);

    asio::cancellation_signal leave;
    Sink sink(ioc);
    LeavingStream out{sink.end, leave, c.sent.size()};

    std::exception_ptr failure;
    std::optional<CopyResult> r;
    asio::co_spawn(
        ioc, RelayBody(out, c.out, in, buffer, parser, 0, "", ""),
        asio::bind_cancellation_slot(
            leave.slot(), [&](std::exception_ptr e, CopyResult got) {
              // An exception here would mean the cancellation cut the copy off; the test expects
              // none and a full result.
              failure = e;
              r = got;
            }));
    ioc.run();
    EXPECT_FALSE(failure) << "the copy was cut off after its last write";
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->err) << r->err.Message();
    EXPECT_EQ(r->written, c.sent.size());
    EXPECT_EQ(sink.Received(), c.sent);
  }
}

// Two connected loopback sockets: `inside` is the tunnel's end, `outside`
// the peer that talks to it.
struct SocketPair {
  explicit SocketPair(asio::io_context& ioc) : inside(ioc), outside(ioc) {
    // Port 0 takes an ephemeral port; the blocking connect completes through the listen backlog
    // before accept, and the acceptor closes at scope end while both sockets stay connected.
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    inside.connect(acceptor.local_endpoint());
    acceptor.accept(outside);
  }
  tcp::socket inside;
  tcp::socket outside;
};

std::string ReadAvailable(tcp::socket& s) {
  // Non-blocking, so once the socket is drained read_some returns 0 with would_block instead of
  // waiting, which ends the loop; at end of stream it returns 0 too.
  s.non_blocking(true);
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (size_t n = s.read_some(asio::buffer(buf), ec)) out.append(buf, n);
  return out;
}

TEST(WriteNowTest, WhatTheSocketDoesNotTakeAtOnceFollowsInOrder) {
  asio::io_context ioc;
  SocketPair pair(ioc);
  // Far more than a socket takes before its peer reads.
  const std::string data = Pattern(8 * kMiB);
  std::string got(data.size(), '\0');
  bool read_all = false;
  // The read is started first, so the peer drains concurrently; without it, 8 MiB would fill both
  // socket buffers and the write could never finish.
  asio::async_read(pair.outside, asio::buffer(got),
                   [&](boost::system::error_code ec, size_t n) {
                     read_all = !ec && n == data.size();
                   });
  const asio::const_buffer b = asio::buffer(data);
  std::optional<std::tuple<boost::system::error_code, size_t>> wrote;
  asio::co_spawn(ioc, WriteNow(pair.inside, b),
                 [&](std::exception_ptr e,
                     std::tuple<boost::system::error_code, size_t> r) {
                   if (e) std::rethrow_exception(e);
                   wrote = r;
                 });
  // Bounded: a write that stopped short would leave the read waiting.
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(std::get<0>(*wrote)) << std::get<0>(*wrote).message();
  EXPECT_EQ(std::get<1>(*wrote), data.size());
  EXPECT_TRUE(read_all);
  EXPECT_TRUE(SameBytes(got, data));
}

TEST(WriteNowTest, ClosedPeerIsAnError) {
  asio::io_context ioc;
  SocketPair pair(ioc);
  // Closing the peer makes the kernel reset the connection on later data, so one of up to eight
  // writes is expected to fail.
  pair.outside.close();
  const std::string data = Pattern(kMiB);
  const asio::const_buffer b = asio::buffer(data);
  boost::system::error_code ec;
  // The first write may still go out; the peer's reset fails a later one.
  for (int i = 0; i < 8 && !ec; ++i) {
    ec = std::get<0>(RunCopy(ioc, WriteNow(pair.inside, b)));
  }
  EXPECT_TRUE(ec);
}

TEST(SocketCopyTest, IdleCopyHoldsNoBlock) {
  asio::io_context ioc;
  BufferPool pool;
  SocketPair from(ioc);
  SocketPair to(ioc);
  std::optional<CopyResult> result;
  asio::co_spawn(ioc, mycopyBuffer(to.inside, from.inside, 0, "", pool),
                 [&](std::exception_ptr e, CopyResult r) {
                   if (e) std::rethrow_exception(e);
                   result = r;
                 });

  ioc.poll();
  // The copy is blocked on its first read and must hold no pool block meanwhile.
  EXPECT_EQ(pool.InUse(), 0u) << "waiting for the first byte";

  asio::write(from.outside, asio::buffer(std::string("hello")));
  std::string got;
  // run_one drives the copy step by step until the five bytes reach the far side of `to`.
  while (got.size() < 5) {
    ioc.run_one();
    got += ReadAvailable(to.outside);
  }
  EXPECT_EQ(got, "hello");
  ioc.poll();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(pool.InUse(), 0u) << "waiting between bursts";

  // Closing the writer gives the copy end of stream, so it finishes with 5 bytes written.
  from.outside.close();
  ioc.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->err);
  EXPECT_EQ(result->written, 5u);
  EXPECT_EQ(pool.InUse(), 0u);
}

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::string> ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The bytes are appended before the error check, so data returned alongside an error is kept;
    // any error, end of stream included, ends the read.
    out.append(buf, n);
    if (ec) co_return out;
  }
}

// Sends `data`, then takes in whatever comes back until the end.
asio::awaitable<void> Talk(tcp::socket& s, const std::string& data,
                           std::string& answer) {
  // The write's error is taken as a tuple and ignored, so the reply is read even if sending
  // failed.
  co_await asio::async_write(s, asio::buffer(data),
                             asio::as_tuple(asio::use_awaitable));
  answer = co_await ReadToEnd(s);
}

// Reads four bytes, answers "pong" and hangs up.
asio::awaitable<void> Pong(tcp::socket& s, std::string& got) {
  char buf[4];
  co_await asio::async_read(s, asio::buffer(buf),
                            asio::as_tuple(asio::use_awaitable));
  got.assign(buf, 4);
  co_await asio::async_write(s, asio::buffer("pong", 4),
                             asio::as_tuple(asio::use_awaitable));
  // Closing after the reply gives the tunnel end of stream from the node's side.
  s.close();
}

asio::awaitable<void> Tunnel(tcp::socket& app, tcp::socket& node) {
  // Runs both directions at once with a 1 MiB cap each; the tunnel completes only after both have
  // ended.
  co_await (transferByConn(node, app, 1, "example.test:443") &&
            transferByConn(app, node, 1, "example.test:443"));
}

// The node closing after "pong" must end both directions: the application gets "pong" then end of
// stream, and both inside sockets are closed.
TEST(TunnelTest, EitherSideClosingEndsBothDirections) {
  asio::io_context ioc;
  SocketPair app(ioc);   // app.outside is the application
  SocketPair node(ioc);  // node.outside is the far end
  std::string at_node;
  std::string at_app;
  const std::string ping = "ping";

  asio::co_spawn(ioc,
                 Tunnel(app.inside, node.inside) &&
                     Pong(node.outside, at_node) &&
                     Talk(app.outside, ping, at_app),
                 asio::detached);
  ioc.run();

  EXPECT_EQ(at_node, "ping");
  EXPECT_EQ(at_app, "pong");  // then the end of the stream
  EXPECT_FALSE(app.inside.is_open());
  EXPECT_FALSE(node.inside.is_open());
}

// Socket reads can be short, so the cut falls somewhere past 1 MiB but at most one 32768-byte
// chunk beyond it. The node's bytes are that prefix plus the notice line, and the size in the
// notice equals the prefix length. The node sends nothing, so the application receives nothing
// back, and exactly one record is logged.
TEST(TunnelTest, UploadPastTheCapGetsTheNoticeAndClosesTheTunnel) {
  asio::io_context ioc;
  SocketPair app(ioc);
  SocketPair node(ioc);
  const std::string upload = Pattern(kMiB + 100000);
  const std::string nothing;
  std::string at_node;
  std::string at_app;
  TakeLogs();

  asio::co_spawn(ioc,
                 Tunnel(app.inside, node.inside) &&
                     Talk(node.outside, nothing, at_node) &&
                     Talk(app.outside, upload, at_app),
                 asio::detached);
  ioc.run();

  const auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string& notice = logs[0].text;
  ASSERT_GT(at_node.size(), NoticeLine(notice).size());
  const size_t data_size = at_node.size() - NoticeLine(notice).size();
  EXPECT_GT(data_size, kMiB);
  EXPECT_LE(data_size, kMiB + 32768);
  EXPECT_TRUE(
      SameBytes(at_node, upload.substr(0, data_size) + NoticeLine(notice)));
  EXPECT_EQ(notice, "URL: example.test:443, 请求返回响应数据" +
                        std::to_string(data_size) +
                        "字节, 超过套餐1M, 请升级套餐");
  EXPECT_EQ(at_app, "");
}

}  // namespace
}  // namespace tarvex::proxy
