// The development admin server's HTTP side: an acceptor coroutine and one
// coroutine per connection on an io_context of its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "devadmin.h"

namespace tarvex::devadmin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// With this completion token, each awaited operation returns its error code in a tuple instead of
// throwing, so the loops below test ec themselves.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A body over 1048576 bytes makes the parser fail with an HTTP-category error, which Serve answers
// with 400.
constexpr uint64_t kBodyLimit = 1024 * 1024;
// Each read gets a fresh 60-second deadline. A client idle for longer has its read fail with a
// timeout, which is not in the HTTP category, so the connection closes without an answer.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Turns an Answer into a Beast response with a JSON content type. Set-Cookie is added only when
// one is given, and prepare_payload fills in Content-Length.
http::response<http::string_body> MakeResponse(const Answer& a,
                                               unsigned version,
                                               bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status),
                                        version};
  res.set(http::field::server, "tarvex-devadmin");
  res.set(http::field::content_type, "application/json;charset=utf-8");
  if (!a.set_cookie.empty()) res.set(http::field::set_cookie, a.set_cookie);
  res.keep_alive(keep_alive);
  res.body() = a.body;
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Serve(beast::tcp_stream stream, State* state) {
  // This buffer is required to persist across reads: it may already hold
  // the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    // A new parser is made for each request, because one parser reads one message. The body limit
    // must be set before the read starts.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) {
      // Only parser errors get an answer. end_of_stream, which means the peer closed between
      // requests, is excluded, and socket errors and timeouts just end the loop.
      if (ec.category() ==
              http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream) {
        // A request that is not HTTP or is too large still gets an answer.
        Answer a{
            400,
            R"({"msg":"bad request: )" + ec.message() + R"(","errCode":3})",
            {}};
        // The error reply is sent as HTTP/1.1 (11) and closes the connection, because the failed
        // request's own version is unknown.
        auto res = MakeResponse(a, 11, false);
        co_await http::async_write(stream, res, kUseTuple);
      }
      break;
    }
    const auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.cookie = std::string(req[http::field::cookie]);
    r.content_type = std::string(req[http::field::content_type]);
    r.body = req.body();
    // Handle takes the state's lock for the whole answer. The reply keeps the request's HTTP
    // version and its keep-alive choice.
    auto res = MakeResponse(state->Handle(r), req.version(), req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    // A write error, or a request that asked to close, ends the connection. Otherwise the same
    // buffer feeds the next parser.
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Half-closes the sending side so the peer sees the end of the last response. The error is
  // ignored because the stream is destroyed right after.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends only when Stop closes the acceptor. Any other accept error is skipped, so one failed accept
// does not stop the server.
asio::awaitable<void> Accept(tcp::acceptor* acceptor, State* state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return;
    }
    if (ec) continue;
    // Each connection runs detached on the same single-threaded executor. The completion handler
    // only prints an exception that escaped Serve, and it swallows types not derived from
    // std::exception.
    asio::co_spawn(acceptor->get_executor(),
                   Serve(beast::tcp_stream(std::move(socket)), state),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::cerr << "devadmin: connection failed: " << ex.what()
                                 << "\n";
                     } catch (...) {
                     }
                   });
  }
}

}  // namespace

struct Server::Impl {
  // The concurrency hint is 1: only the thread started in Start runs this context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint bound;  // read by other threads; the acceptor is not
  std::thread thread;
  std::mutex mu;
  // stopped is guarded by mu, so repeated or concurrent Stop calls post the shutdown only once.
  bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// Splits listen at its last colon, so an IPv6 host keeps its inner colons, and square brackets
// around the host are stripped. For example, "[::1]:0" gives host "::1" and port text "0".
std::unique_ptr<Server> Server::Start(State* state, std::string_view listen,
                                      Error* err) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    *err = Error::New("listen address must be ip:port");
    return nullptr;
  }
  std::string host(listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text(listen.substr(colon + 1));
  unsigned port = 0;
  // The port must be one to five digits. For example, "8866" accumulates 8, 88, 886, 8866, while
  // "99999" passes this check and is refused below by the 65535 test.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    if (port_ok) port = port * 10 + static_cast<unsigned>(c - '0');
  }
  boost::system::error_code ec;
  // make_address accepts only IP literals, so a host name such as "localhost" gets the same
  // refusal as a bad port.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || !port_ok || port > 65535) {
    *err = Error::New("listen address must be an IP literal and a port: " +
                      std::string(listen));
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  // Each step runs only if the ones before it succeeded, so ec ends up holding the first failure.
  // reuse_address lets a restarted server bind a port still in TIME_WAIT.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // bound is read after listen, so that a requested port 0 reports the port the system actually
  // chose.
  if (!ec) impl->bound = impl->acceptor.local_endpoint(ec);
  if (ec) {
    *err = Error::New("listen " + std::string(listen) + ": " + ec.message());
    return nullptr;
  }
  // The accept coroutine keeps work pending on ioc, so run does not return until Stop stops the
  // context.
  asio::co_spawn(impl->ioc, Accept(&impl->acceptor, state), asio::detached);
  // The thread captures the raw Impl pointer. Impl is owned by the Server, whose destructor calls
  // Stop before Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Address() const {
  const tcp::endpoint& ep = impl_->bound;
  // IPv6 addresses are bracketed, for example "[::1]:8866", so the result splits at its last colon
  // the same way Start parses it.
  if (ep.address().is_v6()) {
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

uint16_t Server::Port() const { return impl_->bound.port(); }

void Server::Wait() {
  // After Stop has joined the thread, joinable is false and Wait returns at once.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Closing the acceptor and stopping the context are posted so they run on the context's own
  // thread, the only one that touches the acceptor. ioc.stop also abandons every open connection.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->ioc.stop();
  });
  // The thread is not joined when Stop is called on that thread itself, where a join would block
  // forever. run returns there once the posted handler has stopped the context.
  if (impl_->thread.joinable() &&
      impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

}  // namespace tarvex::devadmin
