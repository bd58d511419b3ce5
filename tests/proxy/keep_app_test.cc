// The application's connection to the entry proxy carries request after
// request while each answer ends cleanly, each request taking its own turn
// of the rate, its own node and its own answer.

#include "proxy/far_ends.h"

namespace tarvex::proxy {
namespace {

class KeepAppTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Entry::keep_app_connections = true;
  }
  void TearDown() override {
    Entry::keep_app_connections = false;
    Entry::head_timeout = kRequestHeadTimeout;
    EngineTest::TearDown();
  }

  // A plain request for `path` of `target`, with `extra` header lines.
  static std::string Get(const TargetServer& target, std::string_view path,
                         std::string_view extra = {},
                         std::string_view version = "HTTP/1.1") {
    return "GET http://" + target.addr() + std::string(path) + " " +
           std::string(version) + "\r\nHost: " + target.addr() + "\r\n" +
           std::string(extra) + "\r\n";
  }
};

// Answers every request with its own method, target and body.
TargetServer::Respond Mirror() {
  return [](const Seen& s, int) {
    const std::string text = s.method + " " + s.target + " " + s.body;
    if (s.method != "HEAD") return Answer(200, text);
    return "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n";
  };
}

TEST_F(KeepAppTest, EachRequestOnAKeptConnectionIsARequestOfItsOwn) {
  TargetServer target(loop, "127.0.0.1", Mirror());
  Node node(loop, sink);
  const Error limit = Error::New("请求频率超出套餐范围");
  upstream.PushNode(node.addr(), 0);
  upstream.Push({"",
                 std::nullopt,
                 limit,
                 {stats::Reason::kRateLimited, std::chrono::seconds(1)}});
  upstream.PushNode(node.addr(), 0);
  Entry entry(loop, upstream, &pool);

  Client app(entry.addr());
  app.Send(Get(target, "/first"));
  auto first = app.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "GET /first ");
  EXPECT_TRUE(first->keep_alive());
  EXPECT_EQ(first->count(http::field::connection), 0u);
  EXPECT_EQ(first->at(kUpstreamHeader), node.addr());

  // The rate's refusal of the second keeps the connection for the third.
  app.Send(Get(target, "/second"));
  auto second = app.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 429u);
  EXPECT_EQ(second->at(kErrorHeader), "rate-limited");
  EXPECT_EQ(second->at(http::field::retry_after), "1");
  EXPECT_TRUE(second->keep_alive());

  app.Send("POST http://" + target.addr() +
           "/third HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
           "Connection: close\r\n\r\nbody");
  const Raw third = Split(app.ReadToEnd());
  EXPECT_EQ(third.body, "POST /third body");
  EXPECT_EQ(Field(third, "Connection"), "close");

  // Three hand-outs, two requests relayed, each with a token and a usage
  // sample of its own.
  EXPECT_EQ(upstream.calls().size(), 3u);
  const std::vector<Seen> seen = target.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/first");
  EXPECT_EQ(seen[1].target, "/third");
  EXPECT_TRUE(sink.WaitForSamples(2));
}

TEST_F(KeepAppTest, PipelinedRequestsAreAnsweredInOrder) {
  TargetServer target(loop, "127.0.0.1", Mirror());
  Node node(loop, sink);
  upstream.PushNode(node.addr(), 0);
  Entry entry(loop, upstream, &pool);

  Client app(entry.addr());
  app.Send(Get(target, "/1") + "POST http://" + target.addr() +
           "/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
           "HEAD http://" + target.addr() + "/3 HTTP/1.1\r\nHost: x\r\n\r\n" +
           Get(target, "/4", "Connection: close\r\n"));
  const std::string want[] = {"GET /1 ", "POST /2 abc", "", "GET /4 "};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto got = app.ReadResponse(/*head_request=*/i == 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result_int(), 200u);
    EXPECT_EQ(got->body(), want[i]);
  }
  EXPECT_EQ(app.ReadToEnd(), "");
}

TEST_F(KeepAppTest, TheConnectionStaysOnlyAfterACleanAnswer) {
  struct Case {
    const char* label;
    std::string request;
    std::string answer;  // the site's, raw
    bool stays;
    const char* connection;  // the answer's Connection field
  };
  const std::string cut =
      "HTTP/1.1 200 X\r\nContent-Length: 10\r\n"
      "Connection: close\r\n\r\nabc";
  const std::string until_close =
      "HTTP/1.0 200 X\r\nConnection: close\r\n\r\nuntil close";
  const Case kCases[] = {
      {"HTTP/1.1", "", Answer(200, "ok"), true, "(none)"},
      {"the application says close", "Connection: close\r\n", Answer(200, "ok"),
       false, "close"},
      {"HTTP/1.0", "HTTP/1.0", Answer(200, "ok"), false, "close"},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 keep-alive", Answer(200, "ok"),
       true, "keep-alive"},
      {"the site's close is its own hop's", "",
       Answer(200, "ok", "Connection: close\r\n"), true, "(none)"},
      {"an answer to its close, rechunked", "", until_close, true, "(none)"},
      {"an answer to its close, to HTTP/1.0", "HTTP/1.0 keep-alive",
       until_close, false, "close"},
      {"an answer cut off", "", cut, false, "(none)"},
      {"a request whose body cannot be framed", "Transfer-Encoding: gzip\r\n",
       Answer(200, "ok"), false, "close"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TargetServer target(loop, "127.0.0.1",
                        [&c](const Seen&, int) { return c.answer; });
    Node node(loop, sink);
    FakeUpstream fake;
    fake.PushNode(node.addr(), 0);
    Entry entry(loop, fake, &pool);
    Client app(entry.addr());
    std::string version = "HTTP/1.1";
    std::string extra = c.request;
    if (c.request.starts_with("HTTP/1.0")) {
      version = "HTTP/1.0";
      extra =
          c.request.ends_with("keep-alive") ? "Connection: keep-alive\r\n" : "";
    }
    app.Send(Get(target, "/once", extra, version));
    if (c.answer == cut) {
      // The application sees the answer end short, and no more.
      const std::string got = app.ReadToEnd();
      EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << got;
      continue;
    }
    const auto got = app.ReadResponse();
    ASSERT_TRUE(got);
    const auto connection = got->find(http::field::connection);
    EXPECT_EQ(
        connection == got->end() ? "(none)" : std::string(connection->value()),
        c.connection);
    if (!c.stays) {
      // An answer that ends with the connection has shown its end already.
      if (got->has_content_length() || got->chunked()) {
        EXPECT_EQ(app.ReadToEnd(), "");
      }
      continue;
    }
    // The connection is still there, for a request of the other kind.
    app.Send(Get(target, "/again", "Connection: close\r\n"));
    EXPECT_THAT(app.ReadToEnd(), HasSubstr("200 X"));
  }
}

TEST_F(KeepAppTest, OwnRepliesKeepTheConnectionWhenTheRequestWasReadWhole) {
  TargetServer target(loop, "127.0.0.1", Mirror());
  const std::string dead = ClosedAddr(loop);
  // Every request goes to a node that is not there: 502, no second node.
  upstream.PushNode(dead, 0);
  Entry entry(loop, upstream, &pool);
  Client app(entry.addr());
  // A POST's body is held and sent whole; one too large to hold is read
  // only as it goes out, and a refusal before that leaves it unread.
  app.Send("POST http://" + target.addr() +
           "/small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  const auto refused = app.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 502u);
  EXPECT_EQ(refused->at(kErrorHeader), "node-unreachable");
  EXPECT_TRUE(refused->keep_alive());

  app.Send("POST http://" + target.addr() +
           "/large HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(1000, 'x'));
  const Raw last = Split(app.ReadToEnd());
  EXPECT_EQ(last.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(Field(last, "Connection"), "close");
}

TEST_F(KeepAppTest, ConnectAfterAPlainRequestBecomesTheTunnel) {
  TargetServer target(loop, "127.0.0.1", Mirror());
  const EchoTarget far_end(loop);
  Node node(loop, sink);
  upstream.PushNode(node.addr(), 0);
  Entry entry(loop, upstream, &pool);

  Client app(entry.addr());
  app.Send(Get(target, "/before"));
  const auto plain = app.ReadResponse();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body(), "GET /before ");
  app.Send("CONNECT " + far_end.addr() +
           " HTTP/1.1\r\nHost: " + far_end.addr() + "\r\n\r\nhello");
  const std::string announced =
      "HTTP/1.0 200 OK\r\nTarvex-Upstream: " + node.addr() + "\r\n\r\n";
  EXPECT_EQ(app.ReadExactly(announced.size() + 10), announced + "echo:hello");
  // What follows is the tunnel's, not another request.
  app.Send("GET / HTTP/1.1\r\n\r\nbye");
  EXPECT_EQ(app.ReadToEnd(), "echo:GET / HTTP/1.1\r\n\r\nbye");
  EXPECT_EQ(far_end.from_node(), 1);
}

TEST_F(KeepAppTest, IdleConnectionsCloseInTimeAndLongestIdleFirst) {
  // Refusals of the proxy's own: no node holds connections of its own that
  // wait for a head too.
  const Error limit = Error::New("请求频率超出套餐范围");
  upstream.Push({"",
                 std::nullopt,
                 limit,
                 {stats::Reason::kRateLimited, std::chrono::seconds(1)}});
  const std::string request =
      "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
  Entry::head_timeout = std::chrono::milliseconds(300);
  Entry entry(loop, upstream, &pool);

  // Without a new head in time the connection closes.
  Client idle(entry.addr());
  idle.Send(request);
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_EQ(idle.ReadToEnd(), "");
  // Its session leaves its wait just after the close: the counts below
  // are then of the next two connections alone.
  ASSERT_TRUE(WaitUntil([] { return HeadWaitCount() == 0; }));

  // Near the descriptor cap, the connection idle longest goes first.
  Entry::head_timeout = kRequestHeadTimeout;
  Entry patient(loop, upstream, &pool);
  // Each waits for its next head once it has been answered.
  Client older(patient.addr());
  older.Send(request);
  ASSERT_TRUE(older.ReadResponse());
  ASSERT_TRUE(WaitUntil([] { return HeadWaitCount() == 1; }));
  Client newer(patient.addr());
  newer.Send(request);
  ASSERT_TRUE(newer.ReadResponse());
  ASSERT_TRUE(WaitUntil([] { return HeadWaitCount() == 2; }));
  ASSERT_TRUE(CloseLongestHeadWait());
  EXPECT_EQ(older.ReadToEnd(), "");
  newer.Send(request);
  const auto still = newer.ReadResponse();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->result_int(), 429u);
}

TEST_F(KeepAppTest, TurnedOffEveryConnectionCarriesOneRequest) {
  TargetServer target(loop, "127.0.0.1", Mirror());
  Node node(loop, sink);
  upstream.PushNode(node.addr(), 0);
  Entry::keep_app_connections = false;
  Entry entry(loop, upstream, &pool);
  Client app(entry.addr());
  app.Send(Get(target, "/only"));
  const Raw reply = Split(app.ReadToEnd());
  EXPECT_EQ(reply.body, "GET /only ");
  EXPECT_EQ(Field(reply, "Connection"), "close");
}

}  // namespace
}  // namespace tarvex::proxy
