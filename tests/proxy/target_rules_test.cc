// An exit node carries its clients' traffic to the internet and nowhere
// else: every spelling of a loopback address, plain or tunnelled, is
// refused before anything is dialled, mail ports are refused, the client
// passes the refusal on, and the option that allows private targets serves
// the same table.

#include <boost/asio/ip/address.hpp>

#include "proxy/engine_fixture.h"

namespace tarvex::proxy {
namespace {

TEST(TargetRulesTest, RangesThatAreNotTheInternet) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},       {"127.255.255.254", true},
      {"0.0.0.0", true},         {"0.1.2.3", true},
      {"10.0.0.5", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},  {"192.168.1.1", true},
      {"169.254.169.254", true}, {"100.64.0.1", true},
      {"100.127.255.255", true}, {"224.0.0.1", true},
      {"239.255.255.250", true}, {"255.255.255.255", true},
      {"::1", true},             {"::", true},
      {"fc00::1", true},         {"fd12:3456::1", true},
      {"fe80::1", true},         {"ff02::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true},
      {"::ffff:169.254.169.254", true},
      // Just outside the ranges: the internet.
      {"8.8.8.8", false},        {"100.63.255.255", false},
      {"100.128.0.0", false},    {"172.15.255.255", false},
      {"172.32.0.0", false},     {"192.169.0.1", false},
      {"169.255.0.1", false},    {"11.0.0.1", false},
      {"223.255.255.255", false}, {"2001:4860:4860::8888", false},
      {"fec0::1", false},        {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PrivateAddress(asio::ip::make_address(c.address)), c.is_private)
        << c.address;
  }
}

TEST(TargetRulesTest, PortsOwnAddressesAndTheSwitch) {
  const auto at = [](const char* address, uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
  };
  TargetRules rules;
  rules.own = {asio::ip::make_address("203.0.113.5")};
  EXPECT_EQ(Forbidden(rules, at("8.8.8.8", 443)), "");
  EXPECT_THAT(std::string(Forbidden(rules, at("8.8.8.8", 25))),
              HasSubstr("mail ports"));
  EXPECT_THAT(std::string(Forbidden(rules, at("8.8.8.8", 587))),
              HasSubstr("mail ports"));
  EXPECT_THAT(std::string(Forbidden(rules, at("203.0.113.5", 80))),
              HasSubstr("own addresses"));
  EXPECT_THAT(std::string(Forbidden(rules, at("::ffff:203.0.113.5", 80))),
              HasSubstr("own addresses"));
  EXPECT_THAT(std::string(Forbidden(rules, at("10.0.0.5", 80))),
              HasSubstr("private"));

  rules.allow_private = true;
  EXPECT_EQ(Forbidden(rules, at("10.0.0.5", 80)), "");
  EXPECT_EQ(Forbidden(rules, at("203.0.113.5", 80)), "");
  // The ports stay closed: they protect the address, not the network.
  EXPECT_THAT(std::string(Forbidden(rules, at("10.0.0.5", 465))),
              HasSubstr("mail ports"));
  rules.blocked_ports.clear();
  EXPECT_EQ(Forbidden(rules, at("10.0.0.5", 25)), "");
}

class TargetRefusalTest : public EngineTest {
 protected:
  // Opens a tunnel through `node` to `host`:`port`; the node's first line.
  std::string Tunnel(const Node& node, const std::string& host,
                     const std::string& port) {
    Client c(node.addr());
    c.Send("CONNECT " + host + ":" + port + " HTTP/1.1\r\nsecurity_auth: " + Token() +
           "\r\n\r\n");
    std::string got;
    char buf[256];
    boost::system::error_code ec;
    while (!ec && got.find("\r\n") == std::string::npos) {
      got.append(buf, c.socket().read_some(asio::buffer(buf), ec));
    }
    return got.substr(0, got.find("\r\n"));
  }

  // Asks `node` for `target`, plainly or as a tunnel, and reads the answer
  // head (and a plain answer's body).
  Raw Ask(const Node& node, const std::string& host, const std::string& port,
          bool tunnel) {
    const std::string authority = host + ":" + port;
    const std::string head =
        tunnel ? "CONNECT " + authority + " HTTP/1.1\r\n"
               : "GET http://" + authority + "/x HTTP/1.1\r\n";
    return Split(Roundtrip(node.addr(), head + "Host: " + authority +
                                            "\r\nConnection: close\r\n"
                                            "security_auth: " +
                                            Token() + "\r\n\r\n"));
  }
};

// Every way of writing the loopback address that the host's resolver
// takes, and a name that resolves to it.
struct Spelling {
  const char* host;
  bool reaches_the_site;  // with private targets allowed
};
constexpr Spelling kLoopback[] = {
    {"127.0.0.1", true},  {"2130706433", true}, {"0177.0.0.1", true},
    {"0x7f.1", true},     {"0x7f000001", true}, {"127.1", true},
    {"localhost", true},
    // The node connects out from an IPv4 address, and the site listens on
    // IPv4 only: these are refused, but could not be served here.
    {"[::ffff:127.0.0.1]", false}, {"[::ffff:7f00:1]", false},
    {"[::1]", false},
};

TEST_F(TargetRefusalTest, EverySpellingOfLoopbackIsRefusedBeforeItIsDialled) {
  Node::rules = [](TargetRules& rules) { rules.allow_private = false; };
  Node node(loop, sink);
  TargetServer site(loop, "127.0.0.1", Always(200, "site"));
  const std::string port = site.addr().substr(site.addr().rfind(':') + 1);
  for (const Spelling& s : kLoopback) {
    for (const bool tunnel : {false, true}) {
      SCOPED_TRACE(std::string(s.host) + (tunnel ? " CONNECT" : " GET"));
      const Raw reply = Ask(node, s.host, port, tunnel);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(Field(reply, "Tarvex-Error"), "target-forbidden");
      EXPECT_THAT(reply.body, HasSubstr("loopback"));
    }
  }
  EXPECT_EQ(site.connections(), 0);
  // Each target is logged once, however often it is asked for.
  const std::vector<std::string> logged = TakeLogTexts();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [&](const std::string& line) {
                            return line.find("refused target 127.0.0.1:" +
                                             port + " for user " +
                                             std::string(kUser)) !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(TargetRefusalTest, AllowingPrivateTargetsServesTheSameTable) {
  Node node(loop, sink);  // the fixture's nodes allow them
  TargetServer site(loop, "127.0.0.1", Always(200, "site"));
  const std::string port = site.addr().substr(site.addr().rfind(':') + 1);
  for (const Spelling& s : kLoopback) {
    if (!s.reaches_the_site) continue;
    SCOPED_TRACE(s.host);
    EXPECT_EQ(Ask(node, s.host, port, false).body, "site");
    EXPECT_EQ(Tunnel(node, s.host, port), "HTTP/1.0 200 OK");
  }
  // Mail ports stay closed.
  const Raw mail = Ask(node, "127.0.0.1", "25", true);
  EXPECT_EQ(Field(mail, "Tarvex-Error"), "target-forbidden");
  EXPECT_THAT(mail.body, HasSubstr("mail ports"));
}

// What a node refuses reaches the application as the node said it, as no
// fault of the node's: no other node is tried.
TEST_F(TargetRefusalTest, TheClientPassesTheRefusalOnUnchanged) {
  // Any address but 127.0.0.1 counts as private here: the site stands for
  // one on the internet.
  Node::rules = [](TargetRules& rules) {
    rules.allow_private = false;
    rules.is_private = [](const asio::ip::address& a) {
      return a != asio::ip::make_address("127.0.0.1");
    };
  };
  Node node(loop, sink);
  Node other(loop, sink);
  TargetServer site(loop, "127.0.0.1", Always(200, "public"));
  const std::string port = site.addr().substr(site.addr().rfind(':') + 1);
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "GET");
    FakeUpstream fake;
    fake.PushNode(node.addr());
    fake.PushNode(other.addr());
    Entry entry(loop, fake, &pool);
    const std::string refused = "127.0.0.2:" + port;
    const Raw reply = Split(Roundtrip(
        entry.addr(), tunnel ? "CONNECT " + refused + " HTTP/1.1\r\n\r\n"
                             : "GET http://" + refused +
                                   "/ HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Field(reply, "Tarvex-Error"), "target-forbidden");
    EXPECT_EQ(Field(reply, "Tarvex-Upstream"), node.addr());
    EXPECT_TRUE(fake.retry_calls().empty());
  }
  // The public-looking site itself is served.
  FakeUpstream fake;
  fake.PushNode(node.addr());
  Entry entry(loop, fake, &pool);
  EXPECT_EQ(Split(Roundtrip(entry.addr(), "GET http://" + site.addr() +
                                              "/ HTTP/1.1\r\nHost: t\r\n\r\n"))
                .body,
            "public");
}

}  // namespace
}  // namespace tarvex::proxy
