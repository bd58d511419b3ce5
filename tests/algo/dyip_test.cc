// The dynamic allocation against a scripted admin exchange and a fake
// clock: the cyclic walk over the NAT and paid pools, the per-host counts,
// the skip and the off mark, taking a plan and the restart after a failed
// plan request.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

using testing::FakeAdmin;
using testing::FakeClock;
using testing::Ips;
using testing::Nat;
using testing::Paid;
using testing::Plan;
using testing::PlanJson;
using testing::TakeLogs;

class DyIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseUrl("http://admin.test/");
    u_ = NewUser("13800138000", "abc123", "Cli", {});
    clock_ = std::make_shared<FakeClock>();
    u_->clock = clock_;
    u_->poster = admin_.AsPoster();
    u_->DyIp.Pxy.PayRate = 5;
    TakeLogs();
  }

  // The Ip handed out for `host`; fails the test when there is none.
  std::string Next(const std::string& host) {
    IpPick got = u_->getDyIp(host);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    if (!got.Ip) {
      ADD_FAILURE() << "no address for " << host;
      return "";
    }
    return got.Ip->Ip;
  }

  int32_t Count(const AllotIp& pool, const std::string& host,
                const std::string& ip) {
    auto t = pool.Tip.find(host);
    if (t == pool.Tip.end()) return 0;
    auto r = t->second.find(ip);
    return r == t->second.end() ? 0 : r->second.Reqs;
  }

  std::unique_ptr<User> u_;
  std::shared_ptr<FakeClock> clock_;
  FakeAdmin admin_;
};

TEST_F(DyIpTest, PaidPoolWalkSharesItsPositionBetweenHosts) {
  struct Step {
    const char* host;
    const char* ip;
    int32_t count;  // the host's count of `ip` afterwards
    int64_t idx;    // the shared position afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one host: a first request does not move the position",
       {{"h", "A", 1, 0},
        {"h", "A", 2, 1},
        {"h", "B", 1, 2},
        {"h", "A", 3, 1},  // both pools at their ends: back to the start
        {"h", "B", 2, 2},
        {"h", "A", 4, 1}}},
      {"two hosts alternating",
       {{"h1", "A", 1, 0},
        {"h2", "A", 1, 0},
        {"h1", "A", 2, 1},
        {"h2", "B", 1, 2},
        {"h1", "A", 3, 1},
        {"h2", "B", 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u_->DyIp = EmptyDyIp();
    u_->DyIp.Pxy.PayRate = 5;
    u_->DyIp.Pxy.ProxyList = {Paid("A"), Paid("B")};
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.host) + " " + s.ip);
      EXPECT_EQ(Next(s.host), s.ip);
      EXPECT_EQ(Count(u_->DyIp.Pallot, s.host, s.ip), s.count);
      EXPECT_EQ(u_->DyIp.Pallot.Idx, s.idx);
    }
  }
  EXPECT_TRUE(admin_.sent_.empty());
}

TEST_F(DyIpTest, PaidAddressesSkippedAt32ThenANewPlanStartsOver) {
  u_->DyIp.Pxy.ProxyList = {Paid("A"), Paid("B")};
  std::map<std::string, int> handed;
  for (int i = 0; i < 64; ++i) ++handed[Next("h")];
  EXPECT_EQ(handed, (std::map<std::string, int>{{"A", 32}, {"B", 32}}));
  // Another host is not held back by the first one's counts.
  EXPECT_EQ(Next("other"), "A");
  EXPECT_TRUE(admin_.sent_.empty());

  clock_->Advance(1);
  admin_.Reply(PlanJson({.pay = 5, .paid = {Paid("A"), Paid("C")}}));
  EXPECT_EQ(Next("h"), "A");
  ASSERT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(boost::json::parse(admin_.sent_[0].body).at("service"),
            "dynamicHttp");
  EXPECT_EQ(Count(u_->DyIp.Pallot, "h", "A"), 1);
  EXPECT_EQ(Ips(u_->DyIp.Lst), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Next("h"), "A");
  EXPECT_EQ(Next("h"), "C");
}

TEST_F(DyIpTest, NatPoolComesFirstAndIsMarkedOffFromThe64thHandOut) {
  u_->DyIp.Pxy.NatList = {Nat("N1"), Nat("N2")};
  u_->DyIp.Pxy.ProxyList = {Paid("P")};
  const char* first[] = {"N1", "N1", "N2", "P", "P", "N1", "N2", "P"};
  for (const char* want : first) EXPECT_EQ(Next("h"), want);

  // Go on until N1 has served the host 70 times; the paid address drops
  // out at 32, the NAT ones are never skipped.
  int n1 = Count(u_->DyIp.Nallot, "h", "N1");
  while (n1 < 70) {
    IpPick got = u_->getDyIp("h");
    ASSERT_TRUE(got.Ip);
    if (got.Ip->Ip != "N1") continue;
    ++n1;
    ASSERT_EQ(Count(u_->DyIp.Nallot, "h", "N1"), n1);
    EXPECT_EQ(got.Ip->Off, n1 >= 64 ? 1 : 0) << n1;
  }
  EXPECT_EQ(Count(u_->DyIp.Pallot, "h", "P"), 32);
  // The mark is on the copies only.
  EXPECT_EQ(u_->DyIp.Pxy.NatList[0].Off, 0);
  EXPECT_TRUE(admin_.sent_.empty());
}

TEST_F(DyIpTest, TakingAPlanListsEachNatAddressOnceNewOnesFirst) {
  admin_.Reply(PlanJson({.pay = 5,
                         .paid = {Paid("P")},
                         .nat = {Nat("N1"), Nat("N2"), Nat("N1")}}));
  ASSERT_FALSE(u_->proxyIp("h", 0));
  EXPECT_EQ(Ips(u_->DyIp.Pxy.NatList), (std::vector<std::string>{"N1", "N2"}));

  // Use records for two hosts, and a position inside the NAT list.
  // h2 comes after h1 has taken the NAT position to its end: it gets the
  // paid address twice before the positions start over.
  for (int i = 0; i < 3; ++i) u_->getDyIp("h1");
  for (int i = 0; i < 5; ++i) u_->getDyIp("h2");
  for (const char* host : {"h1", "h2"}) {
    ASSERT_EQ(Count(u_->DyIp.Nallot, host, "N1"), 2) << host;
    ASSERT_EQ(Count(u_->DyIp.Nallot, host, "N2"), 1) << host;
  }
  const int64_t nat_idx = u_->DyIp.Nallot.Idx;

  // N1 is dropped by its off mark, N3 and N4 are new, N2 is known.
  clock_->Advance(10);
  admin_.Reply(PlanJson(
      {.pay = 5,
       .paid = {Paid("Q")},
       .nat = {Nat("N3"), Nat("N1", 1), Nat("N2"), Nat("N4"), Nat("N3")}}));
  ASSERT_FALSE(u_->proxyIp("h", 0));
  EXPECT_EQ(Ips(u_->DyIp.Pxy.NatList),
            (std::vector<std::string>{"N3", "N4", "N2"}));
  std::vector<std::string> known;
  for (const auto& [ip, text] : u_->DyIp.NatList) known.push_back(ip);
  EXPECT_EQ(known, (std::vector<std::string>{"N2", "N3", "N4"}));
  for (const char* host : {"h1", "h2"}) {
    EXPECT_EQ(u_->DyIp.Nallot.Tip.at(host).count("N1"), 0u) << host;
  }
  EXPECT_EQ(Count(u_->DyIp.Nallot, "h2", "N2"), 1);
  // The NAT pool keeps its position and counts; the paid pool starts over.
  EXPECT_EQ(u_->DyIp.Nallot.Idx, nat_idx);
  EXPECT_TRUE(u_->DyIp.Pallot.Tip.empty());
  EXPECT_EQ(u_->DyIp.Pallot.Idx, 0);

  // The next plan request reports every address in use once.
  clock_->Advance(10);
  admin_.Reply(PlanJson({.pay = 5, .paid = {Paid("Q")}}));
  ASSERT_FALSE(u_->proxyIp("h", 0));
  const boost::json::value sent = boost::json::parse(admin_.sent_.back().body);
  std::vector<std::string> on;
  for (const auto& e : sent.at("onIp").as_array()) {
    on.emplace_back(e.at("ip").as_string());
  }
  EXPECT_EQ(on, (std::vector<std::string>{"Q", "N3", "N4", "N2"}));
}

TEST_F(DyIpTest, FailedPlanRequestRestartsThePoolsWithTheOldPaidList) {
  const Error refused = Error::New("connection refused");
  struct Case {
    const char* name;
    std::function<void(FakeAdmin&)> script;
  };
  const Case cases[] = {
      {"exchange fails", [&](FakeAdmin& a) { a.Fail(refused); }},
      {"server refuses",
       [](FakeAdmin& a) { a.Reply(R"({"msg":"busy","errCode":9})"); }},
      {"reply without proxy addresses",
       [](FakeAdmin& a) { a.Reply(PlanJson({.pay = 5})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every paid address has served the host 32 times; the NAT pool is
    // empty but keeps the counts of an address it once held.
    u_->DyIp = EmptyDyIp();
    u_->DyIp.Pxy.PayRate = 5;
    u_->DyIp.Pxy.ProxyList = {Paid("B"), Paid("C")};
    u_->DyIp.Lst = {Paid("A"), Paid("B"), Paid("D")};
    for (const char* ip : {"B", "C"}) u_->DyIp.Pallot.Tip["h"][ip] = {1, 32};
    u_->DyIp.Nallot.Tip["h"]["N"] = {1, 5};
    clock_->Advance(10);
    c.script(admin_);

    IpPick got = u_->getDyIp("h");
    EXPECT_FALSE(got.Err) << got.Err.Message();
    ASSERT_TRUE(got.Ip);
    EXPECT_EQ(got.Ip->Ip, "B");
    EXPECT_EQ(Count(u_->DyIp.Pallot, "h", "B"), 1);
    EXPECT_TRUE(u_->DyIp.Nallot.Tip.empty());
    EXPECT_EQ(Ips(u_->DyIp.Pxy.ProxyList),
              (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_EQ(Next("h"), "B");
    EXPECT_EQ(Next("h"), "C");
    EXPECT_EQ(Next("h"), "A");
  }
  EXPECT_EQ(admin_.sent_.size(), std::size(cases));
}

TEST_F(DyIpTest, NothingHeldAnywhere) {
  const Error refused = Error::New("connection refused");
  struct Case {
    const char* name;
    std::function<void(FakeAdmin&)> script;
    const Error* want;  // nullptr: neither an address nor an error
  };
  const Case cases[] = {
      {"reply without proxy addresses",
       [](FakeAdmin& a) { a.Reply(PlanJson({.pay = 5})); }, nullptr},
      {"exchange fails", [&](FakeAdmin& a) { a.Fail(refused); }, &ReqErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Advance(10);
    c.script(admin_);
    IpPick got = u_->getDyIp("h");
    EXPECT_FALSE(got.Ip);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    } else {
      EXPECT_TRUE(got.Err == *c.want) << got.Err.Message();
    }
  }
}

}  // namespace
}  // namespace tarvex::algo
