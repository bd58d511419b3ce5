// A node that fails a request before the application heard anything costs
// the application nothing: the entry proxy goes once through another
// upstream. Every kind of node fault against every kind of request, and
// the application's view of what it got and from which node.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

#include "proxy/far_ends.h"

namespace tarvex::proxy {
namespace {

// The ways a node can fail a request.
enum class Fault {
  kRefused,         // nothing listens
  kResetMidHead,    // half a head, then a reset
  kSilent,          // takes the request, never answers
  kPassedOn,        // passes the request on to its site, then resets
  kNoOutbound,      // its 0x00002 refusal: no outbound address
  kOutboundByText,  // the 0x00002 text alone, as an older node or a site
  kRefusesToken,    // another key than the client's
};

// The site of an absolute URL, host:port.
std::string SiteOf(std::string_view url) {
  url.remove_prefix(std::string_view("http://").size());
  return std::string(url.substr(0, url.find('/')));
}

// Passes `req` on to its site as a plain request and waits for the answer's
// first bytes: the site has it.
asio::awaitable<void> PassOn(const http::request<http::string_body>& req) {
  const std::string site = SiteOf(req.target());
  const size_t colon = site.rfind(':');
  tcp::socket out(co_await asio::this_coro::executor);
  const tcp::endpoint to(asio::ip::make_address(site.substr(0, colon)),
                         static_cast<uint16_t>(std::stoi(site.substr(colon + 1))));
  auto [cec] = co_await out.async_connect(to, kTuple);
  if (cec) co_return;
  const std::string raw = std::string(req.method_string()) +
                          " /p HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(req.body().size()) + "\r\n\r\n" +
                          req.body();
  co_await asio::async_write(out, asio::buffer(raw), kTuple);
  char first[1];
  co_await out.async_read_some(asio::buffer(first), kTuple);
}

// One connection of a fake node: it reads the request and then fails as
// told.
asio::awaitable<void> ServeFaulty(tcp::socket s, Fault fault) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> p;
  p.body_limit(8 * 1024 * 1024);
  boost::system::error_code ignored;
  if (fault == Fault::kPassedOn) {
    auto [ec, n] = co_await http::async_read(s, buffer, p, kTuple);
    if (ec) co_return;
    if (p.get().method() != http::verb::connect) co_await PassOn(p.get());
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    co_return;
  }
  auto [ec, n] = co_await http::async_read_header(s, buffer, p, kTuple);
  if (ec) co_return;
  if (fault == Fault::kResetMidHead) {
    co_await asio::async_write(
        s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nConte")), kTuple);
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    co_return;
  }
  if (fault == Fault::kOutboundByText) {
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " +
        std::to_string(kLocalAddressText.size()) + "\r\nConnection: close\r\n\r\n" +
        std::string(kLocalAddressText);
    co_await asio::async_write(s, asio::buffer(reply), kTuple);
    s.close(ignored);
    co_return;
  }
  // Silent: everything is read, nothing ever answered.
  char block[16 * 1024];
  for (;;) {
    auto [rec, got] = co_await s.async_read_some(asio::buffer(block), kTuple);
    if (rec) break;
  }
}

asio::awaitable<void> FaultyNode(tcp::acceptor a, Fault fault) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), ServeFaulty(std::move(s), fault),
                   asio::detached);
  }
}

// The first upstream handed out: a node failing in the given way.
struct BadNode {
  BadNode(Loop& loop, Sink& sink, Fault fault) {
    switch (fault) {
      case Fault::kRefused:
        addr = ClosedAddr(loop);
        break;
      case Fault::kResetMidHead:
      case Fault::kSilent:
      case Fault::kPassedOn:
      case Fault::kOutboundByText: {
        tcp::acceptor a = Bind(loop.ioc(), "127.0.0.1");
        addr = Text(a.local_endpoint());
        asio::co_spawn(loop.ioc(), FaultyNode(std::move(a), fault),
                       asio::detached);
        break;
      }
      case Fault::kNoOutbound:
        // "[::1]" cannot be an outbound address.
        node.emplace(loop, sink, "127.0.0.1", "[::1]:3000");
        addr = node->addr();
        break;
      case Fault::kRefusesToken:
        node.emplace(loop, sink, "127.0.0.1", "", "fedcba9876543210");
        addr = node->addr();
        break;
    }
  }
  std::string addr;
  std::optional<Node> node;
};

class FailoverTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Entry::node_answer = kSilentNodeLimit;
  }
  // A silent node is given up on this soon; the limit also covers the
  // answer after a whole upload, so only cases with a silent node set it:
  // a megabyte across two hops takes longer on a slow host (a sanitizer,
  // Wine).
  static constexpr Duration kSilentNodeLimit = std::chrono::milliseconds(300);
};

// What the application gets when the request is not retried.
struct Unretried {
  const char* status_line;
  std::string body;  // empty: not compared (the failure's own words)
  const char* error;
};

// Every node fault against every kind of request. A request goes through
// another node only when nothing of it can have reached a site, or when it
// may reach its site twice; the site counts what it receives, and never
// sees an unsafe request twice.
TEST_F(FailoverTest, NodeFaultsAreRetriedOnlyWhereNoSiteCanSeeARequestTwice) {
  const EchoTarget far_end(loop);
  const std::string& far_addr = far_end.addr();
  Node good(loop, sink);

  const Unretried kUnreachable{"HTTP/1.1 502 Bad Gateway", "",
                               "node-unreachable"};
  struct FaultCase {
    const char* label;
    Fault fault;
    Unretried unretried;
    // Whether each request below goes through the second node: GET, empty
    // POST, 10 KiB POST, 1 MiB POST (streamed on), CONNECT.
    const char* retried;
  };
  const FaultCase kFaults[] = {
      // Nothing reached the node: even a streamed body is still unread.
      {"refused", Fault::kRefused, kUnreachable, "RRRRR"},
      {"reset mid-head", Fault::kResetMidHead, kUnreachable, "R---R"},
      {"silent", Fault::kSilent, kUnreachable, "R---R"},
      {"passed on, then reset", Fault::kPassedOn, kUnreachable, "R---R"},
      // The node's own refusal came before anything went on.
      {"0x00002", Fault::kNoOutbound,
       {"HTTP/1.1 503 Service Unavailable", std::string(kLocalAddressText),
        "node-outbound-address"},
       "RRR-R"},
      // Could be a site's answer: relayed as it is.
      {"0x00002 text alone", Fault::kOutboundByText,
       {"HTTP/1.1 503 Service Unavailable", std::string(kLocalAddressText),
        "(none)"},
       "R---R"},
      {"refused token", Fault::kRefusesToken,
       {"HTTP/1.1 502 Bad Gateway", std::string(kTokenRefusedText),
        "node-refused-token"},
       "RRR-R"},
  };
  enum class Kind { kPlain, kLargeBody, kConnect };
  struct RequestCase {
    const char* label;
    Kind kind;
    const char* method;
    size_t body;
  };
  const RequestCase kRequests[] = {
      {"GET", Kind::kPlain, "GET", 0},
      {"POST, no body", Kind::kPlain, "POST", 0},
      {"POST, 10 KiB body", Kind::kPlain, "POST", 10 * 1024},
      {"POST, 1 MiB body", Kind::kLargeBody, "POST", 1024 * 1024},
      {"CONNECT", Kind::kConnect, "CONNECT", 0},
  };
  for (const FaultCase& f : kFaults) {
    for (size_t k = 0; k < std::size(kRequests); ++k) {
      const RequestCase& rq = kRequests[k];
      const bool retried = f.retried[k] == 'R';
      SCOPED_TRACE(std::string(f.label) + " / " + rq.label);
      // A site of each case's own: whatever a failed node delivers late is
      // not counted for the next case.
      TargetServer target(loop, "127.0.0.1", [](const Seen& s, int) {
        return Answer(200, "got " + std::to_string(s.body.size()));
      });
      BadNode bad(loop, sink, f.fault);
      FakeUpstream fake;
      fake.PushNode(bad.addr);
      fake.PushNode(good.addr());
      Entry::node_answer =
          f.fault == Fault::kSilent ? kSilentNodeLimit : Duration::zero();
      Entry entry(loop, fake, &pool);
      Client app(entry.addr());
      if (rq.kind == Kind::kConnect) {
        app.Send("CONNECT " + far_addr + " HTTP/1.1\r\nHost: " + far_addr +
                 "\r\n\r\nhello");
        const std::string announced = "HTTP/1.0 200 OK\r\nTarvex-Upstream: " +
                                      good.addr() + "\r\n\r\n";
        std::string got;
        char buf[256];
        boost::system::error_code ec;
        while (!ec && got.size() < announced.size() + 10) {
          got.append(buf, app.socket().read_some(asio::buffer(buf), ec));
        }
        EXPECT_EQ(got, announced + "echo:hello");
        app.Send("bye");
        EXPECT_EQ(app.ReadToEnd(), "echo:bye");
      } else {
        const std::string body(rq.body, 'b');
        std::string request = std::string(rq.method) + " http://" +
                              target.addr() + "/p HTTP/1.1\r\nHost: t\r\n";
        if (rq.body > 0) {
          request += "Content-Length: " + std::to_string(rq.body) + "\r\n";
        }
        request += "\r\n" + body;
        const Raw reply = Split(app.ExchangeToEnd(request));
        if (retried) {
          EXPECT_EQ(reply.status_line, "HTTP/1.1 200 X");
          EXPECT_EQ(reply.body, "got " + std::to_string(rq.body));
          EXPECT_EQ(Field(reply, "Tarvex-Error"), "(none)");
          EXPECT_EQ(Field(reply, "Tarvex-Upstream"), good.addr());
        } else if (rq.kind != Kind::kLargeBody) {
          EXPECT_EQ(reply.status_line, f.unretried.status_line);
          if (!f.unretried.body.empty()) {
            EXPECT_EQ(reply.body, f.unretried.body);
          }
          EXPECT_EQ(Field(reply, "Tarvex-Error"), f.unretried.error);
          EXPECT_EQ(Field(reply, "Tarvex-Upstream"), bad.addr);
        } else {
          // A node that answers before it has the whole body may break the
          // upload off first: the fault is the node's either way.
          EXPECT_THAT(reply.status_line,
                      ::testing::AnyOf("HTTP/1.1 502 Bad Gateway",
                                       f.unretried.status_line));
          EXPECT_THAT(Field(reply, "Tarvex-Error"),
                      ::testing::AnyOf("node-unreachable", f.unretried.error));
          EXPECT_EQ(Field(reply, "Tarvex-Upstream"), bad.addr);
        }
        // The site saw the request once, or twice only when it was a GET
        // that the failed node had passed on before failing.
        const size_t seen = target.seen().size();
        const bool passed_on = f.fault == Fault::kPassedOn;
        const size_t expected = (passed_on ? 1u : 0u) + (retried ? 1u : 0u);
        EXPECT_EQ(seen, expected);
        if (std::string_view(rq.method) != "GET") {
          EXPECT_LE(seen, 1u);
        }
      }
      // One turn of the rate whatever happens; a retry is one more
      // hand-out.
      EXPECT_EQ(fake.calls().size(), 1u);
      EXPECT_EQ(fake.retry_calls().size(), retried ? 1u : 0u);
    }
  }
}

// A node whose health check fails while requests wait on it for their
// answers (a frozen node: connections open, nothing answered) holds them
// no longer: a GET goes through another node, anything else hears 502 at
// once.
TEST_F(FailoverTest, RequestsWaitingOnANodeFoundUnusableEndAtOnce) {
  Entry::node_answer = Duration::zero();  // a site may take its time
  TargetServer target(loop, "127.0.0.1", Always(200, "fine"));
  Node good(loop, sink);
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    BadNode frozen(loop, sink, Fault::kSilent);
    FakeUpstream fake;
    fake.PushNode(frozen.addr);
    fake.PushNode(good.addr());
    Entry entry(loop, fake, &pool);
    // The check's verdict may come before the request waits: it is given
    // until the application has its answer.
    std::atomic<bool> answered{false};
    std::thread checks([&] {
      while (!answered) {
        Entry::answer_waits.NodeUnusable(frozen.addr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const Raw reply = Split(Roundtrip(
        entry.addr(), std::string(method) + " http://" + target.addr() +
                          "/ HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"));
    answered = true;
    checks.join();
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 X");
      EXPECT_EQ(Field(reply, "Tarvex-Upstream"), good.addr());
    } else {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(Field(reply, "Tarvex-Error"), "node-unreachable");
      EXPECT_THAT(reply.body, HasSubstr("health check"));
      EXPECT_TRUE(fake.retry_calls().empty());
    }
  }
}

// A tunnel that no node can open is still answered.
TEST_F(FailoverTest, ConnectThroughTwoFailingNodesIsA502) {
  BadNode first(loop, sink, Fault::kResetMidHead);
  BadNode second(loop, sink, Fault::kResetMidHead);
  FakeUpstream fake;
  fake.PushNode(first.addr);
  fake.PushNode(second.addr);
  Entry entry(loop, fake, &pool);
  const Raw reply = Split(Roundtrip(
      entry.addr(), "CONNECT example.test:443 HTTP/1.1\r\nHost: e\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(Field(reply, "Tarvex-Error"), "node-unreachable");
  EXPECT_EQ(Field(reply, "Tarvex-Upstream"), second.addr);
  EXPECT_EQ(fake.retry_calls().size(), 1u);
}

TEST_F(FailoverTest, NoRetryWithoutAnotherAddressOrForASitesAnswer) {
  const std::string down = ClosedAddr(loop);
  TargetServer failing_site(loop, "127.0.0.1", Always(500, "site broke"));
  Node good(loop, sink);
  {
    SCOPED_TRACE("the allocation holds the failed address");
    FakeUpstream fake;
    fake.PushNode(down);  // every hand-out, the retry's too
    Entry entry(loop, fake, &pool);
    const Raw reply = Split(Roundtrip(
        entry.addr(), "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "node-unreachable");
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), down);
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.retry_calls().size(), 1u);
  }
  {
    SCOPED_TRACE("a site's 503 in the words of a node's refusal");
    TargetServer site(loop, "127.0.0.1",
                      Always(503, std::string(kLocalAddressText)));
    FakeUpstream fake;
    fake.PushNode(good.addr());
    fake.PushNode(down);
    Entry entry(loop, fake, &pool);
    const Raw reply = Split(Roundtrip(
        entry.addr(), "POST http://" + site.addr() +
                          "/ HTTP/1.1\r\nHost: e\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 503 X");
    EXPECT_EQ(reply.body, kLocalAddressText);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "(none)");
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), good.addr());
    EXPECT_EQ(site.seen().size(), 1u);
    EXPECT_TRUE(fake.retry_calls().empty());
  }
  {
    SCOPED_TRACE("a target's failure is the target's answer");
    FakeUpstream fake;
    fake.PushNode(good.addr());
    fake.PushNode(down);
    Entry entry(loop, fake, &pool);
    const Raw reply = Split(Roundtrip(
        entry.addr(), "GET http://" + failing_site.addr() +
                          "/ HTTP/1.1\r\nHost: e\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 X");
    EXPECT_EQ(reply.body, "site broke");
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "(none)");
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), good.addr());
    EXPECT_TRUE(fake.retry_calls().empty());
  }
}

TEST_F(FailoverTest, MismatchedKeyIsA502NamingTheLikelyCause) {
  TargetServer target(loop, "127.0.0.1", Always(200, "never"));
  Node other_key(loop, sink, "127.0.0.2", "", "fedcba9876543210");
  FakeUpstream fake;
  fake.PushNode(other_key.addr());  // no other node to go to
  Entry entry(loop, fake, &pool);
  for (const std::string& head :
       {"GET http://" + target.addr() + "/ HTTP/1.1\r\nHost: t\r\n\r\n",
        "CONNECT " + target.addr() + " HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(head);
    const Raw reply = Split(Roundtrip(entry.addr(), head));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(reply.body, kTokenRefusedText);
    EXPECT_THAT(reply.body, HasSubstr("securityKey"));
    EXPECT_THAT(reply.body, HasSubstr("clock"));
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "node-refused-token");
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), other_key.addr());
  }
  EXPECT_TRUE(target.seen().empty());
  EXPECT_EQ(target.connections(), 0);
}

}  // namespace
}  // namespace tarvex::proxy
