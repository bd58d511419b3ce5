// A message body as plain bytes, both ways. `BodyReader` turns an HTTP body
// that arrives as content-length, chunked or until-close data into a plain
// byte source, so answers are streamed under the cap and never held whole;
// `BodyWriter` frames the bytes it is given for the next hop. Between them
// goes the capped copy of copy.h.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "proxy/head.h"

namespace tarvex::proxy {

// The body of an HTTP message as a byte source (an Asio AsyncReadStream).
// The head must already have been read with `parser`; the body then reads as
// plain bytes, whatever its framing, and its end reads as
// `asio::error::eof`. A connection that breaks off a framed body reads as
// Beast's partial-message error. The parser's body limit still applies:
// a relay lifts it (`body_limit(boost::none)`) before reading the head.
template <class Stream, class DynamicBuffer, bool isRequest>
class BodyReader {
 public:
  using executor_type = typename Stream::executor_type;
  using parser_type =
      boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>;

  BodyReader(Stream& stream, DynamicBuffer& buffer, parser_type& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  executor_type get_executor() { return stream_.get_executor(); }

  // Whether the whole body has been read: the next read ends the stream.
  bool done() const { return parser_.is_done(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers,
                       ReadToken&& token) {
    return asio::async_compose<ReadToken,
                               void(boost::system::error_code, size_t)>(
        ReadOp{this, FirstBuffer(buffers)}, token, stream_);
  }

 private:
  template <class MutableBufferSequence>
  static asio::mutable_buffer FirstBuffer(const MutableBufferSequence& bs) {
    for (auto it = asio::buffer_sequence_begin(bs);
         it != asio::buffer_sequence_end(bs); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    }
    return {};
  }

  struct ReadOp {
    enum class State { kStart, kImmediate, kReading };

    BodyReader* reader;
    asio::mutable_buffer buf;
    State state = State::kStart;
    boost::system::error_code immediate_ec{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      namespace bhttp = boost::beast::http;
      auto& body = reader->parser_.get().body();
      switch (state) {
        case State::kStart:
          if (reader->parser_.is_done() || buf.size() == 0) {
            // Known at once; finish through the executor rather than
            // inside the call that started the read.
            immediate_ec = buf.size() == 0 ? boost::system::error_code()
                                           : asio::error::eof;
            state = State::kImmediate;
            asio::post(reader->stream_.get_executor(), std::move(self));
            return;
          }
          state = State::kReading;
          break;
        case State::kImmediate:
          self.complete(immediate_ec, 0);
          return;
        case State::kReading: {
          if (ec == bhttp::error::need_buffer) ec = {};
          const size_t n = buf.size() - body.size;
          // The caller's buffer is only lent for this read.
          body.data = nullptr;
          body.size = 0;
          if (ec || n > 0) {
            if (!ec) reader->TakeFraming();
            self.complete(ec, n);
            return;
          }
          if (reader->parser_.is_done()) {
            self.complete(asio::error::eof, 0);
            return;
          }
          break;  // only framing so far (a chunk header): read on
        }
      }
      body.data = buf.data();
      body.size = buf.size();
      // The parser reads through `buffer_`, as much as it has room for: with
      // the room a head left behind, a large body would come in pieces of
      // a few hundred bytes, one system call each. Room is made only for a
      // read that will happen (nothing left over from the head) and only as
      // much as a framed body still lacks: most bodies are small and came in
      // with their head.
      if constexpr (requires(DynamicBuffer & b) { b.reserve(size_t{}); }) {
        DynamicBuffer& b = reader->buffer_;
        if (b.size() == 0) {
          size_t want = buf.size();
          if (auto left = reader->parser_.content_length_remaining())
            want = static_cast<size_t>(
                std::min<uint64_t>(want, std::max<uint64_t>(*left, 1)));
          if (b.capacity() < want) b.reserve(want);
        }
      }
      bhttp::async_read_some(reader->stream_, reader->buffer_, reader->parser_,
                             std::move(self));
    }
  };

  // Parses the framing that follows the data just read when it is already
  // here (a last chunk, say), with no room for body bytes: then `done()`
  // tells a whole body as soon as its last byte is out.
  void TakeFraming() {
    auto& body = parser_.get().body();
    body.data = nullptr;
    body.size = 0;
    while (!parser_.is_done() && buffer_.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;  // body bytes next, or more to come
    }
  }

  Stream& stream_;
  DynamicBuffer& buffer_;
  parser_type& parser_;
};

template <class Stream, class DynamicBuffer, bool isRequest>
BodyReader(
    Stream&, DynamicBuffer&,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>&)
    -> BodyReader<Stream, DynamicBuffer, isRequest>;

// A byte sink that frames what it is given as a message body: chunks for
// `kChunked`, the bytes as they are otherwise. Each write completes only
// when all of it has gone out. A `prefix` (the message's head; it must
// outlive the writer) goes out in one write with the first piece of the
// body, or with `Finish` when there is none; the counts cover the body only.
template <class Stream>
class BodyWriter {
 public:
  using executor_type = typename Stream::executor_type;

  BodyWriter(Stream& stream, Framing framing, std::string_view prefix = {})
      : stream_(stream), framing_(framing), prefix_(prefix) {}

  executor_type get_executor() { return stream_.get_executor(); }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers,
                        WriteToken&& token) {
    return asio::async_compose<WriteToken,
                               void(boost::system::error_code, size_t)>(
        WriteOp<ConstBufferSequence>{this, buffers}, token, stream_);
  }

  // Whether Finish has anything to send.
  bool Unfinished() const {
    return framing_ == Framing::kChunked || !prefix_.empty();
  }

  // Ends a chunked body and sends a prefix still held back.
  asio::awaitable<boost::system::error_code> Finish() {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    const std::string_view last =
        framing_ == Framing::kChunked ? kLast : std::string_view();
    const std::string_view prefix = std::exchange(prefix_, {});
    if (prefix.empty() && last.empty()) co_return boost::system::error_code{};
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix),
                                                   asio::buffer(last)};
    auto [ec, n] = co_await WriteNow(stream_, pieces);
    co_return ec;
  }

 private:
  template <class Buffers>
  struct WriteOp {
    BodyWriter* writer;
    Buffers buffers;
    size_t size = 0;
    asio::const_buffer prefix{};
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {},
                    size_t n = 0) {
      if (started) {
        if (writer->framing_ == Framing::kChunked) {
          n = ec ? 0 : size;
        } else {
          n = n > prefix.size() ? n - prefix.size() : 0;
        }
        self.complete(ec, n);
        return;
      }
      started = true;
      size = asio::buffer_size(buffers);
      prefix = asio::buffer(std::exchange(writer->prefix_, {}));
      if (writer->framing_ != Framing::kChunked) {
        asio::async_write(writer->stream_, beast::buffers_cat(prefix, buffers),
                          std::move(self));
        return;
      }
      if (size == 0) {
        // An empty chunk would end the body: write only what is held back.
        asio::async_write(writer->stream_, prefix, std::move(self));
        return;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      char* end = writer->chunk_head_.data() + writer->chunk_head_.size();
      char* p = end;
      *--p = '\n';
      *--p = '\r';
      for (size_t v = size; v > 0; v >>= 4) *--p = kHex[v & 0xf];
      static constexpr char kCrlf[] = "\r\n";
      asio::async_write(
          writer->stream_,
          beast::buffers_cat(
              prefix, asio::const_buffer(p, static_cast<size_t>(end - p)),
              buffers, asio::const_buffer(kCrlf, 2)),
          std::move(self));
    }
  };

  Stream& stream_;
  Framing framing_;
  std::string_view prefix_;
  // This buffer is required to persist across the write of one chunk.
  std::array<char, 20> chunk_head_{};
};

}  // namespace tarvex::proxy
