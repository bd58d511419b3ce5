// The exit servers: on a node, one per configured server address. Each
// answers the health path, serves only requests with a good token, and
// makes every outbound connection from its own address: a plain request is
// fetched from its site (exit_fetch.cc), CONNECT opens a tunnel to it
// (exit_tunnel.cc), and the connection's keep-alive loop sits in front of
// both (node.cc).
//
// Like the entry proxy's, its environment takes its collaborators as
// arguments: the program builds it in server.cc, tests from fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/controller.h"
#include "proxy/conn.h"
#include "proxy/head.h"
#include "proxy/target_rules.h"
#include "proxy/token.h"
#include "stats/stats.h"
#include "utils/conn_pool.h"
#include "utils/error.h"

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace tarvex::proxy {

// The health checks' path, which an exit server answers without a token.
inline constexpr std::string_view kHealthPath = controller::kHealthPath;

// Idle connections an exit node keeps to target sites: per user, server
// address and site, and in all. The total keeps memory flat however many
// sites a crawl visits: at most 256 idle connections. An idle TLS one is
// kept parked (see `ParkTls`): its session and socket, without the
// stream's record buffers.
inline constexpr size_t kTargetPoolIdlePerKey = 16;
inline constexpr size_t kTargetPoolIdleTotal = 256;

// A connection from an exit node to a target site, kept between plain
// requests: TCP for http, TLS over TCP for https (its session stays with
// it).
struct TargetConn {
  TargetConn();
  TargetConn(TargetConn&&) noexcept;
  TargetConn& operator=(TargetConn&&) noexcept;
  ~TargetConn();

  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  std::optional<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream>> tls;
  // A parked TLS connection's session; its socket is then in `plain`.
  std::unique_ptr<SSL, SslFree> parked;
};

tcp::socket& LowestSocket(TargetConn& c);

// Parks a TLS connection that goes idle with nothing unread: the stream,
// with four record-sized buffers (two of its own, two between it and the
// session, some 68 KiB), goes, and the session and socket stay. A plain
// connection stays as it is.
void ParkTls(TargetConn& c);
// Makes a parked connection's stream anew, for its next exchange. The
// session's certificate was checked at its handshake; should the site ask
// for another, the new stream has no check to pass it and it fails.
void ResumeTls(TargetConn& c);

// The exit servers' kept target connections. A connection is only ever
// handed to a request of the same user, arriving at the same server address,
// for the same scheme, host and port (and TLS server name): a site never
// sees one user's request on a connection that carried another's, and the
// address it sees requests come from never changes under a user.
using TargetPool = utils::BasicConnPool<TargetConn>;

// The pool settings of the exit servers: kTargetPoolIdlePerKey,
// kTargetPoolIdleTotal, kPoolIdleLimit, and idle connections closed as soon
// as their site closes them.
TargetPool::Options TargetPoolOptions();

struct NodeEnv {
  std::string lip;  // the server address, host:port
  // Where outbound connections come from; unbound for a server address
  // without a host. `local_err` is set when it could not be made.
  bool bind_local = false;
  tcp::endpoint local;
  Error local_err;
  std::shared_ptr<const SecurityCodec> codec;
  std::function<asio::awaitable<void>(int64_t)> input_metrics;
  std::function<void()> flush;
  // This server's figures on the status page; none in tests that need none.
  stats::ExitServer* exit = nullptr;
  asio::ssl::context* tls = nullptr;
  // Where plain requests keep their target connections; none: every
  // request has a connection of its own, closed after it.
  TargetPool* targets = nullptr;
  Duration head_timeout = kRequestHeadTimeout;
  Duration dial = kDialTimeout;
  Duration tunnel_dial = DailTimeOut;
  Duration tls_handshake = kTlsHandshakeTimeout;
  // Where the server may connect for its clients.
  TargetRules rules;
};

// Works out the outbound local address of the server at `lip`: the text
// before its first ":" with any port. Resolves a host name.
asio::awaitable<void> MakeLocalAddress(NodeEnv& env);

// Serves one exit server on `acceptor`, keep-alive allowed, until
// accepting fails for good, on `lanes`.
asio::awaitable<void> ServeNode(tcp::acceptor acceptor,
                                std::shared_ptr<const NodeEnv> env,
                                Lanes lanes = {});

// Checks the request's token and removes it; false when it is not good.
// `user`, when given, receives the account user the token was made for.
bool checkandDeleteMidHeader(http::fields& r, const SecurityCodec& codec,
                             std::string* user = nullptr);
// Reads the client's cap in MiB from `max_flow` and removes the header; a
// value that is not a number of 1 or more gives 0 and stays on the request.
int64_t getAndDeleteFlow(http::fields& r);

// The verifying TLS client context of the exit servers, with the system's
// trusted roots; made on first use.
asio::ssl::context& NodeTlsContext();

// Serves a plain request at an exit server for the account `user` of its
// token. Returns whether the connection can carry another request.
asio::awaitable<bool> Httphandler(beast::tcp_stream& w,
                                  beast::flat_buffer& buffer, RequestParser& r,
                                  const NodeEnv& env, int64_t max_f,
                                  std::string_view user = {});
// Serves a CONNECT request at an exit server for the account `user` of its
// token; the connection ends with it.
asio::awaitable<void> Httpshandler(beast::tcp_stream& w,
                                   beast::flat_buffer& buffer, RequestParser& r,
                                   const NodeEnv& env, int64_t max_f,
                                   std::string_view user = {});

// Answers a request for a target the server does not connect to (403,
// `target-forbidden`, the rule's words), counted, and logged once per
// target with the account user that asked.
asio::awaitable<boost::system::error_code> RefuseTarget(
    beast::tcp_stream& w, const std::string& target, std::string_view user,
    std::string_view why, bool close);

}  // namespace tarvex::proxy
