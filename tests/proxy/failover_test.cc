// A node that fails a request before the application heard anything costs
// the application nothing: the entry proxy goes once through another
// upstream. Every kind of node fault against every kind of request, and
// the application's view of what it got and from which node.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/asio/write.hpp>

#include "proxy/engine_fixture.h"

namespace tarvex::proxy {
namespace {

// The ways a node can fail a request.
enum class Fault {
  kRefused,         // nothing listens
  kResetMidHead,    // half a head, then a reset
  kSilent,          // takes the request, never answers
  kNoOutbound,      // its 0x00002 text: it cannot make its outbound address
  kRefusesToken,    // another key than the client's
};

// One connection of a fake node: it reads the request's head and then
// fails as told.
asio::awaitable<void> ServeFaulty(tcp::socket s, Fault fault) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> p;
  auto [ec, n] = co_await http::async_read_header(s, buffer, p, kTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  if (fault == Fault::kResetMidHead) {
    co_await asio::async_write(
        s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nConte")), kTuple);
    s.set_option(asio::socket_base::linger(true, 0), ignored);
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
      case Fault::kSilent: {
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
    // A silent node is given up on quickly.
    Entry::node_answer = std::chrono::milliseconds(300);
  }
};

// What the application gets when the request is not retried.
struct Unretried {
  const char* status_line;
  std::string body;  // empty: not compared (the failure's own words)
  const char* error;
};

TEST_F(FailoverTest, NodeFaultsAreRetriedOnceThroughAnotherNode) {
  TargetServer target(loop, "127.0.0.1", [](const Seen& s, int) {
    return Answer(200, "got " + std::to_string(s.body.size()));
  });
  const EchoTarget far_end(loop);
  const std::string& far_addr = far_end.addr();
  Node good(loop, sink);

  struct FaultCase {
    const char* label;
    Fault fault;
    Unretried unretried;
  };
  const FaultCase kFaults[] = {
      {"refused", Fault::kRefused, {"HTTP/1.1 502 Bad Gateway", "",
                                    "node-unreachable"}},
      {"reset mid-head", Fault::kResetMidHead,
       {"HTTP/1.1 502 Bad Gateway", "", "node-unreachable"}},
      {"silent", Fault::kSilent,
       {"HTTP/1.1 502 Bad Gateway", "", "node-unreachable"}},
      {"0x00002", Fault::kNoOutbound,
       {"HTTP/1.1 503 Service Unavailable", std::string(kLocalAddressText),
        "node-outbound-address"}},
      {"refused token", Fault::kRefusesToken,
       {"HTTP/1.1 502 Bad Gateway", std::string(kTokenRefusedText),
        "node-refused-token"}},
  };
  enum class Kind { kNoBody, kSmallBody, kLargeBody, kConnect };
  struct RequestCase {
    const char* label;
    Kind kind;
    size_t body;
    bool retried;
  };
  const RequestCase kRequests[] = {
      {"plain, no body", Kind::kNoBody, 0, true},
      {"plain, 10 KiB body", Kind::kSmallBody, 10 * 1024, true},
      {"plain, 1 MiB body", Kind::kLargeBody, 1024 * 1024, false},
      {"CONNECT", Kind::kConnect, 0, true},
  };
  for (const FaultCase& f : kFaults) {
    for (const RequestCase& rq : kRequests) {
      SCOPED_TRACE(std::string(f.label) + " / " + rq.label);
      BadNode bad(loop, sink, f.fault);
      FakeUpstream fake;
      fake.PushNode(bad.addr);
      fake.PushNode(good.addr());
      Entry entry(loop, fake, &pool);
      Client app(entry.addr());
      Raw reply;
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
        std::string request = "POST http://" + target.addr() +
                              "/p HTTP/1.1\r\nHost: t\r\n";
        if (rq.body > 0) {
          request += "Content-Length: " + std::to_string(rq.body) + "\r\n";
        }
        request += "\r\n" + body;
        reply = Split(app.ExchangeToEnd(request));
        if (rq.retried) {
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
      }
      // One turn of the rate whatever happens; a retry is one more
      // hand-out, and the failed node is checked at once.
      EXPECT_EQ(fake.calls().size(), 1u);
      EXPECT_EQ(fake.retry_calls().size(), rq.retried ? 1u : 0u);
      EXPECT_THAT(fake.checked(), ElementsAre(bad.addr));
    }
  }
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
    EXPECT_TRUE(fake.checked().empty());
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
