// The exit servers' CONNECT requests: a tunnel from the node's own address
// to the target, bytes copied both ways until either side ends.

#include "proxy/node.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "controller/controller.h"
#include "controller/monitor.h"
#include "log/log.h"
#include "proxy/asker.h"
#include "proxy/conn.h"
#include "proxy/copy.h"
#include "proxy/head.h"
#include "proxy/replies.h"
#include "proxy/util.h"
#include "stats/stats.h"

namespace tarvex::proxy {

using namespace asio::experimental::awaitable_operators;

namespace {

std::string LocalText(beast::tcp_stream& w) {
  boost::system::error_code ec;
  const tcp::endpoint ep = w.socket().local_endpoint(ec);
  if (ec) return {};
  const asio::ip::address a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
         std::to_string(ep.port());
}

asio::awaitable<void> Tunnel(beast::tcp_stream& w, beast::flat_buffer& wbuf,
                             RequestParser& r, const NodeEnv& env,
                             std::string_view user) {
  const std::string authority(r.get().target());
  tcp::socket target(co_await asio::this_coro::executor);
  HostPort hp;
  DialResult d;
  if (Error err = SplitHostPort(authority, "", hp)) {
    d.ec = asio::error::invalid_argument;
    d.text = "dial tcp " + authority + ": " + err.Message();
  } else {
    const tcp::endpoint* local = env.bind_local ? &env.local : nullptr;
    // What the client sends meanwhile is held for the tunnel.
    auto dialled = co_await WhileWanted(
        Asker{w.socket(), wbuf},
        Dial(target, hp, local, env.tunnel_dial, &env.rules));
    if (!dialled) {
      // The client went away: so does the tunnel.
      boost::system::error_code ignored;
      w.socket().close(ignored);
      co_return;
    }
    d = std::move(*dialled);
  }
  boost::system::error_code ignored;
  if (d.ec == asio::error::access_denied) {
    co_await RefuseTarget(w, authority, user, d.text, true);
    w.socket().close(ignored);
    co_return;
  }
  if (d.ec) {
    stats::CountFailure(stats::Reason::kTargetUnreachable);
    co_await Reply(w, 503, d.text, true,
                   ErrorField(stats::Reason::kTargetUnreachable));
    log::Errorln("tcp dial fail: ", d.text);
    w.socket().close(ignored);
    co_return;
  }
  if (co_await WriteText(w, kTunnelEstablished)) {
    target.close(ignored);
    w.socket().close(ignored);
    co_return;
  }
  log::Infoln(LocalText(w));
  // Bytes that came with the head belong to the tunnel.
  if (wbuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(target, wbuf.data(), kTuple);
    wbuf.clear();
    if (ec) {
      target.close(ignored);
      w.socket().close(ignored);
      co_return;
    }
  }
  if (env.exit) env.exit->TunnelOpened();
  std::string down_url;
  std::string up_url;
  co_await (transferByConn(w.socket(), target, -1, std::move(down_url)) &&
            transferByConn(target, w.socket(), -1, std::move(up_url)));
  if (env.exit) env.exit->TunnelClosed();
}

}  // namespace

asio::awaitable<void> Httpshandler(beast::tcp_stream& w,
                                   beast::flat_buffer& buffer, RequestParser& r,
                                   const NodeEnv& env, int64_t max_f,
                                   std::string_view user) {
  // Tunnels are never capped on the node: the client counts the bytes.
  (void)max_f;
  if (env.local_err) {
    log::Errorln(env.local_err);
    stats::CountFailure(stats::Reason::kNodeOutboundAddress);
    co_await Reply(w, 503, kLocalAddressText, true,
                   ErrorField(stats::Reason::kNodeOutboundAddress));
    boost::system::error_code ignored;
    w.socket().close(ignored);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await Tunnel(w, buffer, r, env, user);
  // The sample covers the whole life of the tunnel.
  const int64_t sample = controller::DelaySample(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start));
  if (env.exit) env.exit->Served(sample);
  if (env.input_metrics) co_await env.input_metrics(sample);
}

}  // namespace tarvex::proxy
