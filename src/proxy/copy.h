// Capped byte copying for the relays and tunnels.
//
// `mycopyBuffer` moves bytes from a source to a sink in chunks of at most
// 32 KiB and stops a transfer that passes the plan's size cap, telling the
// user with a notice written into the stream. `transferByConn` is one
// direction of a tunnel: it copies, then closes both connections so that the
// other direction ends too.
//
// Copy buffers come from a shared pool of 32 KiB blocks. A copy from a
// socket waits for readability before it borrows a block and gives it back
// when the socket runs dry, so an idle tunnel holds no buffer; any other
// source keeps its block for the whole copy.
//
//   co_await (transferByConn(app, node, flow_limit, target) &&
//             transferByConn(node, app, flow_limit, target));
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
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "log/log.h"
#include "stats/stats.h"
#include "utils/error.h"
#include "utils/send_now.h"

namespace tarvex::proxy {

namespace asio = boost::asio;

inline constexpr size_t kCopyBufferSize = 32 * 1024;
inline constexpr uint64_t kBytesPerMiB = 1048576;

// The sink took fewer bytes than it was given, without saying why.
extern const Error ShortWriteErr;

// A thread-safe store of 32 KiB copy blocks. Blocks go back to it when
// their handle is dropped; it keeps at most `max_idle` of them for reuse and
// frees the rest.
class BufferPool {
 public:
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    char* data() const { return data_.get(); }
    size_t size() const { return kCopyBufferSize; }

   private:
    friend class BufferPool;
    Block(BufferPool* pool, std::unique_ptr<char[]> data);
    void Release();

    BufferPool* pool_ = nullptr;
    std::unique_ptr<char[]> data_;
  };

  explicit BufferPool(size_t max_idle = 64) : max_idle_(max_idle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Block Acquire();
  // Blocks handed out and not yet given back.
  size_t InUse() const;
  // Blocks kept for reuse.
  size_t Idle() const;
  // Frees the blocks kept for reuse.
  void DropIdle();

 private:
  void Return(std::unique_ptr<char[]> data);

  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
  size_t in_use_ = 0;
};

// The process-wide pool the copies use unless given another.
BufferPool& CopyBufferPool();

struct CopyResult {
  uint64_t written = 0;
  Error err;  // none when the source ended normally
  // The I/O failure behind `err`; empty for the cap and a short write.
  boost::system::error_code ec;
};

// The user-facing text for a transfer cut off at the cap.
std::string CapNotice(std::string_view url, uint64_t written, int64_t max_f);

using utils::WriteNow;

namespace internal {

// A socket that can report readability and be read without blocking.
template <class S>
concept WaitableSocket = requires(S& s, boost::system::error_code& ec,
                                  asio::mutable_buffer b) {
  { s.non_blocking() } -> std::convertible_to<bool>;
  s.non_blocking(true, ec);
  { s.read_some(b, ec) } -> std::convertible_to<size_t>;
  s.async_wait(S::wait_read, asio::use_awaitable);
};

enum class Step { kGoOn, kDone, kCap };

inline uint64_t ByteLimit(int64_t max_f) {
  if (max_f <= 0) return 0;
  const auto mib = static_cast<uint64_t>(max_f);
  if (mib > std::numeric_limits<uint64_t>::max() / kBytesPerMiB) {
    return std::numeric_limits<uint64_t>::max();
  }
  return mib * kBytesPerMiB;
}

inline void SetIoError(CopyResult& r, const boost::system::error_code& ec) {
  r.ec = ec;
  r.err = Error::New(ec.message());
}

// Counts what the sink took. The cap is tested before the write's own
// outcome, so a chunk that crosses the cap always ends with the notice.
inline Step AfterWrite(CopyResult& r, uint64_t limit, size_t read, size_t wrote,
                       const boost::system::error_code& ec) {
  if (wrote > 0) {
    r.written += wrote;
    if (limit > 0 && r.written > limit) return Step::kCap;
  }
  if (ec) {
    SetIoError(r, ec);
    return Step::kDone;
  }
  if (wrote < read) {
    r.err = ShortWriteErr;
    return Step::kDone;
  }
  return Step::kGoOn;
}

inline Step AfterRead(CopyResult& r, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Step::kDone;
  if (ec) {
    SetIoError(r, ec);
    return Step::kDone;
  }
  return Step::kGoOn;
}

template <class Sink>
asio::awaitable<void> SendCapNotice(Sink& dst, CopyResult& r,
                                    const std::string& url, int64_t max_f) {
  std::string notice = CapNotice(url, r.written, max_f);
  log::Error(notice);
  stats::CountFailure(stats::Reason::kSizeCap);
  const std::string line =
      "\n" + std::string(36, '-') + notice + std::string(35, '-');
  // The sink is being given up on; whether the notice arrives is moot.
  co_await asio::async_write(dst, asio::buffer(line),
                             asio::as_tuple(asio::use_awaitable));
  r.err = Error::New(std::move(notice));
}

// Puts a socket into non-blocking reads for the copy and restores it after.
template <class Socket>
class NonBlockingReads {
 public:
  explicit NonBlockingReads(Socket& s) : s_(s), was_(s.non_blocking()) {
    boost::system::error_code ec;
    s_.non_blocking(true, ec);
  }
  ~NonBlockingReads() {
    boost::system::error_code ec;
    if (s_.is_open()) s_.non_blocking(was_, ec);
  }
  NonBlockingReads(const NonBlockingReads&) = delete;
  NonBlockingReads& operator=(const NonBlockingReads&) = delete;

 private:
  Socket& s_;
  bool was_;
};

// Makes the coming close of a connection a reset rather than an orderly
// end, so that its peer learns the transfer failed.
template <class S>
void ResetConn(S& s) {
  if constexpr (requires(boost::system::error_code & ec) {
                  s.set_option(asio::socket_base::linger(true, 0), ec);
                }) {
    boost::system::error_code ec;
    if (s.is_open()) s.set_option(asio::socket_base::linger(true, 0), ec);
  }
}

template <class S>
void CloseConn(S& s) {
  if constexpr (requires(boost::system::error_code & ec) { s.close(ec); }) {
    boost::system::error_code ec;
    s.close(ec);  // a second close only reports what is already so
  } else {
    s.close();
  }
}

}  // namespace internal

// Copies `src` to `dst` until the source ends or fails, the sink fails, or
// more than `max_f` MiB have gone through (no cap when `max_f` <= 0). The
// chunk that crosses the cap is delivered whole, then the notice; `url`
// names the transfer in it.
template <class Sink, class Source>
asio::awaitable<CopyResult> mycopyBuffer(Sink& dst, Source& src, int64_t max_f,
                                         std::string url,
                                         BufferPool& pool = CopyBufferPool()) {
  using internal::Step;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  CopyResult r;
  const uint64_t limit = internal::ByteLimit(max_f);

  if constexpr (internal::WaitableSocket<Source>) {
    internal::NonBlockingReads<Source> non_blocking(src);
    for (;;) {
      auto [wait_ec] = co_await src.async_wait(Source::wait_read, kTuple);
      if (wait_ec) {
        internal::SetIoError(r, wait_ec);
        co_return r;
      }
      BufferPool::Block block = pool.Acquire();
      for (;;) {
        boost::system::error_code read_ec;
        const size_t n =
            src.read_some(asio::buffer(block.data(), block.size()), read_ec);
        if (read_ec == asio::error::would_block ||
            read_ec == asio::error::try_again) {
          break;  // drained: give the block back before waiting again
        }
        if (n > 0) {
          const asio::const_buffer piece(block.data(), n);
          auto [write_ec, wrote] = co_await WriteNow(dst, piece);
          const Step step = internal::AfterWrite(r, limit, n, wrote, write_ec);
          if (step == Step::kCap) {
            co_await internal::SendCapNotice(dst, r, url, max_f);
            co_return r;
          }
          if (step == Step::kDone) co_return r;
        }
        if (internal::AfterRead(r, read_ec) == Step::kDone) co_return r;
      }
    }
  } else {
    BufferPool::Block block = pool.Acquire();
    for (;;) {
      auto [read_ec, n] = co_await src.async_read_some(
          asio::buffer(block.data(), block.size()), kTuple);
      if (n > 0) {
        auto [write_ec, wrote] = co_await asio::async_write(
            dst, asio::buffer(block.data(), n), kTuple);
        const Step step = internal::AfterWrite(r, limit, n, wrote, write_ec);
        if (step == Step::kCap) {
          co_await internal::SendCapNotice(dst, r, url, max_f);
          co_return r;
        }
        if (step == Step::kDone) co_return r;
        // A body known to be whole ends here, not after one more read:
        // its receiver may leave as soon as it has the last byte, and the
        // copy should not outlive what it was for.
        if constexpr (requires { src.done(); }) {
          if (src.done()) co_return r;
        }
      }
      if (internal::AfterRead(r, read_ec) == Step::kDone) co_return r;
    }
  }
}

// One direction of a tunnel: copies `source` to `destination`, then closes
// `source` and `destination`, which ends the opposite direction as well. A
// side that failed (reset, say) rather than ended gets the other side
// reset too: an orderly close would pass a cut-off transfer off as whole.
// Returns the bytes that went through.
template <class Destination, class Source>
asio::awaitable<uint64_t> transferByConn(Destination& destination,
                                         Source& source, int64_t max_f,
                                         std::string url) {
  const CopyResult r =
      co_await mycopyBuffer(destination, source, max_f, std::move(url));
  if (r.ec && r.ec != asio::error::operation_aborted &&
      r.ec != asio::error::bad_descriptor) {
    internal::ResetConn(source);
    internal::ResetConn(destination);
  }
  internal::CloseConn(source);
  internal::CloseConn(destination);
  co_return r.written;
}

}  // namespace tarvex::proxy
