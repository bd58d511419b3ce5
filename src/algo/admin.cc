// The admin server's HTTP exchange: one POST on a connection of its own,
// driven to completion on a private io_context so that callers, who hold
// the account lock, see a plain blocking call with bounded time.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "algo/algo.h"
#include "utils/tls.h"

namespace tarvex::algo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// Each awaited step completes with an error code instead of throwing, so every failure can be
// written into `failure` as text.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Admin replies are small; a larger body is a broken or hostile server.
constexpr uint64_t kBodyLimit = 8 * 1024 * 1024;

// `base_url_mu` guards `base_url` for `SetBaseUrl` and `BaseUrl`, which may run on different
// threads; `BaseUrl` returns a copy taken under the lock.
std::mutex base_url_mu;
std::string base_url;

// Filled by `ParseUrl`: `host` is what is resolved, named in SNI and verified, while `host_header`
// is sent as the Host field unchanged.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // the authority as written
  std::string path;         // path and query
};

// At most five digits, so `n` cannot overflow; 0 and values above 65535 are refused. The result is
// written in canonical form, e.g. "08080" becomes "8080". `out` is left untouched on failure.
bool ParsePort(std::string_view s, std::string* out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  *out = std::to_string(n);
  return true;
}

// Splits an absolute http(s) URL. Refuses what cannot go on a request line
// safely: blanks, control characters, user information in the authority.
bool ParseUrl(std::string_view url, Target* t) {
  // Any space, control byte or DEL anywhere refuses the URL, so CR, LF or a blank cannot split the
  // request line or the Host field; bytes above 0x7f pass.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http") {
    t->tls = false;
    t->port = "80";
  } else if (scheme == "https") {
    t->tls = true;
    t->port = "443";
  } else {
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  // An '@' anywhere in the authority is refused, so user information can never be taken for the
  // host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  // Bracketed literal: "[::1]:8443" gives host "::1" and port "8443". "[::1]" keeps the scheme's
  // port, and anything after ']' other than ":port" is refused.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':');
             colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  if (!port.empty() && !ParsePort(port, &t->port)) return false;
  t->host = std::string(host);
  t->host_header = std::string(authority);
  // A path that is empty or starts with '?' gets a leading '/': "" becomes "/", "?a" becomes
  // "/?a".
  if (path.empty() || path.front() != '/') {
    t->path = "/" + std::string(path);
  } else {
    t->path = std::string(path);
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The "name=value" part of a Set-Cookie field, or none when it has no name.
std::optional<std::string> CookiePair(std::string_view field) {
  // Attributes after the first ';' are dropped and the name must be a token (no controls, blanks,
  // non-ASCII or separators); the value is only trimmed. " sid = abc ; Path=/" gives "sid=abc".
  std::string_view pair = Trim(field.substr(0, field.find(';')));
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(name) + "=" + std::string(value);
}

// The TLS settings are the same for every exchange; loading the system's
// roots once keeps each exchange cheap.
std::shared_ptr<ssl::context> ClientTlsContext(std::string* failure) {
  static std::once_flag once;
  static std::shared_ptr<ssl::context> ctx;
  // Runs once per process: when the roots cannot be loaded, `ctx` stays null for good and every
  // later https exchange fails without loading them again.
  std::call_once(once, [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (!utils::LoadTrustRoots(c->native_handle())) return;
    c->set_verify_mode(ssl::verify_peer);
    ctx = std::move(c);
  });
  if (!ctx) *failure = "tls: no trusted root certificates";
  return ctx;
}

// Writes the request and reads the reply. A failure before the body counts
// as a failed exchange (`failure`); a failure inside the body leaves
// `BodyComplete` false, which the callers report as an unreadable body.
template <typename Stream>
asio::awaitable<void> Talk(Stream& stream, Steady::time_point deadline,
                           http::request<http::string_body>& req,
                           HttpReply* reply, std::string* failure) {
  // The deadline on the lowest layer bounds the write and both reads together; running past it
  // ends the pending operation with an error.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) {
    *failure = "write: " + wec.message();
    co_return;
  }
  // This buffer is required to persist across the two reads.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [hec, hn] =
      co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (hec) {
    *failure = "read: " + hec.message();
    co_return;
  }
  // Status and cookies are kept as soon as the header is read, even if the body read fails
  // afterwards.
  reply->Status = parser.get().result_int();
  auto cookies = parser.get().equal_range(http::field::set_cookie);
  for (auto it = cookies.first; it != cookies.second; ++it) {
    if (auto pair = CookiePair(it->value())) {
      reply->SetCookies.push_back(std::move(*pair));
    }
  }
  bool complete = true;
  // The parser is already done after the header when the reply has no body, e.g. a Content-Length
  // of 0.
  if (!parser.is_done()) {
    auto [bec, bn] =
        co_await http::async_read(stream, buffer, parser, kUseTuple);
    complete = !bec;
  }
  // Whatever part of the body arrived is kept; `BodyComplete` tells the caller whether it is
  // whole.
  reply->Body = std::move(parser.get().body());
  reply->BodyComplete = complete;
}

// One deadline, `limits.Overall` from the start, bounds resolving, connecting, the handshake and
// the exchange; the connect step is further capped by `limits.Connect`.
asio::awaitable<void> Exchange(const Target& t,
                               http::request<http::string_body>& req,
                               PostLimits limits, HttpReply* reply,
                               std::string* failure) {
  auto ex = co_await asio::this_coro::executor;
  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = start + limits.Overall;
  const std::string dial = "dial tcp " + t.host + ":" + t.port + ": ";

  tcp::resolver resolver(ex);
  asio::steady_timer guard(ex);
  guard.expires_at(deadline);
  // The resolver has no timeout of its own, so this timer cancels it at the deadline; when the
  // guard is itself cancelled after the lookup, `ec` is set and nothing happens.
  guard.async_wait([&resolver](const boost::system::error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, endpoints] =
      co_await resolver.async_resolve(t.host, t.port, kUseTuple);
  guard.cancel();
  if (rec) {
    *failure = dial + "lookup: " + rec.message();
    co_return;
  }

  beast::tcp_stream tcp_stream(ex);
  // The earlier of the two limits wins: with Overall 30 s and 25 s already spent resolving, the
  // connect gets 5 s.
  tcp_stream.expires_at(std::min(Steady::now() + limits.Connect, deadline));
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
  if (cec) {
    *failure = dial + cec.message();
    co_return;
  }
  if (!t.tls) {
    co_await Talk(tcp_stream, deadline, req, reply, failure);
    co_return;
  }

  // `ctx` is a shared pointer held for the life of `stream`, which keeps a reference to the
  // context.
  std::shared_ptr<ssl::context> ctx = ClientTlsContext(failure);
  if (!ctx) co_return;
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx);
  boost::system::error_code literal_ec;
  // A successful parse means `host` is an IP literal; only names are put into SNI.
  asio::ip::make_address(t.host, literal_ec);
  // Server names go in SNI; IP literals may not.
  if (literal_ec &&
      !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    *failure = "tls: cannot set the server name";
    co_return;
  }
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  // The handshake and what follows get the overall deadline instead of the connect limit set
  // before.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [hec] =
      co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
  if (hec) {
    *failure = "tls handshake: " + hec.message();
    co_return;
  }
  co_await Talk(stream, deadline, req, reply, failure);
}

}  // namespace

void SetBaseUrl(std::string u) {
  std::lock_guard lock(base_url_mu);
  base_url = std::move(u);
}

std::string BaseUrl() {
  std::lock_guard lock(base_url_mu);
  return base_url;
}

// `reply` is reset first, so a failure never leaves fields from an earlier reply. `ReqErr` itself
// is returned only for a URL that `ParseUrl` refuses.
Error MyPost(const std::string& url, std::string_view content_type,
             const std::vector<std::string>& cookies, const std::string& body,
             HttpReply* reply, const PostLimits& limits) {
  *reply = HttpReply{};
  Target t;
  if (!ParseUrl(url, &t)) return ReqErr;

  // Version 11 is HTTP/1.1; the target is the path and query alone.
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, "tarvex");
  // Cookies are joined with "; ": {"a=1", "b=2"} gives "a=1; b=2". Without cookies no Cookie field
  // is sent.
  if (!cookies.empty()) {
    std::string joined;
    for (const std::string& c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req.set(http::field::cookie, joined);
  }
  req.set(http::field::content_type, content_type);
  req.body() = body;
  // Sets Content-Length from the body.
  req.prepare_payload();

  std::string failure;
  // A private context per call: `run` returns only once the exchange coroutine and its timers have
  // finished, which makes this call blocking.
  asio::io_context ioc(1);
  asio::co_spawn(ioc, Exchange(t, req, limits, reply, &failure),
                 [&failure](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     failure = ex.what();
                   } catch (...) {
                     failure = "unknown failure";
                   }
                 });
  ioc.run();
  // A status other than 2xx or a body read only in part is no failure here; callers judge those
  // from `reply`.
  if (!failure.empty()) {
    return Error::New("Post \"" + url + "\": " + failure);
  }
  // The empty error means the exchange went through.
  return {};
}

}  // namespace tarvex::algo
