// A kept TLS connection to a site idles parked, without its stream: the
// session must carry on after each park and resume, with one handshake in
// all, over TLS 1.2 and 1.3.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <string>
// After Asio: on Windows its socket headers must come first.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "proxy/node.h"
#include "testing/self_signed.h"

namespace tarvex::proxy {
namespace {

using asio::use_awaitable;

struct Version {
  const char* name;
  int max_version;
};

class TlsParkTest : public ::testing::TestWithParam<Version> {
 protected:
  TlsParkTest() {
    SSL_CTX* s = server_ctx.native_handle();
    SSL_CTX_use_certificate(s, id.cert);
    SSL_CTX_use_PrivateKey(s, id.key);
    SSL_CTX_set_max_proto_version(s, GetParam().max_version);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.native_handle()),
                        id.cert);
    client_ctx.set_verify_mode(asio::ssl::verify_peer);
  }

  // Answers each line with "re: " and the line, for ever.
  asio::awaitable<void> Serve(tcp::acceptor& acceptor) {
    asio::ssl::stream<tcp::socket> s(co_await acceptor.async_accept(use_awaitable),
                                     server_ctx);
    co_await s.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    asio::streambuf in;
    for (;;) {
      co_await asio::async_read_until(s, in, '\n', use_awaitable);
      std::string line;
      std::getline(std::istream(&in), line);
      co_await asio::async_write(s, asio::buffer("re: " + line + "\n"),
                                 use_awaitable);
    }
  }

  // Sends `line` on the client's connection and reads the answer.
  static asio::awaitable<std::string> Ask(TargetConn& c,
                                          const std::string& line) {
    co_await asio::async_write(*c.tls, asio::buffer(line + "\n"),
                               use_awaitable);
    asio::streambuf in;
    co_await asio::async_read_until(*c.tls, in, '\n', use_awaitable);
    std::string got;
    std::getline(std::istream(&in), got);
    co_return got;
  }

  asio::awaitable<TargetConn> Connect(const tcp::endpoint& to) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(to, use_awaitable);
    TargetConn c;
    c.tls = std::make_unique<asio::ssl::stream<beast::tcp_stream>>(
        beast::tcp_stream(std::move(socket)), client_ctx);
    c.tls->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    co_await c.tls->async_handshake(asio::ssl::stream_base::client,
                                    use_awaitable);
    co_return c;
  }

  // Four requests, the connection parked and resumed after each; counts
  // the rounds that went right.
  asio::awaitable<void> ParkBetweenRequests(tcp::endpoint to) {
    TargetConn c = co_await Connect(to);
    for (int i = 0; i < 4; ++i) {
      const std::string line = "request " + std::to_string(i);
      const bool answered = co_await Ask(c, line) == "re: " + line;
      ParkTls(c);
      const bool parked = !c.tls && c.parked && c.plain && c.plain->is_open() &&
                          &LowestSocket(c) == &*c.plain;
      ResumeTls(c);
      const bool resumed = c.tls && !c.parked && !c.plain;
      EXPECT_TRUE(answered && parked && resumed)
          << i << ": " << answered << parked << resumed;
      if (!(answered && parked && resumed)) break;
      ++rounds;
    }
    ioc.stop();
  }

  const tarvex::testing::SelfSigned id{"tarvex test", "IP:127.0.0.1"};
  int rounds = 0;
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  asio::io_context ioc;
};

TEST_P(TlsParkTest, SessionCarriesOnAcrossParks) {
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ioc, Serve(acceptor), asio::detached);
  asio::co_spawn(ioc, ParkBetweenRequests(acceptor.local_endpoint()),
                 asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  EXPECT_EQ(rounds, 4);
  EXPECT_EQ(SSL_CTX_sess_accept(server_ctx.native_handle()), 1);
}

TEST_P(TlsParkTest, ParkingAPlainConnectionChangesNothing) {
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  TargetConn c;
  c.plain.emplace(ioc);
  c.plain->connect(acceptor.local_endpoint());
  ParkTls(c);
  ResumeTls(c);
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.parked);
  EXPECT_TRUE(c.plain && c.plain->is_open());
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsParkTest,
                         ::testing::Values(Version{"TLS12", TLS1_2_VERSION},
                                           Version{"TLS13", TLS1_3_VERSION}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvex::proxy
