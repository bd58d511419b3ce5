// The entry proxy's sessions: the request head read in time, an upstream
// picked for the request, and the failover: a request that its node failed
// before the application heard anything goes through one other node. The
// relays through a node are entry_relay.cc's.
//
// The wait on the controller also watches the application: when it goes
// away, the work behind it is cancelled at once.

#include "proxy/entry.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "controller/controller.h"
#include "log/log.h"
#include "proxy/asker.h"
#include "proxy/body.h"
#include "proxy/conn.h"
#include "proxy/head.h"
#include "proxy/replies.h"
#include "proxy/token.h"
#include "proxy/util.h"
#include "stats/stats.h"

namespace tarvex::proxy {

namespace {

// The upstream chosen for a request, or why there is none.
struct Upstream {
  std::string addr;  // empty: none after every attempt
  std::optional<controller::ProxyInfo> info;
  Error err;                    // the selection refused the request
  controller::Refusal refusal;  // with `err`: what the application hears
};

// Asks the controller for an upstream for a request holding it `duration`
// seconds, up to three times while it answers with an empty address.
asio::awaitable<Upstream> PickUpstream(const std::string& url,
                                       int64_t duration, const EntryEnv& env) {
  Upstream up;
  for (int attempt = 0; attempt < kUpstreamAttempts; ++attempt) {
    auto [addr, got, err, refusal] = co_await env.get_proxy_ip(url, duration);
    if (err) {
      up.err = err;
      up.refusal = refusal;
      co_return up;
    }
    if (!addr.empty()) {
      up.addr = std::move(addr);
      up.info = std::move(got);
      co_return up;
    }
    log::Errorln("get proxy fail: ", err, " ,重试次数：", attempt);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(env.retry_wait);
    co_await timer.async_wait(kTuple);
  }
  co_return up;
}

// The largest plain request body held whole, so that the request can go
// through another node when the first one fails it.
constexpr uint64_t kHeldBodyLimit = 64 * 1024;

// Reads the body of `r` whole into `held` when it has a declared length of
// at most `kHeldBodyLimit` and its sender does not wait to be told to go on.
// Returns false when the application went away or broke the body off.
asio::awaitable<bool> HoldBody(Asker app, RequestParser& r,
                               std::optional<std::string>& held) {
  const auto& req = r.get();
  if (RequestFraming(r) != Framing::kLength || r.chunked()) co_return true;
  const auto length = r.content_length();
  if (!length || *length > kHeldBodyLimit) co_return true;
  const auto expect = req.find(http::field::expect);
  if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    co_return true;
  }
  std::string body;
  body.reserve(static_cast<size_t>(*length));
  BodyReader reader(app.socket, app.hold, r);
  std::array<char, 16 * 1024> block;
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(block), kTuple);
    body.append(block.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return false;
  }
  if (!r.is_done()) co_return false;
  held = std::move(body);
  co_return true;
}

}  // namespace

bool IsLoalhost(std::string_view remote_addr) {
  return remote_addr.find("127.0.0.1") != std::string_view::npos ||
         remote_addr.find("localhost") != std::string_view::npos;
}

asio::awaitable<void> OwnReply(tcp::socket& w, const RequestParser& r,
                               KeepApp& keep, unsigned status,
                               std::string_view body, std::string_view fields) {
  const bool stay = keep.MayStay(r);
  std::string extra(fields);
  if (stay) extra += keep.Field(true);
  const auto ec = co_await Reply(w, status, body, !stay, extra);
  keep.kept = stay && !ec;
}

namespace {

// The 429 of a refused selection: whose refusal it is and when to ask again.
std::string RefusalFields(const controller::Refusal& refusal) {
  return std::string(ErrorField(refusal.reason)) + "Retry-After: " +
         std::to_string(std::max<int64_t>(refusal.retry_after.count(), 1)) +
         "\r\n";
}

// Another upstream for a request whose node at `failed` failed it; none
// when the selection has no other to give or refuses.
asio::awaitable<std::optional<Upstream>> Reselect(const std::string& url,
                                                  int64_t duration,
                                                  const std::string& failed,
                                                  const EntryEnv& env) {
  auto [addr, got, err, refusal] =
      co_await env.get_retry_ip(url, duration, failed);
  if (err || addr.empty() || addr == failed) co_return std::nullopt;
  if (got && got->Ops.ProxyType == 1) co_return std::nullopt;
  Upstream up;
  up.addr = std::move(addr);
  up.info = std::move(got);
  co_return up;
}

// Relays one request of a local application through an upstream, and
// through a second one when the first fails it before the application has
// heard anything. `duration` is the request's holding time, from its
// header or the configured default. Always true: a watch over it needs a
// result to pass on.
asio::awaitable<bool> Relay(Asker app, RequestParser& r, const EntryEnv& env,
                            KeepApp& keep, int64_t duration) {
  tcp::socket& w = app.socket;
  auto& req = r.get();
  const std::string url(req.target());
  const auto picked =
      co_await WhileWanted(app, PickUpstream(url, duration, env));
  if (!picked) co_return true;  // the application went away
  if (picked->err) {
    const std::string fields = RefusalFields(picked->refusal);
    co_await OwnReply(w, r, keep, 429, picked->err.Message(), fields);
    co_return true;
  }
  if (picked->addr.empty()) {
    stats::CountFailure(stats::Reason::kNoUpstream);
    co_await OwnReply(w, r, keep, 403, kNoProxyText,
                      ErrorField(stats::Reason::kNoUpstream));
    co_return true;
  }
  const std::optional<controller::ProxyInfo>& info = picked->info;
  const int64_t flow = info ? info->Ops.FlowLimit : 0;
  addControlHeader(req,
                   {{std::string(kSecurityHeader), env.codec->securityEncode()},
                    {std::string(kFlowHeader), std::to_string(flow)}});
  if (info && info->Ops.ProxyType == 1) {
    stats::CountFailure(stats::Reason::kNatUnsupported);
    const std::string fields =
        std::string(ErrorField(stats::Reason::kNatUnsupported)) +
        UpstreamField(picked->addr);
    co_await OwnReply(w, r, keep, 500, kNotSupportedText, fields);
    co_return true;
  }
  const bool tunnel = req.method() == http::verb::connect;
  std::optional<std::string> held;
  if (!tunnel && env.get_retry_ip) {
    if (!(co_await HoldBody(app, r, held))) co_return true;  // gone
  }
  Upstream up = *picked;
  // One more node at most, and only while the application has heard
  // nothing: a target's answer, whatever it says, is never retried.
  for (int attempt = 0;; ++attempt) {
    std::optional<NodeFault> fault;
    if (tunnel) {
      fault = co_await proxyHttpsRequest(app, r, up.addr, flow, env);
    } else {
      fault = co_await proxyRequest(app, r, up.addr, flow, env, held, keep);
    }
    // The failed node needs no check of its own: the selection checks every
    // address it hands out, and reports what it finds.
    if (!fault) co_return true;
    if (attempt == 0 && fault->retryable && env.get_retry_ip) {
      const auto next =
          co_await WhileWanted(app, Reselect(url, duration, up.addr, env));
      if (!next) co_return true;  // the application went away
      if (*next) {
        log::Errorln("retry through ", (*next)->addr, " after ", up.addr);
        up = std::move(**next);
        continue;
      }
    }
    const std::string fields =
        std::string(ErrorField(fault->reason)) + UpstreamField(up.addr);
    co_await OwnReply(w, r, keep, fault->status, fault->body, fields);
    co_return true;
  }
}

// Handles one request of a local application.
asio::awaitable<void> MidProxy(tcp::socket& w, const tcp::endpoint& remote,
                               beast::flat_buffer& wbuf, RequestParser& r,
                               const EntryEnv& env, KeepApp& keep) {
  if (!IsLoalhost(EndpointText(remote))) {
    stats::CountFailure(stats::Reason::kNotLocal);
    co_await Reply(w, 200, {}, true, ErrorField(stats::Reason::kNotLocal));
    co_return;
  }
  if (!env.codec->HasKey()) {
    stats::CountFailure(stats::Reason::kNoKey);
    co_await OwnReply(w, r, keep, 502, kNoKeyText,
                      ErrorField(stats::Reason::kNoKey));
    co_return;
  }
  // Read once for the request: every hand-out for it, and its wait's
  // service, take the same holding time.
  const int64_t duration =
      LocalHeaderFilter(r.get(), env.default_duration()).Duration;
  stats::AnswerTimer answer(stats::ServiceOf(duration));
  const Asker app{w, wbuf, nullptr, &answer};
  if (r.get().method() == http::verb::connect ||
      RequestFraming(r) != Framing::kNone) {
    co_await Relay(app, r, env, keep, duration);
    co_return;
  }
  // Nothing more is read from the application for this request: one watch
  // on it covers the whole relay.
  co_await WhileWantedWhole(app, [&r, &env, &keep, duration](Asker watched) {
    return Relay(watched, r, env, keep, duration);
  });
}

// Reads the next request head of an application within the head limit.
// The wait counts as idle: near the descriptor cap, the connection that
// has waited longest is closed first.
asio::awaitable<boost::system::error_code> ReadHead(tcp::socket& w,
                                                    beast::flat_buffer& buffer,
                                                    RequestParser& r,
                                                    Duration limit) {
  const HeadWait waiting(w);
  // A head that never completes must not hold the connection for ever.
  // Its expiry may already be queued when the head comes: `read` tells
  // the handler whether `w` is still there to close.
  auto read = std::make_shared<bool>(false);
  asio::steady_timer timer(w.get_executor(), limit);
  timer.async_wait([&w, read](boost::system::error_code timer_ec) {
    if (timer_ec || *read) return;
    boost::system::error_code ignored;
    w.close(ignored);
  });
  auto [ec, n] = co_await http::async_read_header(w, buffer, r, kTuple);
  *read = true;
  co_return ec;
}

// The largest room a connection waiting for its next request keeps for it.
constexpr size_t kIdleBufferRoom = 16 * 1024;

asio::awaitable<void> EntrySession(tcp::socket w, tcp::endpoint remote,
                                   std::shared_ptr<const EntryEnv> env) {
  beast::flat_buffer buffer;
  std::optional<RequestParser> r;
  bool unread = false;  // the last request's body was not taken whole
  for (;;) {
    r.emplace();
    r->header_limit(kHeaderLimit);
    r->body_limit(boost::none);
    if (const auto ec = co_await ReadHead(w, buffer, *r, env->head_timeout)) {
      if (!IsQuietEnd(ec)) {
        stats::CountFailure(stats::Reason::kBadRequest);
        co_await Reply(w, 400, {}, true,
                       ErrorField(stats::Reason::kBadRequest));
      }
      break;
    }
    if (!RequestFramingValid(*r)) {
      // A body whose end cannot be found is never sent on, and nothing
      // after it can be told apart from it.
      stats::CountFailure(stats::Reason::kBadRequest);
      co_await Reply(w, 400, {}, true, ErrorField(stats::Reason::kBadRequest));
      break;
    }
    OneContentLength(*r);
    const auto& req = r->get();
    KeepApp keep;
    keep.allowed = env->keep_app_connections && req.keep_alive() &&
                   req.method() != http::verb::connect;
    keep.http10 = req.version() < 11;
    co_await MidProxy(w, remote, buffer, *r, *env, keep);
    unread = !r->is_done();
    if (!keep.kept || !w.is_open()) break;
    // A pipelined request may wait in `buffer` already; an idle
    // connection holds no more room than a head needs.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferRoom) {
      buffer.shrink_to_fit();
    }
  }
  co_await EndConnection(w, unread);
}

}  // namespace

asio::awaitable<void> ServeEntry(tcp::acceptor acceptor,
                                 std::shared_ptr<const EntryEnv> env,
                                 Lanes lanes) {
  boost::system::error_code ec;
  std::string listen_text = EndpointText(acceptor.local_endpoint(ec));
  return AcceptLoop(
      std::move(acceptor), std::move(listen_text),
      [env](tcp::socket socket, const tcp::endpoint& remote) {
        return EntrySession(std::move(socket), remote, env);
      },
      std::move(lanes));
}

}  // namespace tarvex::proxy
