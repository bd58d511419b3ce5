// The exit servers' plain requests: the node fetches the target itself,
// from its own address, over TLS for https targets.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
// After Asio: on Windows its socket headers must come first.
#include <openssl/ssl.h>

#include "controller/controller.h"
#include "log/log.h"
#include "proxy/internal.h"
#include "utils/tls.h"

namespace tarvex::proxy {

asio::ssl::context& NodeTlsContext() {
  static auto* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_peer);
    if (!utils::LoadTrustRoots(c->native_handle())) {
      log::Errorln(
          "no trusted root certificates: https targets cannot be verified");
    }
    return c;
  }();
  return *ctx;
}

namespace {

// A request the node could not carry out: the client hears the fixed text.
asio::awaitable<bool> Failed(beast::tcp_stream& w, const RequestParser& r,
                             bool keep, const std::string& text) {
  log::Errorln(text);
  stats::CountFailure(stats::Reason::kTargetFailed);
  const bool go_on = keep && r.is_done();
  const auto ec = co_await Reply(w, 500, kFetchFailedText, !go_on,
                                 ErrorField(stats::Reason::kTargetFailed));
  co_return go_on && !ec;
}

// Sends `head` to the target and, unless a body is still to follow, reads
// the answer's head.
template <class Stream>
asio::awaitable<boost::system::error_code> SendHead(
    Stream& target, const std::string& head, bool then_read,
    beast::flat_buffer& tbuf, std::optional<ResponseParser>& rp,
    bool head_request) {
  boost::system::error_code ec = co_await WriteText(target, head);
  if (!ec && then_read) {
    ec = co_await ReadFinalHead(target, tbuf, rp, head_request);
  }
  co_return ec;
}

// Sends the request to the target and copies the answer to the client,
// status line included, watching the client whenever it is not the one
// being read. Returns whether the client's connection can carry another
// request.
template <class Stream>
asio::awaitable<bool> Exchange(beast::tcp_stream& w, beast::flat_buffer& wbuf,
                               RequestParser& r, Stream& target,
                               const std::string& head, Framing framing,
                               bool expect_continue, bool keep,
                               const std::string& what) {
  const Asker client{w.socket(), wbuf};
  const bool has_body = framing != Framing::kNone;
  const bool head_request = r.get().method() == http::verb::head;
  beast::flat_buffer tbuf;
  std::optional<ResponseParser> rp;
  const auto sent = co_await WhileWanted(
      client, SendHead(target, head, !has_body, tbuf, rp, head_request));
  if (!sent) co_return false;  // the client went away
  boost::system::error_code ec = *sent;
  if (!ec && has_body) {
    if (expect_continue) co_await WriteText(w, kContinue);
    std::string no_url;
    const CopyResult up =
        co_await RelayBody(target, framing, w, wbuf, r, 0, std::move(no_url));
    if (up.err) {
      // Part of the body is gone; the connection cannot go on either way.
      const std::string text = what + up.err.Message();
      co_await Failed(w, r, false, text);
      co_return false;
    }
    const auto got = co_await WhileWanted(
        client, ReadFinalHead(target, tbuf, rp, head_request));
    if (!got) co_return false;
    ec = *got;
  }
  if (ec) {
    const std::string text =
        what +
        (ec == http::error::end_of_stream ? std::string("EOF") : ec.message());
    co_return co_await Failed(w, r, keep, text);
  }
  auto& res = rp->get();
  const Framing out = ResponseFraming(*rp, r.get().version() >= 11);
  const std::string codings = OtherCodings(res);
  if (const auto why = Unframable(res, out, codings); !why.empty()) {
    log::Errorln(what, why);
    co_await Reply(w, 502, why, true, ErrorField(kUnframableToken));
    co_return false;
  }
  const bool go_on = keep && r.is_done() && out != Framing::kUntilClose;
  RemoveHopByHop(res);
  // Only the node's own replies name a fault: a site cannot pass for one.
  res.erase(kErrorHeader);
  std::string reply;
  reply.reserve(1024);
  AppendResponseHead(reply, res.result_int(), res.reason(), res, out,
                     go_on ? "" : "Connection: close\r\n", codings);
  std::string no_url;
  const auto down = co_await WhileWanted(
      client,
      RelayBody(w, out, target, tbuf, *rp, -1, std::move(no_url), reply));
  co_return go_on&& down && !down->err;
}

asio::awaitable<boost::system::error_code> Handshake(
    asio::ssl::stream<beast::tcp_stream>& tls) {
  auto [ec] =
      co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  co_return ec;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<bool> Fetch(beast::tcp_stream& w, beast::flat_buffer& wbuf,
                            RequestParser& r, const NodeEnv& env, bool keep) {
  auto& req = r.get();
  Target t;
  if (ParseTarget(req.target(), t)) co_return false;  // abandoned: closed
  const std::string what = MethodWord(req.method_string()) + " \"" +
                           std::string(req.target()) + "\": ";
  if (t.scheme != "http" && t.scheme != "https") {
    const std::string text =
        what + "unsupported protocol scheme \"" + t.scheme + "\"";
    co_return co_await Failed(w, r, keep, text);
  }
  // The URL names the site; the Host the request came with could send it
  // to another virtual host. The connection to the target ends with this
  // exchange.
  Onward out;
  MakeOnward(r, t.path, t.authority, "Connection: close\r\n", out);

  const Asker client{w.socket(), wbuf};
  beast::tcp_stream target(co_await asio::this_coro::executor);
  const tcp::endpoint* local = env.bind_local ? &env.local : nullptr;
  const auto d = co_await WhileWanted(
      client, Dial(target.socket(), t.host_port, local, env.dial));
  if (!d) co_return false;  // the client went away
  if (d->ec) {
    const std::string text = what + d->text;
    co_return co_await Failed(w, r, keep, text);
  }
  if (t.scheme == "http") {
    const bool go_on =
        co_await Exchange(w, wbuf, r, target, out.head, out.framing,
                          out.expect_continue, keep, what);
    boost::system::error_code ignored;
    target.socket().close(ignored);
    co_return go_on;
  }

  if (env.tls == nullptr) {
    const std::string text = what + "no TLS client";
    co_return co_await Failed(w, r, keep, text);
  }
  asio::ssl::stream<beast::tcp_stream> tls(std::move(target), *env.tls);
  const std::string& host = t.host_port.host;
  if (!IsIpLiteral(host)) {
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(tls).expires_after(env.tls_handshake);
  const auto hec = co_await WhileWanted(client, Handshake(tls));
  beast::get_lowest_layer(tls).expires_never();
  if (!hec) co_return false;  // the client went away
  if (*hec) {
    const std::string text = what + hec->message();
    co_return co_await Failed(w, r, keep, text);
  }
  const bool go_on = co_await Exchange(w, wbuf, r, tls, out.head, out.framing,
                                       out.expect_continue, keep, what);
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls).socket().close(ignored);
  co_return go_on;
}

}  // namespace

asio::awaitable<bool> Httphandler(beast::tcp_stream& w,
                                  beast::flat_buffer& buffer, RequestParser& r,
                                  const NodeEnv& env, int64_t max_f) {
  // The node applies no cap of its own: the client counts the bytes.
  (void)max_f;
  const bool keep = r.get().keep_alive();
  if (env.local_err) {
    log::Errorln(env.local_err);
    stats::CountFailure(stats::Reason::kNodeOutboundAddress);
    const bool go_on = keep && r.is_done();
    const auto ec =
        co_await Reply(w, 503, kLocalAddressText, !go_on,
                       ErrorField(stats::Reason::kNodeOutboundAddress));
    co_return go_on && !ec;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool go_on = co_await Fetch(w, buffer, r, env, keep);
  const int64_t sample = controller::DelaySample(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start));
  if (env.exit) env.exit->Served(sample);
  if (env.input_metrics) co_await env.input_metrics(sample);
  co_return go_on;
}

}  // namespace tarvex::proxy
