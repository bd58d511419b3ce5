// The entry proxy's two relays through a node: a plain request as a proxy
// request, CONNECT as a tunnel. A node's failure before the application was
// sent anything comes back to the failover (entry.cc) as a fault.
//
// Every wait on the node or on the answer's body also watches the
// application: when it goes away, the work behind it is cancelled and the
// node's connection closed at once.

#include "proxy/entry.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>

#include "controller/answer_waits.h"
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

namespace tarvex::proxy {

using namespace asio::experimental::awaitable_operators;

namespace {

// The node's answer to a request that has gone out.
struct Exchange {
  std::optional<ResponseParser> parser;
  beast::flat_buffer buffer;
  std::string failure;   // what went wrong; empty when an answer came
  bool reached = false;  // a connection to the node stood
  bool sent = false;     // something of the request may have reached it
  bool gone = false;     // the application went away meanwhile
};

// What a request hears when a health check found its node unusable while
// it waited.
constexpr std::string_view kFoundUnusable =
    "the node's health check found it unusable";

// While a request waits on its node, a health check that finds the node
// unusable closes the node's connection, which ends every wait on it. The
// close is made on the request's own executor, and only while the watch
// stands: the connection is the request's until then.
class DeadNodeWatch {
 public:
  DeadNodeWatch(controller::AnswerWaits* waits, const std::string& addr,
                tcp::socket& conn, const asio::any_io_executor& ex)
      : waits_(waits), addr_(addr) {
    if (waits_ == nullptr) return;
    state_ = std::make_shared<State>();
    id_ = waits_->Enter(addr_, [state = state_, &conn, ex] {
      asio::post(ex, [state, &conn] {
        if (!state->watching) return;
        state->ended = true;
        boost::system::error_code ignored;
        conn.close(ignored);
      });
    });
  }
  ~DeadNodeWatch() {
    if (waits_ == nullptr) return;
    state_->watching = false;
    waits_->Leave(addr_, id_);
  }
  DeadNodeWatch(const DeadNodeWatch&) = delete;
  DeadNodeWatch& operator=(const DeadNodeWatch&) = delete;

  bool Ended() const { return state_ && state_->ended; }

 private:
  struct State {
    bool watching = true;
    bool ended = false;
  };
  controller::AnswerWaits* waits_;
  const std::string& addr_;
  std::shared_ptr<State> state_;
  controller::AnswerWaits::Id id_ = 0;
};

// Sends `head` to the node and, unless a body is still to follow, reads
// the answer's head.
asio::awaitable<boost::system::error_code> SendHead(tcp::socket& conn,
                                                    const std::string& head,
                                                    bool then_read, Exchange& x,
                                                    bool head_request) {
  boost::system::error_code ec = co_await WriteText(conn, head);
  if (!ec && then_read) {
    x.buffer.clear();
    ec = co_await ReadFinalHead(conn, x.buffer, x.parser, head_request);
  }
  co_return ec;
}

// Runs `work`, the sending of a request to a node and the reading of its
// answer's head, for at most `limit` (none when it is zero).
asio::awaitable<boost::system::error_code> HeadWithin(
    Duration limit, asio::awaitable<boost::system::error_code> work) {
  if (limit <= Duration::zero()) co_return co_await std::move(work);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (std::move(work) || timer.async_wait(kTuple));
  if (got.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(got);
}

// Sends the request head (and body) to the node and reads the answer's
// head, watching the application all the while but for the body, which
// comes from it. Only a request that may go twice (a safe method, or a
// CONNECT, whose head carries nothing of the application's) takes a kept
// connection; should that turn out closed before any answer byte, the
// request goes once more on a fresh one, as long as no body byte has been
// taken from the application yet.
asio::awaitable<void> SendToNode(tcp::socket& conn, Asker app, RequestParser& r,
                                 const std::string& head, Framing framing,
                                 bool expect_continue,
                                 const std::string& proxyIp,
                                 const HostPort& node, Duration dial,
                                 const EntryEnv& env, Exchange& x) {
  const http::verb method = r.get().method();
  const bool head_request = method == http::verb::head;
  const bool may_go_twice = SafeMethod(method) || method == http::verb::connect;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  bool body_taken = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    x.reached = false;
    std::optional<tcp::socket> pooled;
    if (attempt == 0 && may_go_twice && env.pool != nullptr)
      pooled = env.pool->Take(proxyIp, app.socket.get_executor());
    const bool reused = pooled.has_value();
    if (reused) {
      conn = std::move(*pooled);
    } else {
      conn = tcp::socket(utils::Unstranded(app.socket.get_executor()));
      const auto d = co_await WhileWanted(app, Dial(conn, node, nullptr, dial));
      if (!d) {
        x.gone = true;
        co_return;
      }
      if (d->ec) {
        x.failure = d->text;
        co_return;
      }
    }
    x.reached = true;
    x.sent = true;
    const DeadNodeWatch watch(env.answer_waits, proxyIp, conn, ex);
    const bool has_body = framing != Framing::kNone;
    auto sent = co_await WhileWanted(
        app, HeadWithin(env.node_answer,
                        SendHead(conn, head, !has_body, x, head_request)));
    if (!sent) {
      x.gone = true;
      co_return;
    }
    boost::system::error_code ec = *sent;
    if (!ec && has_body) {
      if (expect_continue) {
        expect_continue = false;
        co_await WriteText(app.socket, kContinue);
      }
      body_taken = true;
      const auto up = co_await RelayUpload(conn, framing, app.socket, app, r);
      if (!up) {
        x.gone = true;
        co_return;
      }
      stats::AddBytes(up->written, 0);
      if (up->err) {
        x.failure =
            watch.Ended() ? std::string(kFoundUnusable) : up->err.Message();
        co_return;
      }
      x.buffer.clear();
      auto got = co_await WhileWanted(
          app,
          HeadWithin(env.node_answer,
                     ReadFinalHead(conn, x.buffer, x.parser, head_request)));
      if (!got) {
        x.gone = true;
        co_return;
      }
      ec = *got;
    }
    if (!ec) co_return;
    const bool nothing_came =
        x.buffer.size() == 0 && (!x.parser || !x.parser->got_some());
    boost::system::error_code ignored;
    conn.close(ignored);
    if (watch.Ended()) {
      x.failure = kFoundUnusable;
      co_return;
    }
    if (!(reused && nothing_came && !body_taken)) {
      x.failure = ec == http::error::end_of_stream ? "EOF" : ec.message();
      co_return;
    }
  }
}

// The application's 502 for a node's answer whose codings it cannot be
// given, counted.
asio::awaitable<void> ReplyUnframable(tcp::socket& app, const RequestParser& r,
                                      KeepApp& keep, std::string_view why,
                                      const std::string& upstream) {
  stats::CountFailure(stats::Reason::kUnframable);
  const std::string fields =
      std::string(ErrorField(stats::Reason::kUnframable)) + upstream;
  co_await OwnReply(app, r, keep, 502, why, fields);
}

// Copies the node's answer to the application and keeps the node's
// connection for the next request when the answer ended cleanly; the
// application's stays for its next request too when `keep` allows and the
// answer is framed.
asio::awaitable<void> AnswerFromNode(Asker app, const RequestParser& r,
                                     tcp::socket& conn, Exchange& x,
                                     const std::string& proxyIp, int64_t max_f,
                                     std::string url, const EntryEnv& env,
                                     KeepApp& keep) {
  ResponseParser& rp = *x.parser;
  auto& res = rp.get();
  const bool node_keeps = res.keep_alive();
  const Framing framing = ResponseFraming(rp, r.get().version() >= 11);
  const std::string codings = OtherCodings(res);
  boost::system::error_code ignored;
  const std::string upstream = UpstreamField(proxyIp);
  if (const auto why = Unframable(res, framing, codings); !why.empty()) {
    conn.close(ignored);
    co_await ReplyUnframable(app.socket, r, keep, why, upstream);
    co_return;
  }
  // An answer that ends with its connection has no end the application
  // could find on a connection that stays; nor has a protocol switch.
  const bool stay = keep.MayStay(r) && framing != Framing::kUntilClose &&
                    res.result_int() != 101;
  RemoveHopByHop(res);
  std::string head;
  head.reserve(512);
  AppendResponseHead(head, res.result_int(), res.reason(), res, framing,
                     std::string(keep.Field(stay)) + upstream, codings);
  AnswerGoes(app);
  const auto down =
      co_await WhileWanted(app, RelayBody(app.socket, framing, conn, x.buffer,
                                          rp, max_f, std::move(url), head));
  if (down) stats::AddBytes(0, down->written);
  keep.kept = stay && down && !down->err && rp.is_done();
  if (down && !down->err && rp.is_done() && node_keeps &&
      x.buffer.size() == 0 && env.pool != nullptr) {
    env.pool->Give(proxyIp, std::move(conn));
    co_return;
  }
  conn.close(ignored);
  if (!down) app.socket.close(ignored);  // gone: nothing more to say to it
}

// Whether `res` names `reason` as its fault.
bool Names(const http::fields& res, stats::Reason reason) {
  return ErrorToken(res) == stats::kReasons[static_cast<size_t>(reason)].label;
}

// How an answer is known as the node's 0x00002 text: it cannot make its
// outbound address, so no request through it can go out.
enum class OutboundRefusal {
  kNo,
  kNamed,   // by its Tarvex-Error, which no site's answer can carry
  kByText,  // by its text alone: an older node's, or a site's that says so
};

OutboundRefusal NoOutboundAddress(const Exchange& x) {
  const auto& res = x.parser->get();
  if (res.result_int() != 503) return OutboundRefusal::kNo;
  if (Names(res, stats::Reason::kNodeOutboundAddress)) {
    return OutboundRefusal::kNamed;
  }
  const auto length = x.parser->content_length();
  if (!length || *length != kLocalAddressText.size() ||
      x.buffer.size() < kLocalAddressText.size()) {
    return OutboundRefusal::kNo;
  }
  const std::string_view got(static_cast<const char*>(x.buffer.data().data()),
                             kLocalAddressText.size());
  return got == kLocalAddressText ? OutboundRefusal::kByText
                                  : OutboundRefusal::kNo;
}

// The node's own refusal of the request, when its answer is one: the token
// refused (to a CONNECT, an empty 403 says so too) or no outbound address.
// `fault` becomes that refusal, counted, and the node's connection closes.
// A refusal named as the node's came before anything went on, so the
// request may go to another node when it can go whole; one known by its
// text alone may be a site's answer, and is taken for the node's only where
// a second delivery would do no harm (`may_go_twice`), else relayed as it
// is.
std::optional<NodeFault> NodeRefusal(const Exchange& x, bool tunnel,
                                     bool may_go_twice, tcp::socket& conn,
                                     NodeFault fault) {
  const auto& res = x.parser->get();
  // An older node refuses a tunnel's token with a bare 403; a 403 that
  // names another kind (a target the node does not serve) is no refusal of
  // the token.
  if (Names(res, stats::Reason::kNodeRefusedToken) ||
      (tunnel && res.result_int() == 403 && ErrorToken(res).empty())) {
    fault.status = 502;
    fault.body = kTokenRefusedText;
    fault.reason = stats::Reason::kNodeRefusedToken;
  } else if (const OutboundRefusal how = NoOutboundAddress(x);
             how == OutboundRefusal::kNamed ||
             (how == OutboundRefusal::kByText && may_go_twice)) {
    fault.status = 503;
    fault.body = kLocalAddressText;
    fault.reason = stats::Reason::kNodeOutboundAddress;
  } else {
    return std::nullopt;
  }
  stats::CountFailure(fault.reason);
  boost::system::error_code ignored;
  conn.close(ignored);
  return fault;
}

}  // namespace

asio::awaitable<std::optional<NodeFault>> proxyRequest(
    Asker app, RequestParser& r, const std::string& proxyIp, int64_t max_f,
    const EntryEnv& env, const std::optional<std::string>& held,
    KeepApp& keep) {
  auto& req = r.get();
  NodeFault fault;
  // Only a request that can be sent again whole is worth another node, and
  // once something of it may have reached the node, only one that may
  // reach its site twice.
  const bool whole = held.has_value() || RequestFraming(r) == Framing::kNone;
  const bool may_go_twice = whole && SafeMethod(req.method());
  fault.retryable = whole;
  HostPort node;
  if (Error err = SplitHostPort(proxyIp, "80", node)) {
    log::Error("http://" + proxyIp + "/", " Parse is wrong: ", err);
    stats::CountFailure(stats::Reason::kNodeUnreachable);
    fault.body = err.Message();
    co_return fault;
  }
  std::string url;
  std::string host;
  const std::string_view target = req.target();
  if (!target.empty() && target.front() == '/') {
    // A bare path names a resource of the node itself.
    url = "http://" + proxyIp + std::string(target);
  } else {
    Target parsed;
    if (ParseTarget(target, parsed)) co_return std::nullopt;  // closed
    url.assign(target);
    // The URL names the site; a Host of the application's own could send
    // the request to another virtual host.
    host = std::move(parsed.authority);
  }
  Onward out;
  MakeOnward(r, url, host, {}, out);
  if (held) {
    // The body goes out with the head, as one piece.
    out.head += *held;
    out.framing = Framing::kNone;
  }

  tcp::socket conn(utils::Unstranded(app.socket.get_executor()));
  Exchange x;
  co_await SendToNode(conn, app, r, out.head, out.framing, out.expect_continue,
                      proxyIp, node, env.node_dial, env, x);
  boost::system::error_code ignored;
  if (x.gone) {
    conn.close(ignored);
    co_return std::nullopt;
  }
  if (!x.failure.empty()) {
    const std::string text =
        MethodWord(req.method_string()) + " \"" + url + "\": " + x.failure;
    log::Errorln("request : ", url, " err --- ", LastErrorPiece(text));
    stats::CountFailure(stats::Reason::kNodeUnreachable);
    conn.close(ignored);
    fault.body = text;
    // Nothing written: nothing of the body was taken from the application.
    fault.retryable = !x.sent || may_go_twice;
    co_return fault;
  }
  // A held body went out with the head.
  if (held) stats::AddBytes(held->size(), 0);
  // The node's empty refusal would read as a site's empty success.
  if (auto refused = NodeRefusal(x, false, may_go_twice, conn, fault)) {
    co_return refused;
  }
  // A fault the node names (it strips the field from sites' answers) is the
  // node's own word to the application, passed on as it came: the
  // application saw a failure, and the page counts it.
  if (const auto named = stats::ReasonFromLabel(ErrorToken(x.parser->get()))) {
    stats::CountFailure(*named);
  }
  stats::CountRelayed(stats::Relay::kHttp);
  co_await AnswerFromNode(app, r, conn, x, proxyIp, max_f, std::move(url), env,
                          keep);
  co_return std::nullopt;
}

asio::awaitable<std::optional<NodeFault>> proxyHttpsRequest(
    Asker app, RequestParser& r, const std::string& proxyIp, int64_t max_f,
    const EntryEnv& env) {
  tcp::socket& w = app.socket;
  beast::flat_buffer& wbuf = app.hold;
  auto& req = r.get();
  RemoveHopByHop(req);
  const std::string authority(req.target());
  http::fields fields;
  copyHttpHeader(fields, req);
  fields.erase(http::field::host);
  if (fields.find(http::field::user_agent) == fields.end()) {
    fields.insert(http::field::user_agent, kDefaultUserAgent);
  }
  std::string head;
  head.reserve(1024);
  const std::string host_line = "Host: " + authority + "\r\n";
  head += "CONNECT ";
  head += authority;
  head += " HTTP/1.1\r\n";
  head += host_line;
  AppendFields(head, fields, Framing::kNone, {});

  NodeFault fault;
  // Nothing the application sent after its head goes on before the tunnel
  // is announced, and the CONNECT itself asks the site for nothing.
  fault.retryable = true;
  HostPort node;
  if (Error err = SplitHostPort(proxyIp, "80", node)) {
    stats::CountFailure(stats::Reason::kNodeUnreachable);
    fault.status = 503;
    fault.body = err.Message();
    co_return fault;
  }
  tcp::socket conn(utils::Unstranded(w.get_executor()));
  Exchange x;
  // What the application sends after its CONNECT head is held for the
  // tunnel while the node answers.
  co_await SendToNode(conn, app, r, head, Framing::kNone, false, proxyIp, node,
                      env.tunnel_dial, env, x);
  boost::system::error_code ignored;
  if (x.gone) {
    conn.close(ignored);
    co_return std::nullopt;
  }
  if (!x.failure.empty()) {
    stats::CountFailure(stats::Reason::kNodeUnreachable);
    conn.close(ignored);
    // 503: the node could not be reached at all; 502: it failed the
    // request.
    if (x.reached) log::Errorln(x.failure);
    fault.status = x.reached ? 502 : 503;
    fault.body = x.failure;
    co_return fault;
  }
  ResponseParser& rp = *x.parser;
  const std::string upstream = UpstreamField(proxyIp);
  if (rp.get().result_int() != 200) {
    auto& res = rp.get();
    if (auto refused = NodeRefusal(x, true, true, conn, fault)) {
      co_return refused;
    }
    // The target could not be reached, or the node does not connect to
    // it: the application hears why, and no tunnel stands.
    stats::CountFailure(stats::ReasonFromLabel(ErrorToken(res))
                            .value_or(stats::Reason::kTargetUnreachable));
    const Framing framing = ResponseFraming(rp, req.version() >= 11);
    const std::string codings = OtherCodings(res);
    if (const auto why = Unframable(res, framing, codings); !why.empty()) {
      conn.close(ignored);
      KeepApp tunnel_ends;  // a CONNECT never leaves the connection
      co_await ReplyUnframable(w, r, tunnel_ends, why, upstream);
      co_return std::nullopt;
    }
    RemoveHopByHop(res);
    std::string reply;
    AppendResponseHead(reply, res.result_int(), res.reason(), res, framing,
                       "Connection: close\r\n" + upstream, codings);
    std::string no_url;
    co_await WhileWanted(app, RelayBody(w, framing, conn, x.buffer, rp, 0,
                                        std::move(no_url), reply));
    conn.close(ignored);
    co_return std::nullopt;
  }

  // The line both proxies announce a tunnel with, and which node carries it.
  std::string established(kTunnelEstablished);
  established.insert(established.size() - 2, upstream);
  co_await WriteText(w, established);
  AnswerGoes(app);
  // Bytes that came with the heads belong to the tunnel.
  if (x.buffer.size() > 0) {
    co_await asio::async_write(w, x.buffer.data(), kTuple);
    x.buffer.clear();
  }
  x.buffer.shrink_to_fit();  // an idle tunnel holds no read room
  if (wbuf.size() > 0) {
    co_await asio::async_write(conn, wbuf.data(), kTuple);
    wbuf.clear();
  }
  stats::CountRelayed(stats::Relay::kConnect);
  stats::TunnelOpened();
  std::string up_url = authority;
  std::string down_url = authority;
  const auto [down, up] =
      co_await (transferByConn(w, conn, max_f, std::move(down_url)) &&
                transferByConn(conn, w, max_f, std::move(up_url)));
  stats::TunnelClosed();
  stats::AddBytes(up, down);
  co_return std::nullopt;
}

}  // namespace tarvex::proxy
