// The status server itself on an ephemeral loopback port: its paths, its
// refusals and its connections.

#include "status/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stats/stats.h"
#include "status/fixture.h"
#include "status/render.h"

namespace tarvex::status {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts ServeStatus on an ephemeral loopback port, runs it on a thread of its own and lets each
// test talk to it over fresh blocking client connections.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = Busy();
    // The server reaches the registry through a raw pointer in the shared env, so registry_ must
    // outlive the server; TearDown runs before members are destroyed.
    auto env = std::make_shared<StatusEnv>();
    env->registry = registry_.get();
    env->info = Info();
    env->now = [] { return kNow; };
    // Port 0 lets the system pick a free port, which is read back before the acceptor is moved
    // into the coroutine.
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(ioc_, ServeStatus(std::move(acceptor), std::move(env)),
                   asio::detached);
    // The server context runs on this thread while the test thread blocks on its own client calls.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // Ends the accept loop, the readings and any idle session.
    ioc_.stop();
    // Joining before returning means no server code still runs when registry_ is freed.
    thread_.join();
  }

  struct Got {
    unsigned status = 0;
    std::string content_type;
    std::string length;
    std::string allow;
    std::string policy;
    std::string body;
    bool keep_alive = false;
  };

  // Sends raw request texts on one connection and reads an answer to each.
  std::vector<Got> Exchange(const std::vector<std::string>& requests,
                            bool head = false) {
    // A separate context used only with blocking calls, so it never needs run().
    asio::io_context client;
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    // One buffer for the whole connection keeps any bytes read past one answer for the next.
    boost::beast::flat_buffer buffer;
    std::vector<Got> out;
    for (const std::string& req : requests) {
      asio::write(s, asio::buffer(req));
      http::response_parser<http::string_body> parser;
      // A HEAD answer carries Content-Length but no body; without skip, the parser would wait for
      // that many bytes.
      parser.skip(head);
      http::read(s, buffer, parser);
      const auto& res = parser.get();
      out.push_back(Got{res.result_int(),
                        std::string(res[http::field::content_type]),
                        std::string(res[http::field::content_length]),
                        std::string(res[http::field::allow]),
                        std::string(res["Content-Security-Policy"]), res.body(),
                        res.keep_alive()});
    }
    return out;
  }

  std::string Get(std::string_view method, std::string_view target,
                  std::string_view host) {
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    // An empty host sends no Host header at all, a case the table expects to be answered.
    if (!host.empty()) req += "Host: " + std::string(host) + "\r\n";
    return req + "\r\n";
  }

  std::string Self() { return "127.0.0.1:" + std::to_string(port_); }

  asio::io_context ioc_{1};
  std::unique_ptr<stats::Registry> registry_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(StatusServerTest, AnswersEachPathWithItsTypeAndRefusesTheRest) {
  struct Case {
    std::string method;
    std::string target;
    std::string host;  // "SELF": the server's own address
    unsigned status;
    std::string type;  // what the content type starts with
    std::string body;  // a part of the body
  };
  const std::vector<Case> kCases = {
      {"GET", "/", "SELF", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/index.html", "SELF", 200, "text/html", "fetch("},
      {"GET", "/status.json", "SELF", 200, "application/json",
       "\"version\":\"v1.1.0526\""},
      {"GET", "/status.json?t=1", "localhost", 200, "application/json",
       "\"account\":\"138****8000\""},
      {"GET", "/metrics", "LOCALHOST:1", 200,
       "text/plain; version=0.0.4; charset=utf-8",
       "tarvex_requests_refused_total{reason=\"rate-limited\"} 4\n"},
      {"GET", "/proxy.pac", "[::1]:80", 200,
       "application/x-ns-proxy-autoconfig", "PROXY 127.0.0.1:3000"},
      {"GET", "/metrics", "", 200, "text/plain", "tarvex_uptime_seconds 65\n"},
      {"GET", "/favicon.ico", "SELF", 404, "text/plain", "no such page"},
      {"GET", "/status.json/", "SELF", 404, "text/plain", ""},
      {"POST", "/status.json", "SELF", 405, "text/plain", "only GET"},
      // Names that lead here from elsewhere are refused.
      {"GET", "/status.json", "attacker.example", 403, "text/plain",
       "only to 127.0.0.1"},
      {"GET", "/status.json", "127.0.0.1.attacker.example", 403, "", ""},
      {"GET", "/status.json", "attacker.example:3001", 403, "", ""},
      {"GET", "/", "127.0.0.1:30x1", 403, "", ""},
      {"GET", "/", "[::1].example", 403, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    // The port is known only at run time, hence the SELF marker.
    const std::string host = c.host == "SELF" ? Self() : c.host;
    // Each case uses a connection of its own.
    const Got got = Exchange({Get(c.method, c.target, host)}).front();
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.content_type, StartsWith(c.type));
    EXPECT_THAT(got.body, HasSubstr(c.body));
    // Only a 405 carries Allow, and it names exactly GET and HEAD.
    EXPECT_EQ(got.allow, c.status == 405 ? "GET, HEAD" : "");
    // Only the page carries its policy, and it allows nothing from
    // elsewhere.
    if (c.target == "/" && c.status == 200) {
      EXPECT_THAT(got.policy, HasSubstr("default-src 'none'"));
      EXPECT_THAT(got.policy, HasSubstr("connect-src 'self'"));
    }
  }
}

TEST_F(StatusServerTest, KeepsTheConnectionAndAnswersHeadWithoutBody) {
  const std::vector<Got> got = Exchange(
      {Get("GET", "/status.json", Self()), Get("GET", "/metrics", Self())});
  ASSERT_EQ(got.size(), 2u);
  // The first answer keeps the connection open, and the second request on it is answered.
  EXPECT_TRUE(got[0].keep_alive);
  EXPECT_EQ(json::parse(got[0].body).at("mode").as_string(), "Nod");
  EXPECT_EQ(got[1].status, 200u);

  const Got head = Exchange({Get("HEAD", "/", Self())}, true).front();
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the length the page would have, yet sends nothing.
  EXPECT_EQ(head.length, std::to_string(StatusPage().size()));
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace tarvex::status
