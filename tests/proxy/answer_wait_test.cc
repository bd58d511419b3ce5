// The local proxy's count of each application's wait for its answer
// (stats::AnswerTimer): it ends at the answer's first byte, not at its
// end, it is kept by the service the request asked for, and an application
// that left unanswered is not counted at all.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <memory>
#include <string>

#include "proxy/far_ends.h"
#include "stats/stats.h"

namespace tarvex::proxy {
namespace {

uint64_t Waits(stats::Service s) {
  return stats::Global().Read().latency[static_cast<size_t>(s)].Count();
}

// Waits of the static service of at most a second.
uint64_t WaitsWithinASecond() {
  const stats::LatencyFigures l = stats::Global().Read().latency[1];
  uint64_t n = 0;
  for (size_t b = 0; stats::kLatencyBoundsUs[b] <= 1'000'000; ++b) {
    n += l.buckets[b];
  }
  return n;
}

using AnswerWaitTest = EngineTest;

TEST_F(AnswerWaitTest, EndsAtTheFirstByteAndCountsByTheRequestedService) {
  struct Case {
    const char* name;
    std::string request;
    std::string opening;  // the node's: a head, and the rest never comes
    stats::Service service;
  };
  const std::string head_only =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part";
  const Case kCases[] = {
      // The entry's default duration is 300: static.
      {"plain, default duration",
       "GET http://example.test/ HTTP/1.1\r\nHost: e\r\n\r\n", head_only,
       stats::Service::kStatic},
      {"plain, duration 0",
       "GET http://example.test/ HTTP/1.1\r\nHost: e\r\nduration: 0\r\n\r\n",
       head_only, stats::Service::kDynamic},
      {"tunnel, duration 0",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: e\r\nduration: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n", stats::Service::kDynamic},
  };
  // The selection hands the nodes out in turn, one to each case.
  std::vector<std::unique_ptr<SilentPeer>> nodes;
  for (const Case& c : kCases) {
    nodes.push_back(std::make_unique<SilentPeer>(loop, c.opening));
    upstream.PushNode(nodes.back()->addr());
  }
  Entry entry(loop, upstream, &pool);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const uint64_t dynamic = Waits(stats::Service::kDynamic);
    const uint64_t static_ = Waits(stats::Service::kStatic);
    Client app(entry.addr());
    app.Send(c.request);
    std::string got;
    asio::read_until(app.socket(), asio::dynamic_buffer(got), "\r\n\r\n");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1."));
    const bool dyn = c.service == stats::Service::kDynamic;
    // Counted while the answer is still under way.
    EXPECT_TRUE(WaitUntil(
        [&] { return Waits(c.service) == (dyn ? dynamic : static_) + 1; }));
    EXPECT_EQ(nodes[i]->open(), 1);
    EXPECT_EQ(Waits(dyn ? stats::Service::kStatic : stats::Service::kDynamic),
              dyn ? static_ : dynamic);
  }
}

// On a kept connection each request's wait starts at its own head, not
// at the connection's start: the idle time between requests is nobody's
// wait.
TEST_F(AnswerWaitTest, EachRequestOnAKeptConnectionWaitsFromItsOwnHead) {
  Entry::keep_app_connections = true;
  TargetServer target(loop, "127.0.0.1", Always(200, "body"));
  Node node(loop, sink);
  upstream.PushNode(node.addr());
  Entry entry(loop, upstream, &pool);
  Entry::keep_app_connections = false;
  const std::string get = "GET http://" + target.addr() +
                          "/ HTTP/1.1\r\nHost: " + target.addr() + "\r\n\r\n";
  const uint64_t before = WaitsWithinASecond();
  Client app(entry.addr());
  for (int i = 0; i < 2; ++i) {
    // Longer than a second between them.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    app.Send(get);
    const auto got = app.ReadResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body(), "body");
    EXPECT_TRUE(got->keep_alive());
  }
  EXPECT_TRUE(WaitUntil([&] { return WaitsWithinASecond() == before + 2; }));
}

TEST_F(AnswerWaitTest, RefusalsAreCountedAndApplicationsThatLeftAreNot) {
  SilentPeer silent(loop);
  upstream.PushNode(silent.addr());
  const controller::Refusal rate{stats::Reason::kRateLimited,
                                 std::chrono::seconds(1)};
  upstream.Push({"", std::nullopt, Error::New("limit"), rate});
  Entry entry(loop, upstream, &pool);
  const uint64_t before = Waits(stats::Service::kDynamic);
  const std::string get =
      "GET http://example.test/ HTTP/1.1\r\nHost: e\r\nduration: 0\r\n"
      "Connection: close\r\n\r\n";
  {
    Client leaver(entry.addr());
    leaver.Send(get);
    ASSERT_TRUE(WaitUntil([&] { return silent.accepted() == 1; }));
  }
  // The relay sees the application go and closes the node's connection.
  ASSERT_TRUE(WaitUntil([&] { return silent.open() == 0; }));

  Client refused(entry.addr());
  const Raw reply = Split(refused.ExchangeToEnd(get));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(
      WaitUntil([&] { return Waits(stats::Service::kDynamic) == before + 1; }));
  // Nothing more arrives for the one that left.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Waits(stats::Service::kDynamic), before + 1);
}

}  // namespace
}  // namespace tarvex::proxy
