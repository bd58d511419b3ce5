// The relays at their edges: a request nobody wants any more releases every
// connection behind it, the site named by the URL is the one asked, and
// bodies keep their framing (or are refused) at both proxies.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <functional>
#ifdef __linux__
#include <netinet/tcp.h>
#endif

#include "proxy/far_ends.h"
#include "utils/hung_up.h"

namespace tarvex::proxy {
namespace {

// An upstream selection that takes its time, as one waiting on the plan's
// rate or on the admin server does, and says whether it was called off.
struct SlowUpstream {
  std::atomic<int> started{0};
  std::atomic<int> called_off{0};

  GetProxyIpFn Fn() {
    return [this](const std::string&, int64_t) { return Wait(); };
  }

  asio::awaitable<controller::ProxyIpResult> Wait() {
    ++started;
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::seconds(60));
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec == asio::error::operation_aborted) ++called_off;
    co_return controller::ProxyIpResult{};
  }
};

std::string Get(const std::string& target_addr) {
  return "GET http://" + target_addr +
         "/slow HTTP/1.1\r\nHost: " + target_addr + "\r\n\r\n";
}

std::string TokenHeader() { return "security_auth: " + Token() + "\r\n"; }

class RelayEdgesTest : public EngineTest {};

TEST_F(RelayEdgesTest, RequestsNobodyWantsReleaseEveryConnectionBehindThem) {
  struct Case {
    const char* label;
    std::string opening;  // what the far end says before it stalls
    bool direct_to_node;  // the node's own client goes away, not an app
  };
  const Case kCases[] = {
      {"waiting for the answer head", "", false},
      {"copying the answer body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", false},
      {"node waiting for the head", "", true},
      {"node copying the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    SilentPeer target(loop, c.opening);
    Node node(loop, sink);
    FakeUpstream fake;
    fake.PushNode(node.addr());
    Entry entry(loop, fake, &pool);
    {
      Client app(c.direct_to_node ? node.addr() : entry.addr());
      std::string request = Get(target.addr());
      if (c.direct_to_node) {
        request.insert(request.size() - 2, TokenHeader());
      }
      app.Send(request);
      ASSERT_TRUE(WaitUntil([&] { return target.accepted() == 1; }));
      if (!c.opening.empty()) {
        char buf[64];
        app.socket().read_some(asio::buffer(buf));
      }
    }  // the application gives up
    EXPECT_TRUE(WaitUntil([&] { return target.open() == 0; }))
        << "the target's connection outlived the request";
  }
}

TEST_F(RelayEdgesTest, TunnelsAndSelectionsNobodyWaitsForAreCalledOff) {
  // A node that takes the CONNECT and never answers it.
  SilentPeer silent_node(loop);
  FakeUpstream fake;
  fake.PushNode(silent_node.addr());
  Entry entry(loop, fake, &pool);
  {
    Client app(entry.addr());
    app.Send("CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return silent_node.accepted() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return silent_node.open() == 0; }));

  // A selection still waiting when the application leaves.
  SlowUpstream slow;
  tcp::acceptor acceptor = Bind(loop.ioc(), "127.0.0.1");
  const std::string addr = Text(acceptor.local_endpoint());
  auto env = std::make_shared<EntryEnv>();
  env->get_proxy_ip = slow.Fn();
  env->default_duration = [] { return std::string("0"); };
  env->codec = Codec();
  asio::co_spawn(loop.ioc(), ServeEntry(std::move(acceptor), env),
                 asio::detached);
  {
    Client app(addr);
    app.Send(Get("example.test"));
    ASSERT_TRUE(WaitUntil([&] { return slow.started == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return slow.called_off == 1; }));
}

// Both ends of a loopback connection: the asker's (`peer`) and the one the
// relay watches (`server`).
struct Connected {
  explicit Connected(asio::io_context& ioc) : peer(ioc), server(ioc) {
    tcp::acceptor acceptor = Bind(ioc, "127.0.0.1");
    peer.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  tcp::socket peer;
  tcp::socket server;
};

// A peer that leaves just as a piece of work ends, its leaving read by the
// watch the work's end called off, is still noticed: by that wait, or by
// the next. An end of stream is not reported twice. How many turns the
// work takes after the leaving decides which of the two the loop runs
// first.
TEST(WhileWantedTest, APeerThatLeavesAsWorkEndsIsNoticed) {
  for (int turns = 0; turns < 4; ++turns) {
    SCOPED_TRACE(turns);
    asio::io_context ioc;
    auto [peer, server] = Connected(ioc);
    beast::flat_buffer hold;
    const Asker asker{server, hold};

    auto leave = [&]() -> asio::awaitable<int> {
      // The watch reads first, then the peer leaves; its end of stream
      // reaches the server's side before the work ends, so that the loop
      // may read it while the work still runs.
      co_await asio::post(ioc, asio::use_awaitable);
      peer.close();
      server.wait(tcp::socket::wait_read);
      for (int i = 0; i < turns; ++i) {
        co_await asio::post(ioc, asio::use_awaitable);
      }
      co_return 1;
    };
    auto forever = [&]() -> asio::awaitable<int> {
      asio::steady_timer never(ioc, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return 2;
    };
    bool noticed = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          noticed = !(co_await WhileWanted(asker, leave())) ||
                    !(co_await WhileWanted(asker, forever()));
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(noticed) << "the peer's leaving went unnoticed";
  }
}

// Under one watch for a whole piece of work, its waits take no watch of
// their own: what the peer sends meanwhile is held once, in order, a wait
// that ends while the peer stays gives its result, and the peer's leaving
// calls off the wait at hand and empties the whole.
TEST(WhileWantedTest, OneWatchCoversEveryWaitWithin) {
  asio::io_context ioc;
  auto [peer, server] = Connected(ioc);
  beast::flat_buffer hold;

  auto sends = [&](std::string bytes) -> asio::awaitable<int> {
    asio::write(peer, asio::buffer(bytes));
    asio::steady_timer pause(ioc, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    co_return static_cast<int>(bytes.size());
  };
  auto leaves = [&]() -> asio::awaitable<int> {
    peer.shutdown(tcp::socket::shutdown_send);
    asio::steady_timer never(ioc, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return 0;
  };
  std::vector<std::optional<int>> waits;
  bool left_unfinished = true;
  auto work = [&](Asker watched) -> asio::awaitable<int> {
    waits.push_back(co_await WhileWanted(watched, sends("abc")));
    waits.push_back(co_await WhileWanted(watched, sends("def")));
    waits.push_back(co_await WhileWanted(watched, leaves()));
    left_unfinished = false;
    co_return 1;
  };
  std::optional<std::optional<int>> whole;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        whole = co_await WhileWantedWhole(Asker{server, hold}, work);
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(whole.has_value()) << "the peer's leaving went unnoticed";
  EXPECT_EQ(*whole, std::nullopt);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 3);
  EXPECT_EQ(waits[1], 3);
  // The wait at hand was called off: ended empty or never resumed.
  EXPECT_TRUE(waits.size() == 2 || waits[2] == std::nullopt);
  EXPECT_TRUE(left_unfinished);
  EXPECT_EQ(beast::buffers_to_string(hold.data()), "abcdef");
}

// An upload whose next hop has stopped reading holds the relay in a write,
// where it reads nothing from the asker. The asker's end of stream, once
// it has come, still calls the upload off, and the next hop sees a reset:
// a close would wait behind the bytes it does not take. Both proxies relay
// uploads so.
TEST(RelayUploadTest, AnAskerThatHangsUpCallsOffAnUploadTheNextHopHoldsUp) {
#ifdef _WIN32
  GTEST_SKIP() << "this host cannot tell a hang-up without reading";
#endif
  asio::io_context ioc;
  // Room for the whole upload on the asker's side, and little on the way
  // out, so that the write stops and the asker's end of stream comes.
  tcp::acceptor from_asker = Bind(ioc, "127.0.0.1");
  from_asker.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  tcp::socket app(ioc);
  app.connect(from_asker.local_endpoint());
  tcp::socket asker = from_asker.accept();
  tcp::acceptor next_hop = Bind(ioc, "127.0.0.1");
  next_hop.set_option(asio::socket_base::receive_buffer_size(4096));
  tcp::socket out(ioc);
  out.open(tcp::v4());
  out.set_option(asio::socket_base::send_buffer_size(4096));
  out.connect(next_hop.local_endpoint());
  tcp::socket stalled = next_hop.accept();  // never read

  asio::write(app, asio::buffer(std::string(
                       "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n")));
  asio::write(app, asio::buffer(std::string(256 * 1024, 'x')));
  app.close();  // the application gives up, nothing of it left unsent

  RequestParser r;
  r.body_limit(boost::none);
  beast::flat_buffer hold;
  http::read_header(asker, hold, r);
  std::optional<std::optional<CopyResult>> upload;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        upload = co_await RelayUpload(out, Framing::kLength, asker,
                                      Asker{asker, hold}, r);
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(3));
  ASSERT_TRUE(upload.has_value()) << "the upload outlived its asker";
  EXPECT_FALSE(upload->has_value());
  EXPECT_FALSE(out.is_open());
  EXPECT_TRUE(utils::PeerHungUp(stalled)) << "the next hop saw no reset";
}

// The entry proxy serves only applications whose address text names the
// loopback host; the text is the address and port as the host writes them.
TEST(LocalOnlyTest, RemoteAddressTextAndTheLocalCheck) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* text;
    bool local;
  };
  const Case kCases[] = {
      {"127.0.0.1", 52000, "127.0.0.1:52000", true},
      {"0.0.0.0", 0, "0.0.0.0:0", false},
      {"255.255.255.255", 65535, "255.255.255.255:65535", false},
      {"10.20.3.4", 8, "10.20.3.4:8", false},
      {"127.0.0.10", 80, "127.0.0.10:80", true},  // the text check's reach
      {"127.0.0.2", 80, "127.0.0.2:80", false},
      {"::1", 443, "[::1]:443", false},
      {"::ffff:127.0.0.1", 443, "[::ffff:127.0.0.1]:443", true},
  };
  for (const Case& c : kCases) {
    const tcp::endpoint ep(asio::ip::make_address(c.address), c.port);
    const std::string text = EndpointText(ep);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(IsLoalhost(text), c.local) << c.text;
  }
}

// Every connection a relay makes has the host probe its peer when it falls
// silent: a kept connection whose peer's host vanished is found before a
// request is written onto it and waits for ever.
TEST_F(RelayEdgesTest, ConnectionsMadeByTheRelaysProbeASilentPeer) {
  const SilentPeer peer(loop);
  HostPort to;
  ASSERT_FALSE(SplitHostPort(peer.addr(), "80", to));
  tcp::socket socket(loop.ioc());
  const DialResult d = loop.Await(Dial(socket, to, nullptr, kDialTimeout));
  ASSERT_FALSE(d.ec) << d.text;
  asio::socket_base::keep_alive on;
  socket.get_option(on);
  EXPECT_TRUE(on.value());
#ifdef __linux__
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  Idle idle;
  socket.get_option(idle);
  EXPECT_EQ(idle.value(), 5);
#endif
}

// Every reply the application gets with a Tarvex-Error kind is counted by
// that kind at the local proxy, whether the proxy made it or the node did:
// the status page shows what the application saw.
TEST_F(RelayEdgesTest, EveryFaultTheApplicationHearsIsCounted) {
  const auto failures = [] { return stats::Global().Read().failures; };
  const auto count = [](const auto& f, stats::Reason r) {
    return f[static_cast<size_t>(r)];
  };
  // A node that names a fault of its own.
  TargetServer fake_node(loop, "127.0.0.1", [](const Seen&, int) {
    return std::string(
        "HTTP/1.1 500 Internal Server Error\r\nTarvex-Error: target-failed\r\n"
        "Content-Length: 3\r\n\r\nbad");
  });
  upstream.PushNode(fake_node.addr());
  Entry entry(loop, upstream, &pool);
  const auto before = failures();
  for (int i = 0; i < 3; ++i) {
    const Raw reply = Split(Roundtrip(
        entry.addr(), "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n"));
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "target-failed");
  }
  const Raw tunnel = Split(Roundtrip(
      entry.addr(), "CONNECT example.test:443 HTTP/1.1\r\nHost: e\r\n\r\n"));
  EXPECT_EQ(Field(tunnel, "Tarvex-Error"), "target-failed");
  // The proxy's own: a request whose body cannot be framed.
  const Raw bad =
      Split(Roundtrip(entry.addr(),
                      "POST http://example.test/ HTTP/1.1\r\nHost: e\r\n"
                      "Transfer-Encoding: gzip\r\n\r\n"));
  EXPECT_EQ(Field(bad, "Tarvex-Error"), "bad-request");
  const auto after = failures();
  EXPECT_EQ(count(after, stats::Reason::kTargetFailed) -
                count(before, stats::Reason::kTargetFailed),
            4u);
  EXPECT_EQ(count(after, stats::Reason::kBadRequest) -
                count(before, stats::Reason::kBadRequest),
            1u);
}

TEST_F(RelayEdgesTest, EntryProxyDropsHeadsThatNeverComplete) {
  Entry::head_timeout = std::chrono::seconds(1);
  TargetServer target(loop, "127.0.0.1", Always(200, "body"));
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  Client silent(entry.addr());
  Client partial(entry.addr());
  partial.Send("GET http://" + target.addr() + "/ HTTP/1.1\r\nHo");
  // A request that is still wanted is answered meanwhile.
  EXPECT_EQ(Split(Roundtrip(entry.addr(), Get(target.addr()))).body, "body");
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(partial.ReadToEnd(), "");
  EXPECT_EQ(target.seen().size(), 1u);
}

TEST_F(RelayEdgesTest, WithoutAKeyTheEntryProxySaysWhichSettingIsMissing) {
  tcp::acceptor acceptor = Bind(loop.ioc(), "127.0.0.1");
  const std::string addr = Text(acceptor.local_endpoint());
  auto env = std::make_shared<EntryEnv>();
  env->get_proxy_ip = upstream.Fn();
  env->default_duration = [] { return std::string("0"); };
  env->codec = Codec("");
  asio::co_spawn(loop.ioc(), ServeEntry(std::move(acceptor), env),
                 asio::detached);
  // The refusal keeps the application's connection, until a CONNECT.
  Client app(addr);
  app.Send("GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n");
  const auto refused = app.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 502u);
  EXPECT_TRUE(refused->keep_alive());
  EXPECT_THAT(refused->body(), HasSubstr("securityKey"));
  EXPECT_THAT(refused->body(), HasSubstr("TARVEX_SECURITY_KEY"));
  app.Send("CONNECT example.test:443 HTTP/1.1\r\nHost: e\r\n\r\n");
  const Raw reply = Split(app.ReadToEnd());
  EXPECT_EQ(reply.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(Field(reply, "Connection"), "close");
  EXPECT_THAT(reply.body, HasSubstr("securityKey"));
  // No turn of the plan's rate is spent on a request that cannot go on.
  EXPECT_THAT(upstream.calls(), IsEmpty());
}

TEST_F(RelayEdgesTest, TheSiteTheUrlNamesIsTheOneAsked) {
  TargetServer target(loop, "127.0.0.1", Always(200, "ok"));
  TargetServer fake_node(loop, "127.0.0.1", Always(200, "ok"));
  Node node(loop, sink);
  const std::string request =
      "GET http://" + target.addr() +
      "/p HTTP/1.1\r\nHost: elsewhere.test\r\nConnection: close\r\n";
  struct Case {
    const char* label;
    std::string via;  // where the request is sent
    std::string extra;
    TargetServer* asked;
  };
  FakeUpstream to_fake;
  to_fake.PushNode(fake_node.addr());
  Entry entry_to_fake(loop, to_fake, &pool);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  const Case kCases[] = {
      {"the client relay's node", entry_to_fake.addr(), "", &fake_node},
      {"the node's target", node.addr(), TokenHeader(), &target},
      {"through both", entry.addr(), "", &target},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Raw reply = Split(Roundtrip(c.via, request + c.extra + "\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 X");
    ASSERT_FALSE(c.asked->seen().empty());
    EXPECT_THAT(Values(c.asked->seen().back().headers, "Host"),
                ElementsAre(target.addr()));
  }
}

TEST_F(RelayEdgesTest, RequestBodiesKeepTheirFramingOrAreRefused) {
  TargetServer target(loop, "127.0.0.1", Always(200, "ok"));
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  const std::string body37(37, 'x');
  struct Case {
    const char* label;
    std::string fields;  // the request's framing fields
    std::string body;
    bool refused;
    std::vector<std::string> length;   // Content-Length as the target saw it
    std::vector<std::string> codings;  // Transfer-Encoding as it saw it
    std::string seen_body;
  };
  const Case kCases[] = {
      {"a coding that is not chunked",
       "Transfer-Encoding: xchunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       true,
       {},
       {},
       ""},
      {"chunked not last",
       "Transfer-Encoding: chunked, identity\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       true,
       {},
       {},
       ""},
      {"the same length twice",
       "Content-Length: 37\r\nContent-Length: 37\r\n",
       body37,
       false,
       {"37"},
       {},
       body37},
      {"the same length listed twice",
       "Content-Length: 37, 37\r\n",
       body37,
       false,
       {"37"},
       {},
       body37},
      {"a coding that is not a word, in a field of its own",
       "Transfer-Encoding: gz ip\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       true,
       {},
       {},
       ""},
      {"the length named as a one-hop field",
       "Content-Length: 37\r\nConnection: close, Content-Length\r\n",
       body37,
       false,
       {"37"},
       {},
       body37},
      {"a coding before chunked",
       "Transfer-Encoding: gzip, chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       false,
       {},
       {"gzip, chunked"},
       "hello"},
  };
  for (const bool via_entry : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.label) +
                   (via_entry ? " via the entry proxy" : " at the node"));
      const size_t before = target.seen().size();
      Client app(via_entry ? entry.addr() : node.addr());
      app.Send("POST http://" + target.addr() +
               "/up HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
               (via_entry ? "" : TokenHeader()) + c.fields + "\r\n" + c.body);
      const Raw reply = Split(app.ReadToEnd());
      if (c.refused) {
        EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(target.seen().size(), before);
        continue;
      }
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 X");
      ASSERT_EQ(target.seen().size(), before + 1);
      const Seen s = target.seen().back();
      EXPECT_EQ(Values(s.headers, "Content-Length"), c.length);
      EXPECT_EQ(Values(s.headers, "Transfer-Encoding"), c.codings);
      EXPECT_EQ(s.body, c.seen_body);
    }
  }
}

TEST_F(RelayEdgesTest, AnswerCodingsReachTheApplicationOrItHearsWhyNot) {
  TargetServer target(loop, "127.0.0.1", [](const Seen& s, int) {
    const std::string codings(s.headers["X-Codings"]);
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + codings +
                      "\r\nContent-Encoding: gzip\r\n";
    if (codings.ends_with("chunked")) {
      return out + "\r\n5\r\n\x1f\x8b\x08zz\r\n0\r\n\r\n";
    }
    return out + "Connection: close\r\n\r\n\x1f\x8b\x08zz";
  });
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  struct Case {
    const char* label;
    std::string codings;  // as the target frames its answer
    std::string version;  // of the application's request
    unsigned status;
    std::vector<std::string> seen;  // Transfer-Encoding at the application
  };
  const Case kCases[] = {
      {"gzip then chunked", "gzip, chunked", "1.1", 200, {"gzip, chunked"}},
      {"gzip until close", "gzip", "1.1", 200, {"gzip, chunked"}},
      {"to an HTTP/1.0 application", "gzip, chunked", "1.0", 502, {}},
      {"a coding that is not a word", "g zip, chunked", "1.1", 502, {}},
      {"chunked before the end", "chunked, gzip", "1.1", 502, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Client app(entry.addr());
    app.Send("GET http://" + target.addr() + "/z HTTP/" + c.version +
             "\r\nHost: t\r\nX-Codings: " + c.codings + "\r\n\r\n");
    auto answer = app.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ(Values(*answer, "Transfer-Encoding"), c.seen);
    if (c.status == 200) {
      // Still coded: the bytes the site sent, not some of them unwrapped.
      EXPECT_EQ(answer->body(), "\x1f\x8b\x08zz");
    }
  }
}

// A far end that sends a little and then resets its connection.
asio::awaitable<void> ResettingEnd(tcp::acceptor a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    char buf[256];
    co_await s.async_read_some(asio::buffer(buf), kTuple);
    co_await asio::async_write(s, asio::buffer(std::string_view("partial")),
                               kTuple);
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }
}

TEST_F(RelayEdgesTest, ATunnelCutOffByAResetEndsWithAReset) {
#ifdef _WIN32
  // Under Wine the application reads this tunnel's end as an orderly end
  // of stream; a real Windows host is yet to be tried.
  GTEST_SKIP() << "the reset reads as end of stream under Wine";
#endif
  tcp::acceptor far_end = Bind(loop.ioc(), "127.0.0.1");
  const std::string far_addr = Text(far_end.local_endpoint());
  asio::co_spawn(loop.ioc(), ResettingEnd(std::move(far_end)), asio::detached);
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  for (const bool via_entry : {true, false}) {
    SCOPED_TRACE(via_entry ? "via the entry proxy" : "at the node");
    Client app(via_entry ? entry.addr() : node.addr());
    app.Send("CONNECT " + far_addr + " HTTP/1.1\r\nHost: " + far_addr + "\r\n" +
             (via_entry ? "" : TokenHeader()) + "\r\nhello");
    std::string got;
    boost::system::error_code ec;
    char buf[256];
    while (!ec) {
      const size_t n = app.socket().read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    const std::string announced =
        via_entry
            ? "HTTP/1.0 200 OK\r\nTarvex-Upstream: " + node.addr() + "\r\n\r\n"
            : std::string(kTunnelEstablished);
    EXPECT_EQ(got, announced + "partial");
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  }
}

}  // namespace
}  // namespace tarvex::proxy
