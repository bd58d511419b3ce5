/*
 * Runs a loopback TCP peer for tests on its own io_context thread, bound to an ephemeral port on
 * 127.0.0.1. Each accepted connection gets a detached coroutine. In TLS mode it only performs the
 * server handshake and records a marker. In plain mode it reads one request head plus a
 * Content-Length body and records the raw text. It then either writes the fixed reply, half-closes
 * and drains until the client closes, or parks the socket unanswered. `received` is shared with
 * the test thread under `mu`. The destructor stops everything on the io thread before joining it.
 */
#include "algo/canned_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "testing/self_signed.h"

namespace tarvex::algo::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each awaited operation yields its error code in a tuple instead of throwing, so every coroutine
// checks `ec` and returns quietly.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A server context with a new key and a self-signed certificate.
std::unique_ptr<asio::ssl::context> SelfSignedContext() {
  auto ctx =
      std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  const tarvex::testing::SelfSigned id("127.0.0.1");
  SSL_CTX_use_certificate(ctx->native_handle(), id.cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), id.key);
  return ctx;
}

}  // namespace

struct CannedServer::Impl {
  std::string response;
  std::unique_ptr<asio::ssl::context> tls;
  // The hint of 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // This must stay declared after `acceptor`: members initialise in declaration order, so it reads
  // the port the OS chose for port 0.
  uint16_t port = acceptor.local_endpoint().port();
  // Parked sockets stay open here until the context is destroyed, so clients of an empty response
  // wait forever.
  std::vector<tcp::socket> held;  // io thread only
  // Guards `received`, which Received() copies from the test thread.
  std::mutex mu;
  std::vector<std::string> received;
  std::thread thread;

  asio::awaitable<void> ServeTls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), *tls);
    auto [ec] =
        co_await s.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    // A handshake that fails for any reason records nothing.
    if (ec) co_return;
    // A client that gets this far did not check the certificate.
    std::lock_guard lock(mu);
    received.push_back("TLS handshake accepted");
  }

  asio::awaitable<void> Serve(tcp::socket s) {
    asio::streambuf buf;
    auto [ec, n] =
        co_await asio::async_read_until(s, buf, "\r\n\r\n", kUseTuple);
    if (ec) co_return;
    std::string text(asio::buffers_begin(buf.data()),
                     asio::buffers_end(buf.data()));
    // Read the body too: closing on unread bytes would reset the connection
    // under the reply.
    size_t length = 0;
    const size_t at = text.find("Content-Length: ");
    // The offset 16 skips "Content-Length: ", and stoul stops at the "\r". The match is
    // case-sensitive, so any other spelling counts as no body.
    if (at != std::string::npos) length = std::stoul(text.substr(at + 16));
    // For example, a 120-byte buffer with n = 100 has 20 body bytes, so a length of 42 reads 22
    // more.
    const size_t have = text.size() - n;
    if (length > have) {
      auto [bec, bn] = co_await asio::async_read(
          s, buf, asio::transfer_exactly(length - have), kUseTuple);
      if (bec) co_return;
      // Nothing was consumed from `buf`, so the text is rebuilt from the head and body together.
      text.assign(asio::buffers_begin(buf.data()),
                  asio::buffers_end(buf.data()));
    }
    {
      std::lock_guard lock(mu);
      received.push_back(text);
    }
    if (response.empty()) {
      held.push_back(std::move(s));
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(response), kUseTuple);
    boost::system::error_code ignored;
    // The half-close gives the client end-of-file after the reply while reads stay possible.
    s.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[256];
    for (;;) {
      auto [rec, rn] =
          co_await s.async_read_some(asio::buffer(sink), kUseTuple);
      // The loop ends on end-of-file or any other error.
      if (rec) break;
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kUseTuple);
      // This also ends once the destructor closes the acceptor.
      if (ec) co_return;
      if (tls) {
        // Spawning instead of awaiting lets a parked or slow connection leave later accepts
        // unblocked.
        asio::co_spawn(ioc, ServeTls(std::move(s)), asio::detached);
      } else {
        asio::co_spawn(ioc, Serve(std::move(s)), asio::detached);
      }
    }
  }
};

CannedServer::CannedServer(std::string response, bool tls) : impl_(new Impl) {
  impl_->response = std::move(response);
  if (tls) impl_->tls = SelfSignedContext();
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  // The thread captures `this`; the destructor joins it before `impl_` goes away.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

CannedServer::~CannedServer() {
  // The acceptor and parked sockets belong to the io thread, so closing runs there. stop()
  // abandons pending coroutines such as drain loops.
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t CannedServer::Port() const { return impl_->port; }

std::string CannedServer::BaseUrl() const {
  // The URL scheme is http even in TLS mode.
  return "http://127.0.0.1:" + std::to_string(Port()) + "/";
}

std::vector<std::string> CannedServer::Received() {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace tarvex::algo::testing
