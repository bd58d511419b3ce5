// The exit servers' plain requests: the node fetches the target itself,
// from its own address, over TLS for https targets.

#include "proxy/node.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
// After Asio: on Windows its socket headers must come first.
#include <openssl/ssl.h>

#include "controller/controller.h"
#include "controller/monitor.h"
#include "log/log.h"
#include "proxy/asker.h"
#include "proxy/conn.h"
#include "proxy/copy.h"
#include "proxy/head.h"
#include "proxy/relay.h"
#include "proxy/replies.h"
#include "proxy/util.h"
#include "stats/stats.h"
#include "utils/conn_pool.h"
#include "utils/tls.h"

namespace tarvex::proxy {

asio::ssl::context& NodeTlsContext() {
  static auto* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_peer);
    // The session's own record buffers go back between records; those of
    // the stream around it go when it is parked (ParkTls).
    SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (!utils::LoadTrustRoots(c->native_handle())) {
      log::Errorln(
          "no trusted root certificates: https targets cannot be verified");
    }
    return c;
  }();
  return *ctx;
}

TargetConn::TargetConn() = default;
TargetConn::TargetConn(TargetConn&&) noexcept = default;
TargetConn& TargetConn::operator=(TargetConn&&) noexcept = default;
TargetConn::~TargetConn() = default;

void TargetConn::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

void ParkTls(TargetConn& c) {
  if (!c.tls) return;
  SSL* ssl = c.tls->native_handle();
  // The stream frees its session when it goes: this reference keeps it.
  SSL_up_ref(ssl);
  c.parked.reset(ssl);
  c.plain.emplace(beast::get_lowest_layer(*c.tls).release_socket());
  c.tls.reset();
  // The half of the buffer pair that the session still holds.
  SSL_set_bio(ssl, nullptr, nullptr);
}

void ResumeTls(TargetConn& c) {
  if (!c.parked) return;
  c.tls = std::make_unique<asio::ssl::stream<beast::tcp_stream>>(
      beast::tcp_stream(std::move(*c.plain)), c.parked.get());
  c.parked.release();  // the stream's now
  c.plain.reset();
}

tcp::socket& LowestSocket(TargetConn& c) {
  return c.tls ? LowestSocket(beast::get_lowest_layer(*c.tls)) : *c.plain;
}

TargetPool::Options TargetPoolOptions() {
  TargetPool::Options options;
  options.max_idle_per_peer = kTargetPoolIdlePerKey;
  options.max_idle_total = kTargetPoolIdleTotal;
  options.idle_limit = kPoolIdleLimit;
  // Sites often end idle connections within seconds; their descriptors go
  // then, not at the idle limit.
  options.watch = true;
  // Requests of one user come in on connections spread over the threads.
  options.any_lane = true;
  return options;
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

// How one exchange with the target went.
struct Outcome {
  bool go_on = false;     // the client's connection can carry another request
  bool reusable = false;  // the target's connection can serve another one
  // A kept connection turned out closed before any answer byte, and the
  // request can go again: nothing has been said to the client.
  bool stale = false;
};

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
// being read. `held`, when given, is the whole body of a request whose body
// has already been read from the client: it goes out with the head. With
// `may_retry`, a connection that ends before any answer byte comes back as
// stale, with nothing said to the client.
template <class Stream>
asio::awaitable<Outcome> Exchange(beast::tcp_stream& w, Asker client,
                                  RequestParser& r, Stream& target,
                                  const std::string& head, Framing framing,
                                  bool expect_continue, bool keep,
                                  const std::string& what,
                                  const std::string* held, bool may_retry) {
  Outcome result;
  const bool stream_body = framing != Framing::kNone && held == nullptr;
  const bool head_request = r.get().method() == http::verb::head;
  beast::flat_buffer tbuf;
  std::optional<ResponseParser> rp;
  std::string whole;
  const std::string* first = &head;
  if (held != nullptr) {
    whole.reserve(head.size() + held->size());
    whole.append(head).append(*held);
    first = &whole;
  }
  const auto sent = co_await WhileWanted(
      client, SendHead(target, *first, !stream_body, tbuf, rp, head_request));
  if (!sent) co_return result;  // the client went away
  boost::system::error_code ec = *sent;
  if (!ec && stream_body) {
    if (expect_continue) co_await WriteText(w, kContinue);
    const auto up = co_await RelayUpload(target, framing, w, client, r);
    if (!up) co_return result;  // the client went away
    if (up->err) {
      // Part of the body is gone; the connection cannot go on either way.
      const std::string text = what + up->err.Message();
      co_await Failed(w, r, false, text);
      co_return result;
    }
    const auto got = co_await WhileWanted(
        client, ReadFinalHead(target, tbuf, rp, head_request));
    if (!got) co_return result;
    ec = *got;
  }
  if (ec) {
    const bool nothing_came = tbuf.size() == 0 && (!rp || !rp->got_some());
    if (may_retry && nothing_came) {
      result.stale = true;
      co_return result;
    }
    const std::string text =
        what +
        (ec == http::error::end_of_stream ? std::string("EOF") : ec.message());
    result.go_on = co_await Failed(w, r, keep, text);
    co_return result;
  }
  auto& res = rp->get();
  const bool target_keeps = res.keep_alive();
  const Framing out = ResponseFraming(*rp, r.get().version() >= 11);
  const std::string codings = OtherCodings(res);
  if (const auto why = Unframable(res, out, codings); !why.empty()) {
    log::Errorln(what, why);
    stats::CountFailure(stats::Reason::kUnframable);
    co_await Reply(w, 502, why, true, ErrorField(stats::Reason::kUnframable));
    co_return result;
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
  const bool clean = down && !down->err;
  result.go_on = go_on && clean;
  // Only an answer that ended where its length or its chunks said, with
  // nothing after it and neither side asking to close, leaves the
  // connection fit for the next request.
  result.reusable = clean && keep && target_keeps && rp->is_done() &&
                    !rp->need_eof() && tbuf.size() == 0;
  co_return result;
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

// A new connection to the target: `failure` says why there is none, unless
// the client went away meanwhile (`gone`).
struct Opened {
  bool gone = false;
  std::string failure;
  bool forbidden = false;  // `failure` is the rule that refuses the target
};

asio::awaitable<Opened> Open(Asker client, const Target& t, const NodeEnv& env,
                             const std::string& what, TargetConn& conn) {
  Opened result;
  // Kept connections move between requests: they belong to no strand.
  tcp::socket socket(utils::Unstranded(co_await asio::this_coro::executor));
  const tcp::endpoint* local = env.bind_local ? &env.local : nullptr;
  const auto d = co_await WhileWanted(
      client, Dial(socket, t.host_port, local, env.dial, &env.rules));
  if (!d) {
    result.gone = true;
    co_return result;
  }
  if (d->ec == asio::error::access_denied) {
    result.forbidden = true;
    result.failure = d->text;
    co_return result;
  }
  if (d->ec) {
    result.failure = what + d->text;
    co_return result;
  }
  if (t.scheme == "http") {
    conn.plain.emplace(std::move(socket));
    co_return result;
  }
  if (env.tls == nullptr) {
    result.failure = what + "no TLS client";
    co_return result;
  }
  conn.tls = std::make_unique<asio::ssl::stream<beast::tcp_stream>>(
      beast::tcp_stream(std::move(socket)), *env.tls);
  auto& tls = *conn.tls;
  const std::string& host = t.host_port.host;
  if (!IsIpLiteral(host)) {
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(tls).expires_after(env.tls_handshake);
  const auto hec = co_await WhileWanted(client, Handshake(tls));
  beast::get_lowest_layer(tls).expires_never();
  if (!hec) {
    result.gone = true;
  } else if (*hec) {
    result.failure = what + hec->message();
  }
  co_return result;
}

// What a kept connection is filed under: the user, the server address the
// request came in on, the site and, over TLS, the name the site was asked
// for. Fields are split by a byte none of them can hold.
std::string TargetKey(std::string_view user, const std::string& lip,
                      const Target& t) {
  std::string key;
  key.reserve(user.size() + lip.size() + t.host_port.host.size() + 32);
  key.append(user).append(1, '\n').append(lip).append(1, '\n');
  key.append(t.scheme).append("://");
  key.append(t.host_port.host).append(1, ':').append(t.host_port.port);
  if (t.scheme == "https") {
    key.append(1, '\n');
    if (!IsIpLiteral(t.host_port.host)) key.append(t.host_port.host);
  }
  return key;
}

// Whether nothing of the site's is left unread on a connection: what
// follows an answer was never asked for.
bool NothingPending(TargetConn& conn) {
  if (conn.tls) {
    SSL* ssl = conn.tls->native_handle();
    return SSL_has_pending(ssl) == 0 &&
           BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
  }
  return conn.plain.has_value();
}

// A request's site and what goes to it, as `Fetch` worked them out.
struct Site {
  const Target& target;
  const std::string& what;  // the request, for the log: `GET "URL": `
  const std::string& key;   // of the kept connections, with `pooling`
  const Onward& out;
  bool keep;  // the client's connection goes on after this request
  bool pooling;
  std::string_view user;  // the account user of the request's token
};

// Fetches the request from its site, on a kept connection where there is
// one (and once more on a fresh one when that turns out closed), and copies
// the answer to the client. Whether the client's connection goes on. Only a
// request that may reach its site twice takes a kept connection: one the
// site closed under it cannot be told from one that took it, and sending
// it again could make a second order or payment.
asio::awaitable<bool> FetchFrom(beast::tcp_stream& w, Asker client,
                                RequestParser& r, const NodeEnv& env,
                                const Site& site) {
  const Target& t = site.target;
  const Onward& out = site.out;
  const std::string& what = site.what;
  const bool keep = site.keep;
  beast::flat_buffer& wbuf = client.hold;
  std::string held;
  bool body_held = out.framing == Framing::kNone;
  for (int attempt = 0;; ++attempt) {
    TargetConn conn;
    bool reused = false;
    if (attempt == 0 && site.pooling && SafeMethod(r.get().method())) {
      if (auto pooled = env.targets->Take(site.key, w.get_executor())) {
        conn = std::move(*pooled);
        ResumeTls(conn);
        reused = true;
      }
    }
    if (reused && out.framing == Framing::kLength) {
      // A body that came whole with the head is kept until the answer
      // starts: should the kept connection turn out closed, it can go again.
      const auto left = r.content_length_remaining();
      if (left && *left <= wbuf.size() && *left <= kCopyBufferSize) {
        const auto data = wbuf.data();
        held.assign(static_cast<const char*>(data.data()),
                    static_cast<size_t>(*left));
        body_held = true;
      }
    }
    if (!reused) {
      const Opened o = co_await Open(client, t, env, what, conn);
      if (o.gone) co_return false;
      if (o.forbidden) {
        const bool go_on = keep && r.is_done();
        const auto ec =
            co_await RefuseTarget(w, t.authority, site.user, o.failure, !go_on);
        co_return go_on && !ec;
      }
      if (!o.failure.empty()) co_return co_await Failed(w, r, keep, o.failure);
    }
    const std::string* again =
        attempt > 0 && out.framing != Framing::kNone ? &held : nullptr;
    const bool may_retry = reused && body_held;
    const Outcome o =
        conn.tls ? co_await Exchange(w, client, r, *conn.tls, out.head,
                                     out.framing, out.expect_continue, keep,
                                     what, again, may_retry)
                 : co_await Exchange(w, client, r, *conn.plain, out.head,
                                     out.framing, out.expect_continue, keep,
                                     what, again, may_retry);
    if (o.stale) continue;  // a fresh connection this time
    if (site.pooling && o.reusable && NothingPending(conn)) {
      ParkTls(conn);
      env.targets->Give(site.key, std::move(conn));
    }
    co_return o.go_on;
  }
}

asio::awaitable<bool> Fetch(beast::tcp_stream& w, beast::flat_buffer& wbuf,
                            RequestParser& r, const NodeEnv& env, bool keep,
                            std::string_view user) {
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
  // A client that closes after this request closes the target connection
  // with it; so does a node that keeps none.
  const bool pooling = env.targets != nullptr && keep;
  const std::string key = pooling ? TargetKey(user, env.lip, t) : "";
  // The URL names the site; the Host the request came with could send it
  // to another virtual host.
  Onward out;
  MakeOnward(r, t.path, t.authority, pooling ? "" : "Connection: close\r\n",
             out);

  const Asker client{w.socket(), wbuf};
  const Site site{t, what, key, out, keep, pooling, user};
  if (out.framing != Framing::kNone) {
    co_return co_await FetchFrom(w, client, r, env, site);
  }
  // Nothing more is read from the client for this request: one watch on it
  // covers the whole exchange.
  const auto go_on =
      co_await WhileWantedWhole(client, [&w, &r, &env, &site](Asker watched) {
        return FetchFrom(w, watched, r, env, site);
      });
  co_return go_on.value_or(false);
}

}  // namespace

asio::awaitable<bool> Httphandler(beast::tcp_stream& w,
                                  beast::flat_buffer& buffer, RequestParser& r,
                                  const NodeEnv& env, int64_t max_f,
                                  std::string_view user) {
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
  const bool go_on = co_await Fetch(w, buffer, r, env, keep, user);
  const int64_t sample = controller::DelaySample(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start));
  if (env.exit) env.exit->Served(sample);
  if (env.input_metrics) co_await env.input_metrics(sample);
  co_return go_on;
}

}  // namespace tarvex::proxy
