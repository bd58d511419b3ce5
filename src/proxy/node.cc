// The exit servers' connections: the health path, the token check and the
// keep-alive loop in front of the exit handlers (exit_fetch.cc,
// exit_tunnel.cc).

#include "proxy/node.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>

#include "proxy/conn.h"
#include "proxy/head.h"
#include "proxy/replies.h"
#include "proxy/target_rules.h"
#include "proxy/token.h"
#include "proxy/util.h"
#include "stats/stats.h"

namespace tarvex::proxy {

// ---------------------------------------------------------------------------
// The exit servers

bool checkandDeleteMidHeader(http::fields& r, const SecurityCodec& codec,
                             std::string* user) {
  // When the filter refuses, the header is left in place and nothing else is touched.
  if (!codec.securityFilter(r)) return false;
  if (user != nullptr) {
    // The decoded token is remembered: this decodes nothing again.
    const auto it = r.find(kSecurityHeader);
    const std::string plain = codec.securityDecode(it->value());
    *user = plain.substr(0, plain.rfind('/'));
  }
  // The token is removed so that it does not go on to the target.
  r.erase(kSecurityHeader);
  return true;
}

int64_t getAndDeleteFlow(http::fields& r) {
  const auto it = r.find(kFlowHeader);
  if (it == r.end()) return 0;
  int64_t v = 0;
  // An unparsable value, or one below 1, returns 0 before the erase, so such a field stays in `r`.
  // Only a positive value is removed.
  if (ParseInt64(it->value(), v) || v < 1) return 0;
  r.erase(kFlowHeader);
  return v;
}

asio::awaitable<void> MakeLocalAddress(NodeEnv& env) {
  const std::string_view lip = env.lip;
  const std::string text = std::string(lip.substr(0, lip.find(':'))) + ":0";
  HostPort hp;
  if (Error err = SplitHostPort(text, "0", hp, /*allow_zero=*/true)) {
    // The error is kept in `env` rather than thrown: Httphandler answers every later request with
    // 503 while it is set.
    env.local_err = err;
    co_return;
  }
  // With no host there is nothing to bind, and `bind_local` stays as it was.
  if (hp.host.empty()) co_return;  // any local address
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    env.local = tcp::endpoint(literal, 0);
    env.bind_local = true;
    co_return;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, found] = co_await resolver.async_resolve(hp.host, "0", kTuple);
  if (rec || found.empty()) {
    env.local_err = Error::New("lookup " + hp.host + ": " +
                               (rec ? rec.message() : "no such host"));
    co_return;
  }
  // Of the resolved addresses, only the first is used for binding.
  env.local = found.begin()->endpoint();
  env.bind_local = true;
}

asio::awaitable<boost::system::error_code> RefuseTarget(
    beast::tcp_stream& w, const std::string& target, std::string_view user,
    std::string_view why, bool close) {
  LogForbidden(target, user, why);
  stats::CountFailure(stats::Reason::kTargetForbidden);
  // The reason text becomes the 403 body, and the caller decides whether the connection closes.
  co_return co_await Reply(w, 403, why, close,
                           ErrorField(stats::Reason::kTargetForbidden));
}

namespace {

// Serves one request of a keep-alive connection; false when the connection
// must end after it.
asio::awaitable<bool> ServeNodeRequest(beast::tcp_stream& w,
                                       beast::flat_buffer& buffer,
                                       RequestParser& r, const NodeEnv& env) {
  auto& req = r.get();
  const bool keep = req.keep_alive();
  // The health path is answered before the token check, so probes need no token.
  if (TargetPath(req.target()) == kHealthPath) {
    // The connection goes on only if the client wants keep-alive and the request has been read to
    // its end. Unread body bytes would otherwise be parsed as the next request.
    const bool go_on = keep && r.is_done();
    static constexpr std::string_view kHealth =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 2\r\n\r\nok";
    static constexpr std::string_view kHealthClose =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    std::string_view reply = go_on ? kHealth : kHealthClose;
    // A HEAD probe gets the head alone.
    if (req.method() == http::verb::head) reply.remove_suffix(2);
    const auto ec = co_await WriteText(w, reply);
    co_return go_on && !ec;
  }
  const bool tunnel = req.method() == http::verb::connect;
  std::string user;
  if (!checkandDeleteMidHeader(req, *env.codec, &user)) {
    stats::CountFailure(stats::Reason::kNodeRefusedToken);
    // An empty answer; a CONNECT must not read as a tunnel that stands.
    const bool go_on = !tunnel && keep && r.is_done();
    const auto ec =
        co_await Reply(w, tunnel ? 403u : 200u, {}, !go_on,
                       ErrorField(stats::Reason::kNodeRefusedToken));
    co_return go_on && !ec;
  }
  const int64_t max_f = getAndDeleteFlow(req);
  bool go_on = false;
  // After a tunnel, `go_on` stays false, so the connection always ends.
  if (tunnel) {
    co_await Httpshandler(w, buffer, r, env, max_f, user);
  } else {
    go_on = co_await Httphandler(w, buffer, r, env, max_f, user);
  }
  if (env.flush) env.flush();
  co_return go_on;
}

asio::awaitable<void> NodeSession(tcp::socket socket,
                                  std::shared_ptr<const NodeEnv> env) {
  beast::tcp_stream w(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser serves each request, but `buffer` outlives the loop, so bytes already read
    // for the next request are kept.
    RequestParser r;
    r.header_limit(kHeaderLimit);
    r.body_limit(boost::none);
    // Heads must come in time; bodies and tunnels have no limit.
    w.expires_after(env->head_timeout);
    boost::system::error_code ec;
    {
      const HeadWait waiting(w.socket());
      // The wait marker lives only for the head read and ends before the deadline is lifted.
      std::tie(ec, std::ignore) =
          co_await http::async_read_header(w, buffer, r, kTuple);
    }
    w.expires_never();
    if (ec) {
      // Quiet ends close without an answer; any other read error gets a 400 and the connection is
      // closed.
      if (!IsQuietEnd(ec)) {
        stats::CountFailure(stats::Reason::kBadRequest);
        co_await Reply(w, 400, {}, true,
                       ErrorField(stats::Reason::kBadRequest));
      }
      break;
    }
    if (!RequestFramingValid(r)) {
      // Where this body ends is unknown, and with it where the next
      // request starts: the connection cannot go on.
      stats::CountFailure(stats::Reason::kBadRequest);
      co_await Reply(w, 400, {}, true, ErrorField(stats::Reason::kBadRequest));
      break;
    }
    // Repeated equal lengths are collapsed before the handlers and the next hop see the head.
    OneContentLength(r);
    if (!(co_await ServeNodeRequest(w, buffer, r, *env))) break;
  }
  boost::system::error_code ignored;
  // Sending is shut down before closing, so the peer sees an orderly end after the last reply.
  w.socket().shutdown(tcp::socket::shutdown_send, ignored);
  w.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> ServeNode(tcp::acceptor acceptor,
                                std::shared_ptr<const NodeEnv> env,
                                Lanes lanes) {
  std::string listen_text = env->lip;
  return AcceptLoop(
      std::move(acceptor), std::move(listen_text),
      [env](tcp::socket socket, const tcp::endpoint&) {
        // Every accepted socket gets its own session, and all sessions share the one `env` through
        // the shared pointer.
        return NodeSession(std::move(socket), env);
      },
      std::move(lanes));
}

}  // namespace tarvex::proxy
