// The exit servers' kept target connections: reuse, who may share one, the
// answers and requests that end one, a kept connection found closed, idle
// expiry, the bounds and the off switch.

#include <atomic>
#include <set>

#include "proxy/engine_fixture.h"

namespace tarvex::proxy {
namespace {

constexpr std::string_view kOtherUser = "13900139000";

std::string TokenOf(std::string_view user) {
  return SecurityCodec(std::string(kKey), std::string(user),
                       [] { return now_seconds.load(); })
      .securityEncode();
}

class TargetPoolTest : public EngineTest {
 protected:
  void TearDown() override {
    loop.Stop();
    targets_holder.reset();
    EngineTest::TearDown();
  }

  // Sends one request for `url` to `node` as `user` on a connection of its
  // own and reads the answer; returns once the node is done with it (its
  // delay sample comes after it has kept or closed the target connection).
  std::optional<http::response<http::string_body>> Ask(
      const Node& node, const std::string& url, std::string_view user = kUser,
      std::string_view extra = {}, std::string_view version = "HTTP/1.1",
      std::string_view method = "GET", std::string_view body = {}) {
    Client c(node.addr());
    std::string raw = std::string(method) + " " + url + " " +
                      std::string(version) +
                      "\r\nHost: t\r\nsecurity_auth: " + TokenOf(user) +
                      "\r\n" + std::string(extra);
    if (!body.empty()) {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n";
    raw += body;
    c.Send(raw);
    auto answer = c.ReadResponse();
    EXPECT_TRUE(sink.WaitForSamples(++asked_));
    return answer;
  }

  std::unique_ptr<TargetPool> targets_holder =
      std::make_unique<TargetPool>(TargetPoolOptions());
  TargetPool& targets = *targets_holder;
  size_t asked_ = 0;
};

std::string Url(const TargetServer& target, std::string_view path = "/") {
  return "http://" + target.addr() + std::string(path);
}

TEST_F(TargetPoolTest, KeptPerUserServerAddressAndSite) {
  TargetServer site_a(loop, "127.0.0.1", Always(200, "a"));
  TargetServer site_b(loop, "127.0.0.1", Always(200, "b"));
  TargetServer* sites[] = {&site_a, &site_b};
  Node node_2(loop, sink, "127.0.0.2", {}, kKey, &targets);
  Node node_3(loop, sink, "127.0.0.3", {}, kKey, &targets);
  const Node* nodes[] = {&node_2, &node_3};
  const char* node_hosts[] = {"127.0.0.2", "127.0.0.3"};
  struct Step {
    int node;
    std::string_view user;
    int site;
    int same_as;  // the step whose connection this one reuses; -1: a new one
  };
  const Step kSteps[] = {
      {0, kUser, 0, -1},      {0, kUser, 0, 0},  // reused
      {0, kOtherUser, 0, -1},                    // another user
      {1, kUser, 0, -1},                         // another address
      {0, kUser, 1, -1},                         // another site
      {0, kOtherUser, 0, 2},  {1, kUser, 0, 3},
      {0, kUser, 1, 4},       {0, kUser, 0, 0},
  };
  std::vector<int> connection;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& s = kSteps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    TargetServer& site = *sites[s.site];
    const auto answer = Ask(*nodes[s.node], Url(site), s.user);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), s.site == 0 ? "a" : "b");
    const Seen seen = site.seen().back();
    // The site always sees the server address the request came in on.
    EXPECT_EQ(seen.peer, node_hosts[s.node]);
    EXPECT_THAT(Values(seen.headers, "connection"), IsEmpty());
    connection.push_back(seen.connection);
    if (s.same_as >= 0) {
      EXPECT_EQ(seen.connection, connection[s.same_as]);
    } else {
      for (size_t j = 0; j < i; ++j) {
        if (kSteps[j].site == s.site) {
          EXPECT_NE(seen.connection, connection[j]) << "step " << j;
        }
      }
    }
  }
  EXPECT_EQ(site_a.connections(), 3);
  EXPECT_EQ(site_b.connections(), 1);
}

TEST_F(TargetPoolTest, CloseAndHttp10EndTheConnection) {
  Node node(loop, sink, "127.0.0.2", {}, kKey, &targets);
  struct Case {
    const char* label;
    std::string version;        // of the client's request
    std::string request_extra;  // header lines of the client's request
    std::string answer;         // the site's first answer
    bool reused;
  };
  const Case kCases[] = {
      {"both keep", "HTTP/1.1", "", Answer(200, "x"), true},
      {"chunked answer", "HTTP/1.1", "",
       "HTTP/1.1 200 X\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       true},
      {"bodiless answer", "HTTP/1.1", "", "HTTP/1.1 204 X\r\n\r\n", true},
      {"client says close", "HTTP/1.1", "Connection: close\r\n",
       Answer(200, "x"), false},
      {"HTTP/1.0 client", "HTTP/1.0", "", Answer(200, "x"), false},
      {"HTTP/1.0 client keeping alive", "HTTP/1.0",
       "Connection: keep-alive\r\n", Answer(200, "x"), true},
      {"site says close", "HTTP/1.1", "",
       Answer(200, "x", "Connection: close\r\n"), false},
      {"HTTP/1.0 site", "HTTP/1.0", "",
       "HTTP/1.0 200 X\r\nContent-Length: 1\r\n\r\nx", false},
      {"HTTP/1.0 site keeping alive", "HTTP/1.1", "",
       "HTTP/1.0 200 X\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TargetServer site(loop, "127.0.0.1", [&c](const Seen&, int index) {
      return index == 0 ? c.answer : Answer(200, "second");
    });
    ASSERT_TRUE(Ask(node, Url(site), kUser, c.request_extra, c.version));
    const auto second = Ask(node, Url(site));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "second");
    const std::vector<Seen> seen = site.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection == seen[0].connection, c.reused);
    // A client that closes has its close passed on to the site.
    const bool client_keeps =
        c.request_extra != "Connection: close\r\n" &&
        (c.version == "HTTP/1.1" || !c.request_extra.empty());
    EXPECT_EQ(Values(seen[0].headers, "connection"),
              client_keeps ? std::vector<std::string>{}
                           : std::vector<std::string>{"close"});
  }
}

// A kept connection that the site closed cannot be told from one that took
// the request: only a request of a safe method goes on one, and goes again
// on a fresh connection when it turns out closed. Any other request takes
// a fresh connection from the start and reaches the site at most once.
TEST_F(TargetPoolTest, OnlyASafeRequestTakesAKeptConnectionOrGoesTwice) {
  Node node(loop, sink, "127.0.0.2", {}, kKey, &targets);
  struct Case {
    const char* label;
    const char* method;
    std::string body;
    bool safe;
  };
  const Case kCases[] = {
      {"GET", "GET", "", true},
      {"GET with a body at hand", "GET", "small body", true},
      {"POST with a body at hand", "POST", "small body", false},
      {"empty POST", "POST", "", false},
      {"PATCH", "PATCH", "patch", false},
      {"PUT", "PUT", "put", false},
      {"POST streamed on", "POST", std::string(kCopyBufferSize + 1000, 'b'),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The second request meets a close where its answer should be.
    TargetServer site(loop, "127.0.0.1", [](const Seen&, int index) {
      return index == 1 ? std::string()
                        : Answer(200, "answer " + std::to_string(index));
    });
    ASSERT_TRUE(Ask(node, Url(site)));
    TakeLogTexts();
    const auto answer =
        Ask(node, Url(site), kUser, {}, "HTTP/1.1", c.method, c.body);
    ASSERT_TRUE(answer);
    const std::vector<Seen> seen = site.seen();
    if (c.safe) {
      EXPECT_EQ(answer->result_int(), 200u);
      EXPECT_EQ(answer->body(), "answer 2");
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[1].connection, seen[0].connection);
      EXPECT_NE(seen[2].connection, seen[1].connection);
      EXPECT_EQ(seen[2].body, c.body);
      EXPECT_THAT(TakeLogTexts(), IsEmpty());
    } else {
      EXPECT_EQ(answer->result_int(), 500u);
      EXPECT_EQ(answer->body(), kFetchFailedText);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].method, c.method);
      EXPECT_NE(seen[1].connection, seen[0].connection);
    }
  }
}

TEST_F(TargetPoolTest, OffSwitchGivesEachRequestItsOwnConnection) {
  TargetServer site(loop, "127.0.0.1", Always(200, "x"));
  Node node(loop, sink);  // no pool: the setting is off
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ask(node, Url(site)));
  const std::vector<Seen> seen = site.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  for (const Seen& s : seen) {
    EXPECT_THAT(Values(s.headers, "connection"), ElementsAre("close"));
  }
  EXPECT_EQ(targets.IdleTotal(), 0u);
}

TEST_F(TargetPoolTest, IdleConnectionsExpire) {
  TargetPool::Clock::time_point now{};
  std::mutex mu;
  TargetPool::Options options = TargetPoolOptions();
  options.now = [&] {
    std::lock_guard l(mu);
    return now;
  };
  TargetPool pool(options);
  TargetServer site(loop, "127.0.0.1", Always(200, "x"));
  Node node(loop, sink, "127.0.0.2", {}, kKey, &pool);
  ASSERT_TRUE(Ask(node, Url(site)));
  EXPECT_EQ(pool.IdleTotal(), 1u);
  {
    std::lock_guard l(mu);
    now += kPoolIdleLimit - std::chrono::seconds(1);
  }
  ASSERT_TRUE(Ask(node, Url(site)));  // still in time
  {
    std::lock_guard l(mu);
    now += kPoolIdleLimit;
  }
  ASSERT_TRUE(Ask(node, Url(site)));  // idled too long: a new connection
  const std::vector<Seen> seen = site.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);
  // The sweep closes what idles past the limit.
  {
    std::lock_guard l(mu);
    now += kPoolIdleLimit;
  }
  pool.Sweep();
  EXPECT_EQ(pool.IdleTotal(), 0u);
  loop.Stop();  // before the pool goes
}

// Connections made by `connect` straight into the pool, on the loop's
// io_context, and the far ends the test holds.
class PoolDirectTest : public ::testing::Test {
 protected:
  TargetConn Connect() {
    tcp::socket s(loop.ioc());
    s.connect(server.local_endpoint());
    accepted.push_back(server.accept());
    TargetConn c;
    c.plain.emplace(std::move(s));
    return c;
  }

  Loop loop;
  tcp::acceptor server = Bind(loop.ioc(), "127.0.0.1");
  std::vector<tcp::socket> accepted;
};

TEST_F(PoolDirectTest, BoundedPerKeyAndInAll) {
  TargetPool::Options options = TargetPoolOptions();
  options.max_idle_per_peer = 2;
  options.max_idle_total = 3;
  TargetPool pool(options);
  const asio::any_io_executor here = loop.ioc().get_executor();
  for (int i = 0; i < 3; ++i) pool.Give("a", Connect());
  EXPECT_EQ(pool.IdleCount("a"), 2u);  // the third was closed
  pool.Give("b", Connect());
  pool.Give("c", Connect());  // over the total: closed
  EXPECT_EQ(pool.IdleCount("b"), 1u);
  EXPECT_EQ(pool.IdleCount("c"), 0u);
  EXPECT_EQ(pool.IdleTotal(), 3u);
  EXPECT_TRUE(pool.Take("a", here).has_value());
  pool.Give("c", Connect());  // room again
  EXPECT_EQ(pool.IdleCount("c"), 1u);
  // The defaults hold a crawl of many sites to a fixed number.
  const TargetPool::Options defaults = TargetPoolOptions();
  TargetPool big(defaults);
  for (size_t i = 0; i < defaults.max_idle_total + 8; ++i) {
    big.Give("site " + std::to_string(i), Connect());
  }
  EXPECT_EQ(big.IdleTotal(), defaults.max_idle_total);
  loop.Stop();
}

TEST_F(PoolDirectTest, TakenOnAnotherThreadWhenItsOwnHasNone) {
  asio::io_context elsewhere;
  for (const bool any_lane : {false, true}) {
    SCOPED_TRACE(any_lane);
    TargetPool::Options options = TargetPoolOptions();
    options.any_lane = any_lane;
    TargetPool pool(options);
    pool.Give("a", Connect());
    EXPECT_EQ(pool.Take("a", elsewhere.get_executor()).has_value(), any_lane);
    EXPECT_FALSE(pool.Take("b", elsewhere.get_executor()).has_value());
  }
  loop.Stop();
}

TEST_F(PoolDirectTest, ConnectionClosedBySiteLeavesThePoolAtOnce) {
  TargetPool pool(TargetPoolOptions());
  pool.Give("a", Connect());
  pool.Give("a", Connect());
  pool.Give("b", Connect());
  ASSERT_EQ(pool.IdleTotal(), 3u);
  accepted[0].close();  // the site ends an idle connection
  // A site that speaks out of turn ends it too.
  asio::write(accepted[2], asio::buffer("HTTP/1.1 408 X\r\n\r\n", 18));
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (pool.IdleTotal() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.IdleCount("a"), 1u);
  EXPECT_EQ(pool.IdleCount("b"), 0u);
  // The one left is the one still open, and it is handed out as it was.
  auto c = pool.Take("a", loop.ioc().get_executor());
  ASSERT_TRUE(c.has_value());
  asio::write(*c->plain, asio::buffer("ping", 4));
  char got[4];
  asio::read(accepted[1], asio::buffer(got));
  EXPECT_EQ(std::string_view(got, 4), "ping");
  loop.Stop();
}

TEST_F(PoolDirectTest, SaysWhenExpiryOrASiteTakesTheLastConnection) {
  TargetPool::Clock::time_point now{};
  std::atomic<int> emptied{0};
  TargetPool::Options options = TargetPoolOptions();
  options.now = [&] { return now; };
  options.on_empty = [&] { ++emptied; };
  TargetPool pool(options);
  const asio::any_io_executor here = loop.ioc().get_executor();

  // Taken for use: the pool is empty, but its memory is in use.
  pool.Give("a", Connect());
  EXPECT_TRUE(pool.Take("a", here).has_value());
  EXPECT_EQ(emptied, 0);

  pool.Give("a", Connect());
  now += kPoolIdleLimit / 2;
  pool.Give("b", Connect());
  now += kPoolIdleLimit / 2;
  pool.Sweep();  // "a" expired, "b" stays
  EXPECT_EQ(emptied, 0);
  now += kPoolIdleLimit;
  pool.Sweep();
  EXPECT_EQ(emptied, 1);
  pool.Sweep();  // already empty: nothing new
  EXPECT_EQ(emptied, 1);

  pool.Give("c", Connect());
  pool.Give("c", Connect());
  accepted[accepted.size() - 2].close();
  accepted.back().close();
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (emptied < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.IdleTotal(), 0u);
  EXPECT_EQ(emptied, 2);  // once, for the second close
  loop.Stop();
}

}  // namespace
}  // namespace tarvex::proxy
