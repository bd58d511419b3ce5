// The proxy engine's servers: start-up, the local entry proxy with its two
// client relays, and the exit servers' connection handling up to the exit
// handlers (httpProxy.cc, httpsProxy.cc).

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include "controller/controller.h"
#include "log/log.h"
#include "proxy/internal.h"
#include "utils/listen.h"
#include "utils/memory.h"
#include "utils/outbound.h"

namespace tarvex::proxy {

using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------
// Message heads

Framing RequestFraming(const RequestParser& p) {
  if (p.chunked()) return Framing::kChunked;
  if (p.content_length().value_or(0) > 0) return Framing::kLength;
  return Framing::kNone;
}

Framing ResponseFraming(const ResponseParser& p, bool to_http11) {
  if (p.is_done()) return Framing::kNone;
  if (!p.chunked() && p.content_length()) return Framing::kLength;
  return to_http11 ? Framing::kChunked : Framing::kUntilClose;
}

namespace {

void AppendFields(std::string& out, const http::fields& fields, Framing framing,
                  std::string_view extra) {
  // A body framed afresh carries no length of its own.
  const bool drop_length =
      framing == Framing::kChunked || framing == Framing::kUntilClose;
  for (const auto& field : fields) {
    const http::field name = field.name();
    if (name == http::field::transfer_encoding ||
        (drop_length && name == http::field::content_length)) {
      continue;
    }
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  if (framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
  out += extra;
  out += "\r\n";
}

}  // namespace

void AppendRequestHead(std::string& out, std::string_view method,
                       std::string_view target, const http::fields& fields,
                       Framing framing, std::string_view extra) {
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  AppendFields(out, fields, framing, extra);
}

void AppendResponseHead(std::string& out, unsigned status,
                        std::string_view reason, const http::fields& fields,
                        Framing framing, std::string_view extra) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  if (reason.empty()) {
    out += http::obsolete_reason(http::int_to_status(status));
  } else {
    out += reason;
  }
  out += "\r\n";
  AppendFields(out, fields, framing, extra);
}

std::string SimpleReply(unsigned status, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(http::int_to_status(status));
  out += "\r\n";
  if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

bool TakeExpectContinue(http::fields& f) {
  const auto it = f.find(http::field::expect);
  if (it == f.end() || !beast::iequals(it->value(), "100-continue")) {
    return false;
  }
  f.erase(http::field::expect);
  return true;
}

std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = word[i] - 'A' + 'a';
  }
  return word;
}

bool IsQuietEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message ||
         ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

bool IsLoalhost(std::string_view remote_addr) {
  return remote_addr.find("127.0.0.1") != std::string_view::npos ||
         remote_addr.find("localhost") != std::string_view::npos;
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string text = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

std::string JoinHostPort(const HostPort& hp) {
  if (hp.host.find(':') != std::string::npos) {
    return "[" + hp.host + "]:" + hp.port;
  }
  return hp.host + ":" + hp.port;
}

asio::awaitable<void> DrainUnread(tcp::socket& s) {
  // Reads what the peer still sends, so that closing does not reset the
  // connection under a reply it has not read yet.
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < 256 * 1024) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
    total += n;
  }
}

// Ends a client connection after its reply: the reply goes out whole even
// when the request's body was never read.
asio::awaitable<void> EndConnection(tcp::socket& s, bool unread) {
  if (!s.is_open()) co_return;
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(500));
    co_await (DrainUnread(s) || timer.async_wait(kTuple));
  }
  s.close(ignored);
}

void LogSessionEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Errorln("connection failed: ", ex.what());
  } catch (...) {
    log::Errorln("connection failed");
  }
}

void SetNoDelay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// Accept failures that pass (no descriptor free, a connection gone before
// it was taken) are waited out; anything else ends the server.
bool AcceptFailurePasses(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

// Runs small jobs that must not hold up a data path thread: disk flushes,
// giving memory back.
asio::thread_pool& Background() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

// Counts the open connections of both servers and gives memory back to the
// system once many of them have closed since the last time.
class SessionCount {
 public:
  void Opened() {
    std::lock_guard l(mu_);
    peak_ = std::max(peak_, ++open_);
  }

  void Closed() {
    {
      std::lock_guard l(mu_);
      --open_;
      if (peak_ - open_ < kReleaseAfter || open_ > peak_ / 2 || pending_) {
        return;
      }
      pending_ = true;
    }
    // A little later, so that the rest of a burst has closed as well.
    auto timer = std::make_shared<asio::steady_timer>(Background(), kSettle);
    timer->async_wait([this, timer](boost::system::error_code) {
      {
        std::lock_guard l(mu_);
        pending_ = false;
        peak_ = open_;
      }
      CopyBufferPool().DropIdle();
      utils::ReleaseFreeMemory();
    });
  }

 private:
  static constexpr int64_t kReleaseAfter = 256;
  static constexpr std::chrono::milliseconds kSettle{500};
  std::mutex mu_;
  int64_t open_ = 0;
  int64_t peak_ = 0;
  bool pending_ = false;
};

SessionCount& Sessions() {
  static auto* count = new SessionCount();
  return *count;
}

// Accepts connections for ever and runs `session` for each on `lanes`. A
// passing failure (out of descriptors, a peer gone before the accept)
// pauses briefly; any other ends the server with one log line.
template <typename Session>
asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor,
                                 std::string listen_text, Session session,
                                 Lanes lanes) {
  std::vector<asio::any_io_executor>& to = lanes.executors;
  if (to.empty()) to.push_back(acceptor.get_executor());
  for (size_t next = 0;; next = (next + 1) % to.size()) {
    tcp::socket socket(
        lanes.one_thread_each
            ? to[next]
            : asio::any_io_executor(asio::make_strand(to[next])));
    // The peer's address comes with the accept, not from a call of its own.
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, kTuple);
    if (ec) {
      if (!AcceptFailurePasses(ec)) {
        if (ec != asio::error::operation_aborted) {
          log::Errorln("accept tcp ", listen_text, ": ", ec.message());
        }
        co_return;
      }
      asio::steady_timer pause(acceptor.get_executor());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    SetNoDelay(socket);
    auto ex = socket.get_executor();
    Sessions().Opened();
    asio::co_spawn(ex, session(std::move(socket), peer),
                   [](std::exception_ptr e) {
                     Sessions().Closed();
                     LogSessionEnd(e);
                   });
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections

asio::awaitable<DialResult> Dial(tcp::socket& socket, const HostPort& to,
                                 const tcp::endpoint* local, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = JoinHostPort(to);
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);

  uint16_t port = 0;
  const auto [end, perr] =
      std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (perr != std::errc() || end != to.port.data() + to.port.size()) {
    co_return DialResult{asio::error::invalid_argument,
                         "dial tcp " + addr + ": invalid port"};
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(
      to.host.empty() ? std::string_view("127.0.0.1") : to.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto found = co_await (resolver.async_resolve(to.host, to.port, kTuple) ||
                           timer.async_wait(kTuple));
    if (found.index() == 1) {
      co_return DialResult{asio::error::timed_out,
                           "dial tcp " + addr + ": i/o timeout"};
    }
    auto [rec, results] = std::get<0>(std::move(found));
    if (rec) {
      co_return DialResult{
          rec, "dial tcp: lookup " + to.host + ": " + rec.message()};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  boost::system::error_code last = asio::error::host_not_found;
  std::string step = "connect";
  for (const tcp::endpoint& ep : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (local != nullptr && local->protocol() != ep.protocol()) {
      last = asio::error::address_family_not_supported;
      continue;
    }
    socket.open(ep.protocol(), ec);
    if (!ec && local != nullptr) {
      if (local->port() == 0) utils::DeferLocalPortChoice(socket);
      socket.bind(*local, ec);
    }
    if (ec) {
      last = ec;
      step = "bind";
      continue;
    }
    auto done =
        co_await (socket.async_connect(ep, kTuple) || timer.async_wait(kTuple));
    if (done.index() == 1) {
      socket.close(ignored);
      co_return DialResult{asio::error::timed_out,
                           "dial tcp " + addr + ": i/o timeout"};
    }
    auto [cec] = std::get<0>(done);
    if (!cec) {
      SetNoDelay(socket);
      co_return DialResult{};
    }
    last = cec;
    step = "connect";
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return DialResult{
      last, "dial tcp " + addr + ": " + step + ": " + last.message()};
}

NodePool::Options NodePoolOptions() {
  NodePool::Options options;
  options.max_idle_per_peer = kPoolIdlePerNode;
  options.idle_limit = kPoolIdleLimit;
  return options;
}

// ---------------------------------------------------------------------------
// The local entry proxy

namespace {

asio::awaitable<controller::ProxyIpResult> getProxyIp(const http::fields& r,
                                                      const std::string& url,
                                                      const EntryEnv& env) {
  const std::string default_duration = env.default_duration();
  const LocalHeaderInfo hi = LocalHeaderFilter(r, default_duration);
  co_return co_await env.get_proxy_ip(url, hi.Duration);
}

// The node's answer to a request that has gone out.
struct Exchange {
  std::optional<ResponseParser> parser;
  beast::flat_buffer buffer;
  std::string failure;   // what went wrong; empty when an answer came
  bool reached = false;  // a connection to the node stood
};

// Sends the request head (and body) to the node and reads the answer's
// head. A pooled connection that turns out closed before any answer byte
// gets the request once more on a fresh connection, as long as no body
// byte has been taken from the application yet.
asio::awaitable<void> SendToNode(tcp::socket& conn, tcp::socket& w,
                                 beast::flat_buffer& wbuf, RequestParser& r,
                                 const std::string& head, Framing framing,
                                 bool expect_continue,
                                 const std::string& proxyIp,
                                 const HostPort& node, Duration dial,
                                 const EntryEnv& env, Exchange& x) {
  const bool head_request = r.get().method() == http::verb::head;
  bool body_taken = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    x.reached = false;
    std::optional<tcp::socket> pooled;
    if (attempt == 0 && env.pool != nullptr)
      pooled = env.pool->Take(proxyIp, w.get_executor());
    const bool reused = pooled.has_value();
    if (reused) {
      conn = std::move(*pooled);
    } else {
      conn = tcp::socket(utils::Unstranded(w.get_executor()));
      DialResult d = co_await Dial(conn, node, nullptr, dial);
      if (d.ec) {
        x.failure = std::move(d.text);
        co_return;
      }
    }
    x.reached = true;
    boost::system::error_code ec = co_await WriteText(conn, head);
    if (!ec && framing != Framing::kNone) {
      if (expect_continue) {
        expect_continue = false;
        co_await WriteText(w, kContinue);
      }
      body_taken = true;
      std::string no_url;
      CopyResult up =
          co_await RelayBody(conn, framing, w, wbuf, r, 0, std::move(no_url));
      if (up.err) {
        x.failure = up.err.Message();
        co_return;
      }
    }
    if (!ec) {
      x.buffer.clear();
      ec = co_await ReadFinalHead(conn, x.buffer, x.parser, head_request);
      if (!ec) co_return;
    }
    const bool nothing_came =
        x.buffer.size() == 0 && (!x.parser || !x.parser->got_some());
    boost::system::error_code ignored;
    conn.close(ignored);
    if (!(reused && nothing_came && !body_taken)) {
      x.failure = ec == http::error::end_of_stream ? "EOF" : ec.message();
      co_return;
    }
  }
}

// Copies the node's answer to the application and keeps the node's
// connection for the next request when the answer ended cleanly.
asio::awaitable<void> AnswerFromNode(tcp::socket& w, const RequestParser& r,
                                     tcp::socket& conn, Exchange& x,
                                     const std::string& proxyIp, int64_t max_f,
                                     std::string url, const EntryEnv& env) {
  ResponseParser& rp = *x.parser;
  auto& res = rp.get();
  const bool node_keeps = res.keep_alive();
  const Framing framing = ResponseFraming(rp, r.get().version() >= 11);
  RemoveHopByHop(res);
  std::string head;
  head.reserve(512);
  AppendResponseHead(head, res.result_int(), res.reason(), res, framing,
                     "Connection: close\r\n");
  const CopyResult down = co_await RelayBody(
      w, framing, conn, x.buffer, rp, max_f, std::move(url), head);
  if (!down.err && rp.is_done() && node_keeps && x.buffer.size() == 0 &&
      env.pool != nullptr) {
    env.pool->Give(proxyIp, std::move(conn));
    co_return;
  }
  boost::system::error_code ignored;
  conn.close(ignored);
}

}  // namespace

// Relays a plain request through the node at `proxyIp` and copies its
// answer back under the cap.
asio::awaitable<void> proxyRequest(tcp::socket& w, beast::flat_buffer& wbuf,
                                   RequestParser& r, const std::string& proxyIp,
                                   int64_t max_f, const EntryEnv& env) {
  auto& req = r.get();
  HostPort node;
  if (Error err = SplitHostPort(proxyIp, "80", node)) {
    log::Error("http://" + proxyIp + "/", " Parse is wrong: ", err);
    co_await Reply(w, 502, err.Message(), true);
    co_return;
  }
  std::string url;
  const std::string_view target = req.target();
  if (!target.empty() && target.front() == '/') {
    // A bare path names a resource of the node itself.
    url = "http://" + proxyIp + std::string(target);
  } else {
    Target parsed;
    if (ParseTarget(target, parsed)) co_return;  // abandoned: closed
    url.assign(target);
  }

  const bool expect_continue = TakeExpectContinue(req);
  AddClientDefaults(req, req.method_string());
  const Framing framing = RequestFraming(r);
  std::string head;
  head.reserve(1024);
  AppendRequestHead(head, req.method_string(), url, req, framing);

  tcp::socket conn(utils::Unstranded(w.get_executor()));
  Exchange x;
  co_await SendToNode(conn, w, wbuf, r, head, framing, expect_continue, proxyIp,
                      node, env.node_dial, env, x);
  if (!x.failure.empty()) {
    const std::string text =
        MethodWord(req.method_string()) + " \"" + url + "\": " + x.failure;
    log::Errorln("request : ", url, " err --- ", LastErrorPiece(text));
    co_await Reply(w, 502, text, true);
    co_return;
  }
  co_await AnswerFromNode(w, r, conn, x, proxyIp, max_f, std::move(url), env);
}

// Opens a tunnel through the node at `proxyIp` for a CONNECT request and
// copies both ways, each direction under the cap.
asio::awaitable<void> proxyHttpsRequest(tcp::socket& w,
                                        beast::flat_buffer& wbuf,
                                        RequestParser& r,
                                        const std::string& proxyIp,
                                        int64_t max_f, const EntryEnv& env) {
  auto& req = r.get();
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

  HostPort node;
  if (Error err = SplitHostPort(proxyIp, "80", node)) {
    co_await Reply(w, 503, err.Message(), true);
    co_return;
  }
  tcp::socket conn(utils::Unstranded(w.get_executor()));
  Exchange x;
  co_await SendToNode(conn, w, wbuf, r, head, Framing::kNone, false, proxyIp,
                      node, env.tunnel_dial, env, x);
  if (!x.failure.empty()) {
    if (!x.reached) {
      // The node could not be reached at all.
      co_await Reply(w, 503, x.failure, true);
    } else {
      log::Errorln(x.failure);
    }
    co_return;
  }
  ResponseParser& rp = *x.parser;
  if (rp.get().result_int() != 200) {
    // Refused: the application hears why, and no tunnel stands.
    auto& res = rp.get();
    const Framing framing = ResponseFraming(rp, req.version() >= 11);
    RemoveHopByHop(res);
    std::string reply;
    AppendResponseHead(reply, res.result_int(), res.reason(), res, framing,
                       "Connection: close\r\n");
    if (!(co_await WriteText(w, reply))) {
      std::string no_url;
      co_await RelayBody(w, framing, conn, x.buffer, rp, 0, std::move(no_url));
    }
    boost::system::error_code ignored;
    conn.close(ignored);
    co_return;
  }

  co_await WriteText(w, kTunnelEstablished);
  // Bytes that came with the heads belong to the tunnel.
  if (x.buffer.size() > 0) {
    co_await asio::async_write(w, x.buffer.data(), kTuple);
    x.buffer.clear();
  }
  if (wbuf.size() > 0) {
    co_await asio::async_write(conn, wbuf.data(), kTuple);
    wbuf.clear();
  }
  std::string up_url = authority;
  std::string down_url = authority;
  co_await (transferByConn(w, conn, max_f, std::move(down_url)) &&
            transferByConn(conn, w, max_f, std::move(up_url)));
}

namespace {

// Handles one request of a local application.
asio::awaitable<void> MidProxy(tcp::socket& w, const tcp::endpoint& remote,
                               beast::flat_buffer& wbuf, RequestParser& r,
                               const EntryEnv& env) {
  if (!IsLoalhost(EndpointText(remote))) {
    co_await Reply(w, 200, {}, true);
    co_return;
  }
  auto& req = r.get();
  RemoveHopByHop(req);
  const std::string url(req.target());
  std::string proxy_ip;
  std::optional<controller::ProxyInfo> info;
  for (int attempt = 0; attempt < kUpstreamAttempts; ++attempt) {
    auto [addr, got, err] = co_await getProxyIp(req, url, env);
    if (err) {
      co_await Reply(w, 429, err.Message(), true);
      co_return;
    }
    if (!addr.empty()) {
      proxy_ip = std::move(addr);
      info = std::move(got);
      break;
    }
    log::Errorln("get proxy fail: ", err, " ,重试次数：", attempt);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(env.retry_wait);
    co_await timer.async_wait(kTuple);
  }
  if (proxy_ip.empty()) {
    co_await Reply(w, 403, kNoProxyText, true);
    co_return;
  }
  const int64_t flow = info ? info->Ops.FlowLimit : 0;
  addControlHeader(req,
                   {{std::string(kSecurityHeader), env.codec->securityEncode()},
                    {std::string(kFlowHeader), std::to_string(flow)}});
  if (info && info->Ops.ProxyType == 1) {
    co_await Reply(w, 500, kNotSupportedText, true);
    co_return;
  }
  if (req.method() == http::verb::connect) {
    co_await proxyHttpsRequest(w, wbuf, r, proxy_ip, flow, env);
  } else {
    co_await proxyRequest(w, wbuf, r, proxy_ip, flow, env);
  }
}

asio::awaitable<void> EntrySession(tcp::socket w, tcp::endpoint remote,
                                   std::shared_ptr<const EntryEnv> env) {
  beast::flat_buffer buffer;
  RequestParser r;
  r.header_limit(kHeaderLimit);
  r.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(w, buffer, r, kTuple);
  if (ec) {
    if (!IsQuietEnd(ec)) co_await Reply(w, 400, {}, true);
    co_await EndConnection(w, false);
    co_return;
  }
  co_await MidProxy(w, remote, buffer, r, *env);
  co_await EndConnection(w, !r.is_done());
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

// ---------------------------------------------------------------------------
// The exit servers

bool checkandDeleteMidHeader(http::fields& r, const SecurityCodec& codec) {
  if (!codec.securityFilter(r)) return false;
  r.erase(kSecurityHeader);
  return true;
}

int64_t getAndDeleteFlow(http::fields& r) {
  const auto it = r.find(kFlowHeader);
  if (it == r.end()) return 0;
  int64_t v = 0;
  if (ParseInt64(it->value(), v) || v < 1) return 0;
  r.erase(kFlowHeader);
  return v;
}

asio::awaitable<void> MakeLocalAddress(NodeEnv& env) {
  const std::string_view lip = env.lip;
  const std::string text = std::string(lip.substr(0, lip.find(':'))) + ":0";
  HostPort hp;
  if (Error err = SplitHostPort(text, "0", hp, /*allow_zero=*/true)) {
    env.local_err = err;
    co_return;
  }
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
  env.local = found.begin()->endpoint();
  env.bind_local = true;
}

namespace {

// Serves one request of a keep-alive connection; false when the connection
// must end after it.
asio::awaitable<bool> ServeNodeRequest(beast::tcp_stream& w,
                                       beast::flat_buffer& buffer,
                                       RequestParser& r, const NodeEnv& env) {
  auto& req = r.get();
  const bool keep = req.keep_alive();
  if (TargetPath(req.target()) == kHealthPath) {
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
  if (!checkandDeleteMidHeader(req, *env.codec)) {
    // An empty answer; a CONNECT must not read as a tunnel that stands.
    const bool go_on = !tunnel && keep && r.is_done();
    const auto ec = co_await Reply(w, tunnel ? 403u : 200u, {}, !go_on);
    co_return go_on && !ec;
  }
  const int64_t max_f = getAndDeleteFlow(req);
  bool go_on = false;
  if (tunnel) {
    co_await Httpshandler(w, buffer, r, env, max_f);
  } else {
    go_on = co_await Httphandler(w, buffer, r, env, max_f);
  }
  if (env.flush) env.flush();
  co_return go_on;
}

asio::awaitable<void> NodeSession(tcp::socket socket,
                                  std::shared_ptr<const NodeEnv> env) {
  beast::tcp_stream w(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser r;
    r.header_limit(kHeaderLimit);
    r.body_limit(boost::none);
    // Heads must come in time; bodies and tunnels have no limit.
    w.expires_after(env->head_timeout);
    auto [ec, n] = co_await http::async_read_header(w, buffer, r, kTuple);
    w.expires_never();
    if (ec) {
      if (!IsQuietEnd(ec)) co_await Reply(w, 400, {}, true);
      break;
    }
    if (!(co_await ServeNodeRequest(w, buffer, r, *env))) break;
  }
  boost::system::error_code ignored;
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
        return NodeSession(std::move(socket), env);
      },
      std::move(lanes));
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// The reactor keeps a small record for every socket it has seen and never
// frees it, only reuses it. Made one by one while a thousand tunnels open,
// those records end up spread over all the memory the tunnels used, and
// keep it from going back to the system after they close. Made here at
// once, they sit together.
void ReserveSocketRecords(asio::io_context& ioc, size_t records) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: as many as there may be
    sockets.push_back(std::move(s));
  }
}

// The engine serves on the data path's io_contexts (the first shared with
// the metrics monitor): the acceptors sit on the first, and the connections
// are spread over all of them. One thread runs each, so a connection needs
// no strand. Their socket records are made before the first server starts.
const Lanes& EngineLanes() {
  static auto* lanes = [] {
    constexpr size_t kRecords = 4096;
    const auto& contexts = controller::DataPathContexts();
    auto* l = new Lanes{{}, /*one_thread_each=*/true};
    for (asio::io_context* c : contexts) {
      ReserveSocketRecords(*c,
                           std::max<size_t>(1024, kRecords / contexts.size()));
      l->executors.push_back(c->get_executor());
    }
    controller::StartDataPath();
    return l;
  }();
  return *lanes;
}

asio::io_context& EngineContext() {
  EngineLanes();
  return controller::DataPathContext();
}

std::shared_ptr<const SecurityCodec>& CodecSlot() {
  static auto* codec = new std::shared_ptr<const SecurityCodec>();
  return *codec;
}

std::shared_ptr<const SecurityCodec> ProgramCodec() {
  std::shared_ptr<const SecurityCodec> codec = CodecSlot();
  // Without a key no token can be made or accepted; each attempt says so.
  if (!codec)
    codec = std::make_shared<const SecurityCodec>("", controller::GetUser());
  return codec;
}

NodePool& ProgramPool() {
  static NodePool* pool = [] {
    auto* p = new NodePool(NodePoolOptions());
    asio::co_spawn(EngineContext(), utils::SweepPool(*p), asio::detached);
    return p;
  }();
  return *pool;
}

// Flushes the log files on a thread of their own: the data path never waits
// for a disk. Flushes asked for while one is queued are one flush.
void FlushSoon() {
  static std::atomic<bool> queued{false};
  if (!log::FlushPending() || queued.exchange(true)) return;
  asio::post(Background(), [] {
    queued = false;
    log::Flush();
  });
}

Error Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep,
             const std::string& addr) {
  boost::system::error_code ec;
  std::string step = "socket";
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // Every local address means the IPv4 ones too.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec && utils::kListenReuseAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec)
    return Error::New("listen tcp " + addr + ": " + step + ": " + ec.message());
  return {};
}

asio::awaitable<void> RunEntryProxy(uint64_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port > 65535) {
    log::Errorln("listen tcp " + addr + ": invalid port");
    co_return;
  }
  tcp::acceptor acceptor(EngineContext());
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<uint16_t>(port));
  if (Error err = Listen(acceptor, ep, addr)) {
    log::Errorln(err);
    co_return;
  }
  auto env = std::make_shared<EntryEnv>();
  env->get_proxy_ip = [](const std::string& url, int64_t duration) {
    return controller::GetProxyIp(url, duration);
  };
  env->default_duration = [] { return controller::GetWorkOptions().Duration; };
  env->codec = ProgramCodec();
  env->pool = &ProgramPool();
  co_await ServeEntry(std::move(acceptor), std::move(env), EngineLanes());
}

asio::awaitable<void> RunNodeServer(std::string lip) {
  auto env = std::make_shared<NodeEnv>();
  env->lip = lip;
  env->codec = ProgramCodec();
  env->input_metrics = [](int64_t ti) { return controller::InputMetircs(ti); };
  env->flush = FlushSoon;
  env->tls = &NodeTlsContext();  // made in advance by startNodProxy
  co_await MakeLocalAddress(*env);

  HostPort hp;
  if (Error err = SplitHostPort(lip, "0", hp, /*allow_zero=*/true)) {
    log::Errorln("listen tcp ", lip, ": ", err);
    co_return;
  }
  boost::system::error_code ec;
  uint16_t port = 0;
  std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  if (!hp.host.empty()) {
    const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      ep.address(literal);
    } else {
      tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [rec, found] =
          co_await resolver.async_resolve(hp.host, hp.port, kTuple);
      if (rec || found.empty()) {
        log::Errorln("listen tcp ", lip, ": lookup ", hp.host, ": ",
                     rec ? rec.message() : "no such host");
        co_return;
      }
      ep = found.begin()->endpoint();
    }
  }
  tcp::acceptor acceptor(EngineContext());
  Error err = Listen(acceptor, ep, lip);
  if (err && hp.host.empty()) {
    // A host without IPv6 listens on every IPv4 address instead.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    err =
        Listen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), lip);
  }
  if (err) {
    log::Errorln(err);
    co_return;
  }
  co_await ServeNode(std::move(acceptor), std::move(env), EngineLanes());
}

void LogTaskEnd(std::exception_ptr e) { LogSessionEnd(e); }

// Starts one exit server per configured server address.
void startNodProxy() {
  // Reading the trusted roots touches the disk: not on a server thread.
  NodeTlsContext();
  for (const config::ServerIp& s : controller::GetServerIp()) {
    std::string lip = s.Iadd;
    asio::co_spawn(EngineContext(), RunNodeServer(std::move(lip)), LogTaskEnd);
  }
}

}  // namespace

void SetSecurityCodec(SecurityCodec codec) {
  CodecSlot() = std::make_shared<const SecurityCodec>(std::move(codec));
}

void StarHttpProxy() {
  log::Infoln("start proxy for http/https");
  asio::co_spawn(EngineContext(), RunEntryProxy(controller::GetSerPort()),
                 LogTaskEnd);
  const std::string& mode = controller::GetWorkMod();
  if (mode == "Cli") {
    log::Info("use is cli");
  } else if (mode == "Nat") {
    log::Info("use is Nat");
  } else if (mode == "Nod" || mode == "Own") {
    log::Info("use is Nod");
    startNodProxy();
  }
}

}  // namespace tarvex::proxy
