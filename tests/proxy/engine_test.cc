// The entry proxy, the client relays and the exit servers, in process, on
// loopback: a fake upstream selection, a node on 127.0.0.2 and a recording
// target server, driven by raw HTTP from the test.

#include <gtest/gtest.h>

#include "proxy/far_ends.h"

namespace tarvex::proxy {
namespace {

// ---------------------------------------------------------------------------
// Entry proxy and client relays

TEST_F(EngineTest, PlainRequestReachesTheTargetThroughTheNode) {
  TargetServer target(loop, "127.0.0.1", [](const Seen&, int) {
    return Answer(404, "not here", "X-From: target\r\n");
  });
  Node node(loop, sink);
  // FakeUpstream drops an answer from its queue only while another stays behind it, so this single
  // answer is handed out on every call. The 8 is the node's flow limit.
  upstream.PushNode(node.addr(), 8);
  Entry entry(loop, upstream, &pool);

  // Absolute-form request target with a query. The node is expected to send the target the
  // origin-form path and query only, as checked below.
  const std::string url = "http://" + target.addr() + "/a/b?q=1&r=2";
  // Connection names X-Hop, which makes X-Hop a one-hop field. The duration field of 30 is
  // expected both to steer the upstream call and to reach the target unchanged.
  const Raw reply = Split(Roundtrip(
      entry.addr(),
      "GET " + url + " HTTP/1.1\r\nHost: " + target.addr() +
          "\r\nX-App: 1\r\nConnection: X-Hop, keep-alive\r\nX-Hop: h\r\n"
          "Proxy-Connection: keep-alive\r\nKeep-Alive: 5\r\n"
          "duration: 30\r\n\r\n"));

  // The target's status, headers and body, whatever its status.
  EXPECT_EQ(reply.status_line, "HTTP/1.1 404 X");
  EXPECT_THAT(reply.head, HasSubstr("X-From: target"));
  EXPECT_EQ(reply.body, "not here");

  // One selection call, with the whole URL and the request's duration of 30 rather than the
  // entry's default of "300".
  EXPECT_THAT(upstream.calls(), ElementsAre(std::pair{url, int64_t{30}}));
  const std::vector<Seen> seen = target.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.target, "/a/b?q=1&r=2");
  EXPECT_EQ(s.peer, "127.0.0.2");  // the node's own address
  EXPECT_THAT(Values(s.headers, "Host"), ElementsAre(target.addr()));
  EXPECT_THAT(Values(s.headers, "X-App"), ElementsAre("1"));
  EXPECT_THAT(Values(s.headers, "duration"), ElementsAre("30"));
  // The application sent neither User-Agent nor Accept-Encoding, so these two are the values the
  // relays add of their own.
  EXPECT_THAT(Values(s.headers, "User-Agent"), ElementsAre(kDefaultUserAgent));
  EXPECT_THAT(Values(s.headers, "Accept-Encoding"), ElementsAre("gzip"));
  // Control headers end at the node; one-hop fields end at each hop.
  for (const char* gone : {"security_auth", "max_flow", "X-Hop",
                           "Proxy-Connection", "Keep-Alive"}) {
    EXPECT_THAT(Values(s.headers, gone), IsEmpty()) << gone;
  }
  // Both waits are bounded by kGuard, so a node that never reports fails here instead of hanging
  // the test.
  ASSERT_TRUE(sink.WaitForSamples(1));
  EXPECT_TRUE(sink.WaitForFlushes(1));
}

TEST_F(EngineTest, ControlHeadersGoToTheNodeAfterTheApplicationsOwn) {
  // The "node" here only records what the entry proxy sends it.
  TargetServer fake_node(loop, "127.0.0.1", Always(200, "ok"));
  // A flow limit of 5 in the upstream answer is expected to reach the node as "max_flow: 5".
  upstream.PushNode(fake_node.addr(), 5);
  Entry entry(loop, upstream, &pool);

  struct Case {
    std::string request;
    std::string target;  // what the node is asked for
  };
  const Case kCases[] = {
      {"GET http://example.test/x?y=1 HTTP/1.1\r\nHost: example.test\r\n"
       "security_auth: mine\r\nUser-Agent: app/1\r\n"
       "Accept-Encoding: br\r\n\r\n",
       "http://example.test/x?y=1"},
      // A bare path names a resource of the node itself.
      {"HEAD /local HTTP/1.1\r\nHost: x\r\nsecurity_auth: mine\r\n\r\n",
       "http://" + fake_node.addr() + "/local"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    // The count before each case lets the check below demand exactly one new request per case.
    const size_t before = fake_node.seen().size();
    const Raw reply = Split(Roundtrip(entry.addr(), c.request));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 X");
    const std::vector<Seen> seen = fake_node.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.target, c.target);
    // The application's own security_auth comes first, then the entry's token. The token must
    // decode and pass under a codec with the same key and the shared clock.
    const std::vector<std::string> tokens = Values(s.headers, "security_auth");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], "mine");
    const auto codec = Codec();
    EXPECT_TRUE(codec->securityOk(codec->securityDecode(tokens[1])));
    EXPECT_THAT(Values(s.headers, "max_flow"), ElementsAre("5"));
  }
  // seen[0] is the GET, whose own User-Agent and Accept-Encoding are kept rather than replaced.
  const std::vector<Seen> seen = fake_node.seen();
  EXPECT_THAT(Values(seen[0].headers, "User-Agent"), ElementsAre("app/1"));
  EXPECT_THAT(Values(seen[0].headers, "Accept-Encoding"), ElementsAre("br"));
  // HEAD gets no Accept-Encoding of the relay's own.
  EXPECT_THAT(Values(seen[1].headers, "Accept-Encoding"), IsEmpty());
}

TEST_F(EngineTest, RefusalsOfTheEntryProxy) {
  TargetServer fake_node(loop, "127.0.0.1", Always(200, "ok"));
  // Shared by the two refusal cases, whose bodies are expected to be its text.
  static const Error kLimit = Error::New("请求频率超出套餐范围");
  struct Case {
    const char* label;
    std::vector<controller::ProxyIpResult> answers;
    std::string status_line;
    std::string body;
    size_t calls;
    size_t empty_answers;  // each logs its attempt
    std::string error;     // Tarvex-Error
    std::string retry_after;
    std::string upstream;  // Tarvex-Upstream
    const char* from = "127.0.0.1";  // the application's address
  };
  controller::ProxyInfo nat;
  nat.Ops.ProxyType = 1;
  // A refusal carries a reason and a wait; the wait shows up in Retry-After as whole seconds, here
  // 3 and 170.
  const controller::Refusal rate{stats::Reason::kRateLimited,
                                 std::chrono::seconds(3)};
  const controller::Refusal expired{stats::Reason::kPlanExpired,
                                    std::chrono::seconds(170)};
  const std::string none = "(none)";
  const Case kCases[] = {
      {"rate refusal",
       {{"", std::nullopt, kLimit, rate}},
       "HTTP/1.1 429 Too Many Requests",
       "请求频率超出套餐范围",
       1,
       0,
       "rate-limited",
       "3",
       none},
      {"plan refusal",
       {{"", std::nullopt, kLimit, expired}},
       "HTTP/1.1 429 Too Many Requests",
       "请求频率超出套餐范围",
       1,
       0,
       "plan-expired",
       "170",
       none},
      {"three empty answers",
       {{"", std::nullopt, Error{}, {}}},
       "HTTP/1.1 403 Forbidden",
       std::string(kNoProxyText),
       3,
       3,
       "no-upstream",
       none,
       none},
      {"empty, then an address",
       {{"", std::nullopt, Error{}, {}}, {fake_node.addr(), {}, Error{}, {}}},
       "HTTP/1.1 200 X",
       "ok",
       2,
       1,
       none,
       none,
       fake_node.addr()},
      {"NAT-tagged upstream",
       {{fake_node.addr(), nat, Error{}, {}}},
       "HTTP/1.1 500 Internal Server Error",
       std::string(kNotSupportedText),
       1,
       0,
       "nat-unsupported",
       none,
       fake_node.addr()},
      {"application not on 127.0.0.1",
       {{fake_node.addr(), {}, Error{}, {}}},
       "HTTP/1.1 200 OK",
       "",
       0,
       0,
       "not-local",
       none,
       none,
       "127.0.0.2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh upstream and entry per case, so the counted calls belong to this case alone.
    FakeUpstream fake;
    for (const auto& a : c.answers) fake.Push(a);
    Entry entry(loop, fake, &pool);
    const size_t fetched = fake_node.seen().size();
    // Drains earlier log lines so that only this case's attempts are counted.
    TakeLogTexts();
    // A POST whose body is never read still gets its answer whole.
    const Raw reply = Split(
        Roundtrip(entry.addr(),
                  "POST http://example.test/ HTTP/1.1\r\nHost: example.test\r\n"
                  "Content-Length: 5\r\n\r\nhello",
                  c.from));
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), c.error);
    EXPECT_EQ(Field(reply, "Retry-After"), c.retry_after);
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), c.upstream);
    EXPECT_EQ(fake.calls().size(), c.calls);
    // Only a case answered with the fake node's own "200 X" status line may have reached it.
    const bool relayed = c.status_line == "HTTP/1.1 200 X";
    EXPECT_EQ(fake_node.seen().size(), fetched + (relayed ? 1 : 0));
    std::vector<std::string> attempts;
    for (const std::string& line : TakeLogTexts()) {
      if (line.starts_with("get proxy fail: ")) attempts.push_back(line);
    }
    ASSERT_EQ(attempts.size(), c.empty_answers);
    for (size_t i = 0; i < attempts.size(); ++i) {
      // The attempts are numbered from 0, so attempt i ends with its retry count i.
      EXPECT_THAT(attempts[i], EndsWith(" ,重试次数： " + std::to_string(i)));
    }
  }
}

TEST_F(EngineTest, NodeThatCannotBeReached) {
  // The acceptor is destroyed when ClosedAddr returns, so a connect to this port is refused.
  const std::string down = ClosedAddr(loop);
  upstream.PushNode(down);
  Entry entry(loop, upstream, &pool);
  const std::string dial = "dial tcp " + down + ": connect: " + Refused();

  // A plain request is expected to fail as 502, with the failure text naming the method and URL
  // ahead of the dial error.
  const Raw plain = Split(Roundtrip(
      entry.addr(), "GET http://example.test/p HTTP/1.1\r\nHost: e\r\n\r\n"));
  EXPECT_EQ(plain.status_line, "HTTP/1.1 502 Bad Gateway");
  const std::string failure = "Get \"http://example.test/p\": " + dial;
  EXPECT_EQ(plain.body, failure);
  EXPECT_THAT(TakeLogTexts(),
              Contains("request :  http://example.test/p  err ---  " +
                       LastErrorPiece(failure)));

  // A CONNECT to the same dead node gets 503 instead, with the bare dial error as its body.
  const Raw tunnel = Split(Roundtrip(
      entry.addr(), "CONNECT example.test:443 HTTP/1.1\r\nHost: e\r\n\r\n"));
  EXPECT_EQ(tunnel.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(tunnel.body, dial);
}

TEST_F(EngineTest, TunnelThroughTheNode) {
  // The far end is expected to answer each piece it receives with "echo:" followed by that piece.
  const EchoTarget far_end(loop);
  const std::string& far_addr = far_end.addr();
  Node node(loop, sink);
  upstream.PushNode(node.addr(), 1);
  Entry entry(loop, upstream, &pool);

  Client app(entry.addr());
  // The first bytes of the tunnel come with the CONNECT head.
  app.Send("CONNECT " + far_addr + " HTTP/1.1\r\nHost: " + far_addr +
           "\r\n\r\nhello");
  // The application hears which node carries its tunnel.
  const std::string announced =
      "HTTP/1.0 200 OK\r\nTarvex-Upstream: " + node.addr() + "\r\n\r\n";
  // The announcement is HTTP/1.0, unlike the relayed replies. The 10 extra bytes are "echo:hello",
  // the reply to the bytes that rode in with the CONNECT head.
  EXPECT_EQ(app.ReadExactly(announced.size() + 10), announced + "echo:hello");
  app.Send("bye");
  // The far end closes; the application's connection ends with it.
  EXPECT_EQ(app.ReadToEnd(), "echo:bye");
  // The far end is expected to report a count of 1 through from_node.
  EXPECT_EQ(far_end.from_node(), 1);
  ASSERT_TRUE(sink.WaitForSamples(1));
  // Some log line is expected to equal the address of the node that carried the tunnel.
  EXPECT_THAT(TakeLogTexts(), Contains(node.addr()));
}

TEST_F(EngineTest, TunnelRefusedByTheNodeIsNeverAnnounced) {
  struct Case {
    const char* label;
    std::string answer;  // the fake node's reply to the CONNECT
    std::string status_line;
    std::string body;
    std::string error;  // the reply's Tarvex-Error
  };
  // The node's own 503 refusal is passed through with its status, body and Tarvex-Error. An empty
  // 403 is turned into a 502 carrying kTokenRefusedText.
  const Case kCases[] = {
      {"the target cannot be reached",
       Answer(503, "dial tcp x: connect: refused",
              "Connection: close\r\nTarvex-Error: target-unreachable\r\n"),
       "HTTP/1.1 503 X", "dial tcp x: connect: refused", "target-unreachable"},
      // The node's empty refusal of the token reads as what it is.
      {"empty refusal", Answer(403, ""), "HTTP/1.1 502 Bad Gateway",
       std::string(kTokenRefusedText), "node-refused-token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The respond callback holds c by reference, and each case builds its own fake node, upstream
    // and entry.
    TargetServer fake_node(loop, "127.0.0.1",
                           [&c](const Seen&, int) { return c.answer; });
    FakeUpstream fake;
    fake.PushNode(fake_node.addr());
    Entry entry(loop, fake, &pool);
    const std::string raw = Roundtrip(
        entry.addr(), "CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw, Not(HasSubstr("HTTP/1.0 200 OK")));
    const Raw reply = Split(raw);
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), c.error);
    // Tarvex-Upstream names the node even when the tunnel is refused.
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), fake_node.addr());
    ASSERT_EQ(fake_node.seen().size(), 1u);
    const Seen s = fake_node.seen()[0];
    EXPECT_EQ(s.method, "CONNECT");
    EXPECT_EQ(s.target, "example.test:443");
    // Host is rewritten to the CONNECT target, and the relay adds its default User-Agent.
    EXPECT_THAT(Values(s.headers, "Host"), ElementsAre("example.test:443"));
    EXPECT_THAT(Values(s.headers, "User-Agent"),
                ElementsAre(kDefaultUserAgent));
    EXPECT_THAT(Values(s.headers, "security_auth"), Not(IsEmpty()));
  }
}

TEST_F(EngineTest, BodiesStreamBothWaysInEveryFraming) {
  // The target echoes the body it got, chunked or until close.
  TargetServer target(loop, "127.0.0.1", [](const Seen& s, int) {
    // The target echoes the body it got. With X-Until-Close the reply has no length and ends at
    // close; otherwise the body goes back as one chunk sized in hex, so "hello world" (11 bytes)
    // is sent as chunk "b".
    std::string out = "HTTP/1.1 201 Created\r\n";
    if (s.headers.find("X-Until-Close") != s.headers.end()) {
      return out + "Connection: close\r\n\r\n" + s.body;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx", s.body.size());
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!s.body.empty()) out += std::string(size) + "\r\n" + s.body + "\r\n";
    return out + "0\r\n\r\n";
  });
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);

  // A 200000-byte body checks that a long body arrives whole in both directions.
  const std::string big(200000, 'b');
  struct Case {
    const char* label;
    std::string head;  // after the request line
    std::string body;  // as sent
    std::string want;  // as the target gets it
  };
  // In the chunked case the target receives the decoded "hello world", not the chunk framing.
  const Case kCases[] = {
      {"length", "Content-Length: 200000\r\n", big, big},
      {"chunks", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"expects continue", "Content-Length: 4\r\nExpect: 100-continue\r\n",
       "data", "data"},
      {"answer until close", "Content-Length: 3\r\nX-Until-Close: 1\r\n", "abc",
       "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const size_t before = target.seen().size();
    Client app(entry.addr());
    app.Send("POST http://" + target.addr() + "/up HTTP/1.1\r\nHost: t\r\n" +
             c.head + "\r\n");
    // With Expect: 100-continue the entry must send a 100 interim answer before the client sends
    // its body. ReadResponse reads that interim answer as a response of its own.
    if (c.head.find("Expect") != std::string::npos) {
      auto interim = app.ReadResponse();
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->result_int(), 100u);
    }
    app.Send(c.body);
    auto answer = app.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 201u);
    // A plain == test, so a failure prints only the size instead of a 200000-byte body.
    EXPECT_TRUE(answer->body() == c.want) << answer->body().size();
    ASSERT_EQ(target.seen().size(), before + 1);
    EXPECT_TRUE(target.seen().back().body == c.want);
    // Expect never reaches the target; the 100 was produced before the request got there.
    EXPECT_THAT(Values(target.seen().back().headers, "Expect"), IsEmpty());
  }
}

TEST_F(EngineTest, PooledConnectionsCarryLaterRequests) {
  // The fake node answers the second request on its first connection by
  // closing it unanswered, as a node that has just gone away would.
  TargetServer fake_node(loop, "127.0.0.1", [](const Seen& s, int index) {
    // index counts requests over all connections. Index 1 is the second request overall, sent on
    // connection 1, so it is closed unanswered.
    if (s.connection == 1 && index == 1) return std::string();
    return Answer(200, "n" + std::to_string(index));
  });
  upstream.PushNode(fake_node.addr());
  Entry entry(loop, upstream, &pool);
  const std::string get =
      "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n";

  // After the first request the node connection is idle in the pool.
  EXPECT_EQ(Split(Roundtrip(entry.addr(), get)).body, "n0");
  EXPECT_EQ(pool.IdleCount(fake_node.addr()), 1u);
  // Sent on the pooled connection, which closes; sent once more on a
  // fresh one.
  EXPECT_EQ(Split(Roundtrip(entry.addr(), get)).body, "n2");
  // Request indices so far: 0 and 1 on connection 1, 2 and 3 on connection 2. Connection 2 was
  // reused from the pool, so no third connection was made.
  EXPECT_EQ(Split(Roundtrip(entry.addr(), get)).body, "n3");
  EXPECT_EQ(fake_node.connections(), 2);
  // A POST never goes on a kept connection: should that turn out closed,
  // nobody could tell whether the node had passed it on.
  EXPECT_EQ(Split(Roundtrip(entry.addr(),
                            "POST http://example.test/ HTTP/1.1\r\nHost: "
                            "e\r\nContent-Length: 1\r\n\r\nx"))
                .body,
            "n4");
  // The POST opened connection 3 even though connection 2 sat idle.
  EXPECT_EQ(fake_node.connections(), 3);
  const std::vector<Seen> seen = fake_node.seen();
  ASSERT_EQ(seen.size(), 5u);
  // seen[3] is "n3" on the reused connection 2; seen[4] is the POST on connection 3.
  EXPECT_EQ(seen[3].connection, 2);
  EXPECT_EQ(seen[4].connection, 3);
}

TEST_F(EngineTest, ConnectionsTakeTurnsOverTheLanesAndReuseOnlyTheirOwn) {
  TargetServer fake_node(loop, "127.0.0.1", [](const Seen&, int index) {
    return Answer(200, "n" + std::to_string(index));
  });
  upstream.PushNode(fake_node.addr());
  Loop lane_a;
  Loop lane_b;
  // Declared after the lanes, so gone before them: its accept loop holds a
  // socket made for the next lane.
  Loop front;
  // The entry accepts on front and serves each connection on one of the two lane executors, in
  // turn.
  Entry entry(front, upstream, &pool,
              {{lane_a.ioc().get_executor(), lane_b.ioc().get_executor()}});
  const std::string get =
      "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Split(Roundtrip(entry.addr(), get)).body,
              "n" + std::to_string(i));
  }
  const void* a = &lane_a.ioc();
  const void* b = &lane_b.ioc();
  // FakeUpstream records the execution context of each call, so a, b, a, b shows the four
  // connections alternating between the lanes.
  EXPECT_THAT(upstream.lanes(), ElementsAre(a, b, a, b));
  // A node connection is kept for later requests on the io_context that
  // made it: one per lane.
  EXPECT_EQ(fake_node.connections(), 2);
  EXPECT_EQ(pool.IdleCount(fake_node.addr()), 2u);
  // Kept connections go before the io_contexts they belong to.
  front.Stop();
  // The lanes stop before the pool is reset; TearDown's reset later finds the holder already
  // empty.
  lane_a.Stop();
  lane_b.Stop();
  pool_holder.reset();
}

TEST_F(EngineTest, OnlyASafeRequestIsSentTwiceWhenTheNodeNeverAnswers) {
  TargetServer fake_node(loop, "127.0.0.1", [](const Seen&, int index) {
    // Only the first request is answered. Every later one is read, recorded and then closed
    // unanswered.
    return index == 0 ? Answer(200, "first") : std::string();
  });
  upstream.PushNode(fake_node.addr());
  Entry entry(loop, upstream, &pool);
  const std::string get =
      "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n";
  // This leaves the first node connection idle in the pool.
  EXPECT_EQ(Split(Roundtrip(entry.addr(), get)).body, "first");
  // The GET goes out on the pooled connection, which closes, then once more on a fresh one, which
  // also closes. That is two more recorded requests: 3 in all, then 502.
  const Raw reply = Split(Roundtrip(entry.addr(), get));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(fake_node.seen().size(), 3u);
  // A POST is sent once, whatever becomes of it.
  const Raw post = Split(Roundtrip(
      entry.addr(),
      "POST http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n"));
  // The POST is recorded once, so the count rises only to 4, and the error is node-unreachable.
  EXPECT_EQ(post.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(Field(post, "Tarvex-Error"), "node-unreachable");
  EXPECT_EQ(fake_node.seen().size(), 4u);
}

TEST(NodePoolTest, IdleConnectionsExpireAndAreBounded) {
  asio::io_context ioc;
  const asio::any_io_executor here = ioc.get_executor();
  // A real listener, so pooled sockets are truly connected. accepted keeps the server ends open so
  // that closing one can be observed.
  tcp::acceptor server = Bind(ioc, "127.0.0.1");
  std::vector<tcp::socket> accepted;
  auto connect = [&] {
    tcp::socket s(ioc);
    s.connect(server.local_endpoint());
    accepted.push_back(server.accept());
    return s;
  };
  // The pool's clock starts at the epoch and moves only when the test advances now.
  NodePool::Clock::time_point now{};
  NodePool::Options options = NodePoolOptions();
  options.max_idle_per_peer = 2;
  options.now = [&now] { return now; };
  NodePool pool(options);

  // Given at 0s and at 5s; the third, also at 5s, exceeds max_idle_per_peer of 2 and is closed.
  pool.Give("n", connect());
  now += std::chrono::seconds(5);
  pool.Give("n", connect());
  pool.Give("n", connect());  // over the bound: closed
  EXPECT_EQ(pool.IdleCount("n"), 2u);
  // The oldest reaches the limit first; the sweep wakes for it.
  EXPECT_EQ(pool.Sweep(), NodePool::Clock::time_point{} + kPoolIdleLimit);
  // At 15s the sweep drops the connection given at 0s. It then wakes for the one given at 5s,
  // expected at now plus 5s.
  now += std::chrono::seconds(10);
  EXPECT_EQ(pool.Sweep(), now + std::chrono::seconds(5));
  EXPECT_EQ(pool.IdleCount("n"), 1u);

  // A connection the node has closed is never handed out.
  accepted[1].close();
  EXPECT_FALSE(pool.Take("n", here).has_value());
  pool.Give("n", connect());
  // The connection just given has now idled for the whole limit.
  now += kPoolIdleLimit;
  EXPECT_FALSE(pool.Take("n", here).has_value());  // idled too long
  pool.Give("n", connect());
  EXPECT_TRUE(pool.Take("n", here).has_value());
  EXPECT_FALSE(pool.Take("other", here).has_value());

  // Only a taker on the connection's own io_context gets it.
  asio::io_context elsewhere;
  // This connection is made on ioc, so a taker on elsewhere gets nothing and it stays idle for the
  // taker on here.
  pool.Give("n", connect());
  EXPECT_FALSE(pool.Take("n", elsewhere.get_executor()).has_value());
  EXPECT_TRUE(pool.Take("n", here).has_value());

  // A bound over all peers together holds across peers.
  NodePool::Options capped = options;
  // With a total bound of 2, "a" and "b" fill the pool and "c" is closed; taking "a" frees a place
  // for "c".
  capped.max_idle_total = 2;
  NodePool small(capped);
  small.Give("a", connect());
  small.Give("b", connect());
  small.Give("c", connect());  // over the total: closed
  EXPECT_EQ(small.IdleCount("c"), 0u);
  EXPECT_TRUE(small.Take("a", here).has_value());
  small.Give("c", connect());  // room again
  EXPECT_EQ(small.IdleCount("c"), 1u);
}

// ---------------------------------------------------------------------------
// Exit servers

TEST_F(EngineTest, HealthPathNeedsNoToken) {
  Node node(loop, sink);
  struct Case {
    std::string request_line;
    const char* body;
  };
  // Only GET on the exact health path gets "ok": with or without a query, or in absolute form
  // aimed at the node itself. HEAD, a trailing slash and other paths get an empty 200. None needs
  // a token.
  const Case kCases[] = {
      {"GET /tarvex_gate_health", "ok"},
      {"GET /tarvex_gate_health?x=1", "ok"},
      {"GET http://" + node.addr() + "/tarvex_gate_health", "ok"},
      {"HEAD /tarvex_gate_health", ""},
      {"GET /tarvex_gate_health/", ""},
      {"GET /other", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request_line);
    const Raw reply = Split(Roundtrip(
        node.addr(),
        c.request_line + " HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, c.body);
  }
  // Health checks and the other no-token requests report no sample and no flush.
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(sink.Flushes(), 0);
}

TEST_F(EngineTest, NodeServesOnlyGoodTokens) {
  // A site cannot pass its answer off as a fault of the node.
  TargetServer target(loop, "127.0.0.1", [](const Seen&, int) {
    return Answer(200, "fetched", "Tarvex-Error: node-refused-token\r\n");
  });
  Node node(loop, sink);
  // Made before the shared clock moves 301 seconds ahead, so it has gone stale when used.
  const std::string stale = Token();
  now_seconds += 301;
  // A token of the same user under a different key.
  const std::string other_key = Codec("fedcba9876543210")->securityEncode();
  const std::string get = "GET http://" + target.addr() +
                          "/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  struct Case {
    const char* label;
    std::string headers;
    const char* status_line;
    const char* body;
    const char* error;
  };
  // Every refusal is an empty 200 with Tarvex-Error. The good token is accepted even under the
  // mixed-case field name "Security_Auth".
  const Case kCases[] = {
      {"no token", "", "HTTP/1.1 200 OK", "", "node-refused-token"},
      {"stale token", "security_auth: " + stale + "\r\n", "HTTP/1.1 200 OK",
       "", "node-refused-token"},
      {"another key", "security_auth: " + other_key + "\r\n", "HTTP/1.1 200 OK",
       "", "node-refused-token"},
      {"good token", "Security_Auth: " + Token() + "\r\n", "HTTP/1.1 200 X",
       "fetched", "(none)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Raw reply = Split(Roundtrip(node.addr(), get + c.headers + "\r\n"));
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), c.error);
  }
  // Of the four cases only the good token reached the target.
  EXPECT_EQ(target.seen().size(), 1u);
  {
    // The refusal keeps the connection: the peer's next request is served.
    Client peer(node.addr());
    peer.Send("GET http://" + target.addr() + "/ HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto refused = peer.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 200u);
    EXPECT_EQ(refused->body(), "");
    EXPECT_EQ((*refused)["Tarvex-Error"], "node-refused-token");
    // The refused request had no Connection: close, and the refusal still allows the connection to
    // be kept.
    EXPECT_TRUE(refused->keep_alive());
    peer.Send("GET http://" + target.addr() +
              "/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
              "security_auth: " + Token() + "\r\n\r\n");
    const auto served = peer.ReadResponse();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body(), "fetched");
  }
  EXPECT_EQ(target.seen().size(), 2u);
  // A refused CONNECT is never taken for a tunnel.
  const Raw tunnel =
      Split(Roundtrip(node.addr(), "CONNECT " + target.addr() +
                                       " HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(tunnel.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Field(tunnel, "Tarvex-Error"), "node-refused-token");
  // Still 2: the refused CONNECT never dialed the target.
  EXPECT_EQ(target.connections(), 2);
  // Two samples for the two served requests; no refusal reports one.
  ASSERT_TRUE(sink.WaitForSamples(2));
  EXPECT_EQ(sink.Count(), 2u);
}

TEST_F(EngineTest, NodeReadsAndRemovesTheCap) {
  TargetServer target(loop, "127.0.0.1", Always(200, ""));
  Node node(loop, sink);
  struct Case {
    const char* value;
    bool reaches_target;
  };
  const Case kCases[] = {
      {"5", false}, {"0", true}, {"abc", true}, {"-3", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Roundtrip(node.addr(), "GET http://" + target.addr() +
                               "/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                               "security_auth: " +
                               Token() + "\r\nmax_flow: " + c.value +
                               "\r\n\r\n");
    // Every case reaches the target, so back() is this case's request whether or not max_flow
    // survived.
    const std::vector<std::string> values =
        Values(target.seen().back().headers, "max_flow");
    if (c.reaches_target) {
      EXPECT_THAT(values, ElementsAre(c.value));
    } else {
      EXPECT_THAT(values, IsEmpty());
    }
  }
}

TEST_F(EngineTest, NodeFailuresAnswerWithTheirTexts) {
  Node node(loop, sink);
  const std::string closed = ClosedAddr(loop);
  const std::string dial = "dial tcp " + closed + ": connect: " + Refused();
  const std::string token = "security_auth: " + Token() + "\r\n";
  struct Case {
    const char* label;
    std::string request_line;
    const char* status_line;
    std::string body;
    std::string logged;
    const char* error;
  };
  // Both fetch failures answer 500 with the fixed kFetchFailedText, while the log carries the
  // detail. A dead tunnel target answers 503 with the dial text itself.
  const Case kCases[] = {
      {"origin form", "GET /page HTTP/1.1",
       "HTTP/1.1 500 Internal Server Error", std::string(kFetchFailedText),
       "Get \"/page\": unsupported protocol scheme \"\"", "target-failed"},
      {"target down", "GET http://" + closed + "/ HTTP/1.1",
       "HTTP/1.1 500 Internal Server Error", std::string(kFetchFailedText),
       "Get \"http://" + closed + "/\": " + dial, "target-failed"},
      {"tunnel target down", "CONNECT " + closed + " HTTP/1.1",
       "HTTP/1.1 503 Service Unavailable", dial, "tcp dial fail:  " + dial,
       "target-unreachable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TakeLogTexts();
    const size_t samples = sink.Count();
    const Raw reply = Split(Roundtrip(
        node.addr(), c.request_line + "\r\nHost: t\r\nConnection: close\r\n" +
                         token + "\r\n"));
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), c.error);
    EXPECT_THAT(TakeLogTexts(), Contains(c.logged));
    // Each failure still reports one delay sample.
    EXPECT_TRUE(sink.WaitForSamples(samples + 1));
  }
}

TEST_F(EngineTest, ServerAddressWithoutAnOutboundAddress) {
  // The host part of "[::1]:port" cannot be an outbound address.
  Node node(loop, sink, "127.0.0.1", "[::1]:3000");
  // Building the node with this outbound address is expected to leave local_err set.
  EXPECT_TRUE(node.env().local_err);
  const std::string token = "security_auth: " + Token() + "\r\n";
  // Both a fetch and a tunnel are expected to be refused with 503 and node-outbound-address.
  for (const char* line :
       {"GET http://127.0.0.1:9/ HTTP/1.1", "CONNECT 127.0.0.1:9 HTTP/1.1"}) {
    SCOPED_TRACE(line);
    const Raw reply = Split(
        Roundtrip(node.addr(), std::string(line) +
                                   "\r\nHost: t\r\nConnection: close\r\n" +
                                   token + "\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(reply.body, kLocalAddressText);
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "node-outbound-address");
  }
  // The health path still answers "ok" without any outbound address.
  EXPECT_EQ(Split(Roundtrip(node.addr(),
                            "GET /tarvex_gate_health HTTP/1.1\r\nHost: n\r\n"
                            "Connection: close\r\n\r\n"))
                .body,
            "ok");
  // Health checks and refusals for the outbound address report no sample.
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(EngineTest, NodeKeepsConnectionsAliveAndDropsSilentOnes) {
  // Long enough for a loaded machine to send the next request in time.
  Node::head_timeout = std::chrono::seconds(1);
  TargetServer target(loop, "127.0.0.1", Always(200, "body"));
  Node node(loop, sink);
  // These two never finish a head; their time runs beside the rest.
  Client silent(node.addr());
  Client partial(node.addr());
  partial.Send("GET http://" + target.addr() + "/ HTTP/1.1\r\nHo");

  Client c(node.addr());
  // Both requests go out on the same kept connection, each waiting for its answer before the next
  // is sent.
  for (int i = 0; i < 2; ++i) {
    c.Send("GET http://" + target.addr() + "/" + std::to_string(i) +
           " HTTP/1.1\r\nHost: t\r\nsecurity_auth: " + Token() + "\r\n\r\n");
    auto answer = c.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "body");
  }
  ASSERT_TRUE(sink.WaitForSamples(2));
  EXPECT_EQ(sink.Count(), 2u);
  // No next head in time: the node hangs up without a word.
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(partial.ReadToEnd(), "");
  // The partial head never reached the target; only c's two requests did.
  EXPECT_EQ(target.seen().size(), 2u);
}

}  // namespace
}  // namespace tarvex::proxy
