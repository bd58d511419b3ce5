// The static allocation with its holding time, and `GetProxyIp`, the
// dispatch that the controller calls for every request.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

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

class StIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseUrl("http://admin.test/");
    u_ = NewUser("13800138000", "abc123", "Cli", {});
    clock_ = std::make_shared<FakeClock>();
    u_->clock = clock_;
    u_->poster = admin_.AsPoster();
    TakeLogs();
  }

  int64_t Now() const { return static_cast<int64_t>(clock_->now_); }

  // One static request of `duration` for site "h"; returns the Ip handed
  // out ("" for none) and its off mark.
  std::pair<std::string, int> Take(int64_t duration = 120) {
    IpPick got = u_->getStIp("h", duration);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    if (!got.Ip) return {"", 0};
    return {got.Ip->Ip, got.Ip->Off};
  }

  std::unique_ptr<User> u_;
  std::shared_ptr<FakeClock> clock_;
  FakeAdmin admin_;
};

TEST_F(StIpTest, HoldingTimeIsLimitedTo120To600) {
  struct Case {
    int64_t duration;
    int64_t holding;
  };
  const Case cases[] = {{30, 120}, {-5, 120}, {300, 300}, {1000, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    admin_.sent_.clear();
    u_->StIp = EmptyStIp();
    u_->StIp.Plan.PayRate = 2;
    u_->StIp.ProxyIp = Paid("A");
    clock_->Advance(1000);
    EXPECT_EQ(Take(c.duration).first, "A");
    clock_->Advance(static_cast<double>(c.holding) - 1);
    EXPECT_EQ(Take(c.duration).first, "A");
    EXPECT_TRUE(admin_.sent_.empty());
    clock_->Advance(1);
    admin_.Reply(PlanJson({.pay = 2, .paid = {Paid("B")}}));
    EXPECT_EQ(Take(c.duration).first, "B");
    ASSERT_EQ(admin_.sent_.size(), 1u);
    const auto body = boost::json::parse(admin_.sent_[0].body);
    EXPECT_EQ(body.at("duration"), c.holding);
    EXPECT_EQ(body.at("service"), "staticHttp");
  }
}

TEST_F(StIpTest, ProxyAddressIsHeldThenReplacedByANewPlan) {
  u_->StIp.Plan.PayRate = 2;
  u_->StIp.ProxyIp = Paid("A");
  const int64_t start = Now();
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(u_->StIp.allot.at("A").Last, start);
  EXPECT_EQ(u_->StIp.allot.at("A").Reqs, 1);
  clock_->Advance(60);
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(u_->StIp.allot.at("A").Reqs, 2);
  EXPECT_EQ(u_->StIp.allot.at("A").Last, start);  // counts from the first

  clock_->Advance(60);
  admin_.Reply(PlanJson({.pay = 2, .paid = {Paid("B"), Paid("C")}}));
  EXPECT_EQ(Take().first, "B");
  EXPECT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(u_->StIp.allot.size(), 1u);
  EXPECT_EQ(u_->StIp.allot.at("B").Last, Now());
  EXPECT_EQ(u_->StIp.allot.at("B").Reqs, 1);
}

TEST_F(StIpTest, NatAddressComesFirstAndLeavesWithTheOffMark) {
  admin_.Reply(PlanJson({.pay = 2, .paid = {Paid("A")}, .nat = {Nat("N")}}));
  EXPECT_EQ(Take(), (std::pair<std::string, int>{"N", 0}));
  ASSERT_EQ(admin_.sent_.size(), 1u);
  clock_->Advance(119);
  EXPECT_EQ(Take(), (std::pair<std::string, int>{"N", 0}));
  clock_->Advance(1);
  EXPECT_EQ(Take(), (std::pair<std::string, int>{"N", 1}));
  EXPECT_TRUE(u_->StIp.NatIp.Ip.empty());
  // The proxy address's holding starts with its first hand-out.
  clock_->Advance(5);
  EXPECT_EQ(Take(), (std::pair<std::string, int>{"A", 0}));
  EXPECT_EQ(u_->StIp.allot.at("A").Last, Now());
  EXPECT_EQ(admin_.sent_.size(), 1u);
}

TEST_F(StIpTest, ReplyWithoutProxyAddressesKeepsTheOldOneAndRestartsIt) {
  u_->StIp.Plan.PayRate = 2;
  u_->StIp.ProxyIp = Paid("A");
  EXPECT_EQ(Take().first, "A");
  clock_->Advance(120);
  admin_.Reply(PlanJson({.pay = 2}));
  // NoIPErr from the plan request: the old address, no error.
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(u_->StIp.ProxyIp.Ip, "A");
  EXPECT_TRUE(u_->StIp.allot.empty());
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(u_->StIp.allot.at("A").Last, Now());
}

TEST_F(StIpTest, AdminServerDownGivesTheHeldAddress30SecondsMore) {
  u_->StIp.Plan.PayRate = 2;
  u_->StIp.ProxyIp = Paid("A");
  const int64_t start = Now();
  EXPECT_EQ(Take().first, "A");
  clock_->Advance(120);
  admin_.Fail(Error::New("connection refused"));
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(u_->StIp.allot.at("A").Last, start + 30);
  EXPECT_EQ(admin_.sent_.size(), 1u);
  // Within the extension: no plan request.
  clock_->Advance(29);
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(admin_.sent_.size(), 1u);
  // Then the next plan request is tried, and fails again.
  clock_->Advance(1);
  admin_.Fail(Error::New("connection refused"));
  EXPECT_EQ(Take().first, "A");
  EXPECT_EQ(admin_.sent_.size(), 2u);
  EXPECT_EQ(u_->StIp.allot.at("A").Last, start + 60);
}

TEST_F(StIpTest, NothingHeldAndNoPlan) {
  const Error refused = Error::New("connection refused");
  struct Case {
    const char* name;
    std::function<void(FakeAdmin&)> script;
    const Error* want;  // nullptr: neither an address nor an error
  };
  const Case cases[] = {
      {"reply without addresses",
       [](FakeAdmin& a) { a.Reply(PlanJson({.pay = 2})); }, nullptr},
      {"exchange fails", [&](FakeAdmin& a) { a.Fail(refused); }, &ReqErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Advance(10);
    c.script(admin_);
    IpPick got = u_->getStIp("h", 120);
    EXPECT_FALSE(got.Ip);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    } else {
      EXPECT_TRUE(got.Err == *c.want) << got.Err.Message();
    }
  }
}

// --- GetProxyIp.

TEST_F(StIpTest, DispatchReadsThePlanAfterTheAllocation) {
  // No plan held yet: the first request of each service fetches one, and
  // the rate and width returned are the new plan's.
  admin_.Reply(PlanJson({.pay = 3,
                         .free = 2,
                         .limit = 1,
                         .width = 16,
                         .paid = {Paid("D")},
                         .prior = {Paid("PD")}}));
  Allotment dy = u_->GetProxyIp("http://site.example/x", 0);
  EXPECT_FALSE(dy.Err) << dy.Err.Message();
  EXPECT_EQ(dy.Rate, 6);
  EXPECT_EQ(dy.Width, 16);
  ASSERT_TRUE(dy.Ip);
  EXPECT_EQ(dy.Ip->Ip, "D");
  EXPECT_EQ(Ips(dy.Prior), std::vector<std::string>{"PD"});

  // The static rate is the paid one alone.
  clock_->Advance(1);
  admin_.Reply(PlanJson({.pay = 4,
                         .free = 9,
                         .width = 8,
                         .paid = {Paid("S")},
                         .prior = {Paid("PS")}}));
  Allotment st = u_->GetProxyIp("site.example:443", 300);
  EXPECT_FALSE(st.Err) << st.Err.Message();
  EXPECT_EQ(st.Rate, 4);
  EXPECT_EQ(st.Width, 8);
  ASSERT_TRUE(st.Ip);
  EXPECT_EQ(st.Ip->Ip, "S");
  EXPECT_EQ(Ips(st.Prior), std::vector<std::string>{"PS"});
  EXPECT_EQ(admin_.sent_.size(), 2u);

  // Each priority list is handed over once.
  EXPECT_TRUE(u_->GetProxyIp("site.example:443", 300).Prior.empty());
  EXPECT_TRUE(u_->GetProxyIp("http://site.example/", 0).Prior.empty());
  EXPECT_TRUE(u_->Locker.try_lock());
  u_->Locker.unlock();
}

// The retry of a request whose upstream failed: the dynamic walk goes on
// past that address, even for a host's first hand-out, which leaves the
// position where it is; a static holding keeps its address, and so does a
// plan of one address. A retry never asks the admin server for a plan: its
// pacing would hold the application longer than the failure itself.
TEST_F(StIpTest, RetryGoesPastTheFailedAddressWhereThereIsAnother) {
  u_->DyIp.Pxy.PayRate = 5;
  u_->DyIp.Pxy.ProxyList = {Paid("A"), Paid("B"), Paid("C")};
  u_->StIp.Plan.PayRate = 5;
  u_->StIp.ProxyIp = Paid("S");
  const std::string a = Paid("A").Ip + ":" + Paid("A").Port;
  Allotment first = u_->GetProxyIp("http://new.example/", 0);
  ASSERT_TRUE(first.Ip);
  EXPECT_EQ(first.Ip->Ip, "A");
  Allotment retry = u_->GetProxyIp("http://new.example/", 0, a);
  ASSERT_TRUE(retry.Ip);
  EXPECT_EQ(retry.Ip->Ip, "B");
  // Without a failure the walk is the usual one.
  Allotment next = u_->GetProxyIp("http://new.example/", 0);
  ASSERT_TRUE(next.Ip);
  EXPECT_EQ(next.Ip->Ip, "C");

  const std::string s = Paid("S").Ip + ":" + Paid("S").Port;
  ASSERT_EQ(u_->GetProxyIp("h", 300).Ip->Ip, "S");
  Allotment held = u_->GetProxyIp("h", 300, s);
  EXPECT_FALSE(held.Ip);
  EXPECT_FALSE(held.Err) << held.Err.Message();
  // A holding that has run out would need a plan: the retry has none.
  clock_->now_ += 600;
  Allotment expired = u_->GetProxyIp("h", 300, s);
  EXPECT_FALSE(expired.Ip);

  u_->DyIp.Pxy.ProxyList = {Paid("O")};
  u_->DyIp.Pallot = AllotIp{};
  const std::string o = Paid("O").Ip + ":" + Paid("O").Port;
  Allotment only = u_->GetProxyIp("http://one.example/", 0, o);
  ASSERT_TRUE(only.Ip);
  EXPECT_EQ(only.Ip->Ip, "O");
  // Used up for this host: a new request would ask for a plan, the retry
  // finds none.
  u_->DyIp.Pallot.Tip["one.example"][Paid("O").Ip] = TsIp{Now(), 32};
  Allotment spent = u_->GetProxyIp("http://one.example/", 0, o);
  EXPECT_FALSE(spent.Ip);
  EXPECT_FALSE(spent.Err) << spent.Err.Message();
  EXPECT_TRUE(admin_.sent_.empty());
}

TEST_F(StIpTest, PlanWithoutARateIsExpiredEvenWithAnAddress) {
  u_->StIp.ProxyIp = Paid("A");
  u_->StIp.Plan.FreeRate = 5;  // not counted for the static service
  u_->DyIp.Pxy.ProxyList = {Paid("B")};
  Allotment st = u_->GetProxyIp("h", 120);
  EXPECT_TRUE(st.Err == SatServInvalidErr) << st.Err.Message();
  ASSERT_TRUE(st.Ip);
  EXPECT_EQ(st.Ip->Ip, "A");
  Allotment dy = u_->GetProxyIp("h", 0);
  EXPECT_TRUE(dy.Err == DynServInvalidErr) << dy.Err.Message();
  ASSERT_TRUE(dy.Ip);
  EXPECT_EQ(dy.Ip->Ip, "B");
  EXPECT_TRUE(admin_.sent_.empty());
}

TEST_F(StIpTest, SiteIsTheHostAndPortOfTheRequest) {
  struct Case {
    const char* url;
    int64_t duration;
    const char* site;
  };
  const Case cases[] = {
      {"http://a.example:8080/path?q=1", 0, "a.example:8080"},
      {"http://b.example/", 0, "b.example"},
      {"https://user:pw@c.example/x", 0, "c.example"},
      {"d.example:443", 0, "d.example:443"},  // CONNECT
      {"http://[::1]:81/x", 0, "[::1]:81"},
      {"http://e.example?x=1", 0, "e.example"},
      {"/relative/only", 0, ""},
      {"f.example:443", 60, "f.example:443"},
  };
  u_->DyIp.Pxy.PayRate = 1;
  u_->DyIp.Pxy.ProxyList = {Paid("A")};
  u_->StIp.Plan.PayRate = 1;
  u_->StIp.ProxyIp = Paid("A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    u_->GetProxyIp(c.url, c.duration);
    const Spiders& spd = c.duration == 0 ? u_->DyIp.Spd : u_->StIp.Spd;
    ASSERT_FALSE(spd.empty());
    EXPECT_EQ(spd.back().Url, c.site);
    if (c.duration == 0) {
      // The dynamic use records are kept by the same site.
      EXPECT_EQ(u_->DyIp.Pallot.Tip.count(c.site), 1u);
    }
  }
}

// --- Pacing of the plan request shared by both services.

TEST_F(StIpTest, ExpiredServiceBacksOffFromItsOwnLastAttemptOnly) {
  // A dynamic plan with a rate, no static plan yet.
  admin_.Reply(PlanJson({.pay = 5, .paid = {Paid("D")}}));
  ASSERT_FALSE(u_->GetProxyIp("h", 0).Err);
  ASSERT_EQ(admin_.sent_.size(), 1u);

  // The first static request 1 s later is paced, not refused.
  clock_->Advance(1);
  admin_.Reply(R"({"msg":"no static plan","errCode":0,"payRate":0})");
  Allotment st = u_->GetProxyIp("h", 120);
  EXPECT_EQ(admin_.sent_.size(), 2u);
  ASSERT_EQ(clock_->sleeps_.size(), 1u);
  EXPECT_NEAR(clock_->sleeps_[0], 1.75, 1e-9);
  EXPECT_TRUE(st.Err == SatServInvalidErr) << st.Err.Message();
  // Expired for good: the next plan request is 180 s away.
  EXPECT_EQ(st.RetryAfter, 180);

  // Now the static service has tried: it backs off for 180 s from that
  // attempt, while the dynamic service goes on. A refusal tells the
  // application what is left of the back-off; a service with a rate, the
  // pacing of the next plan request.
  struct Step {
    double advance;
    int64_t duration;
    bool sent;
    int64_t retry_after;
  };
  const Step steps[] = {
      {10, 120, false, 170},  // 10 s after its own attempt
      {0, 0, true, 4},        // the dynamic service is not held back
      {150, 120, false, 20},  // 160 s
      {16, 120, false, 4},    // 176 s
      {4, 120, true, 180},    // 180 s
      {100, 120, false, 80},  // 100 s after that attempt
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(clock_->now_);
    clock_->Advance(s.advance);
    const size_t before = admin_.sent_.size();
    if (s.duration == 0) {
      // A dynamic request that needs a plan: its host has used D 32 times.
      u_->DyIp.Pallot.Tip["h"]["D"].Reqs = 32;
      admin_.Reply(PlanJson({.pay = 5, .paid = {Paid("D")}}));
    } else {
      admin_.Reply(R"({"msg":"no static plan","errCode":0,"payRate":0})");
    }
    const Allotment got = u_->GetProxyIp("h", s.duration);
    EXPECT_EQ(admin_.sent_.size() - before, s.sent ? 1u : 0u);
    EXPECT_EQ(got.RetryAfter, s.retry_after);
    if (s.duration != 0) {
      EXPECT_TRUE(got.Err == SatServInvalidErr) << got.Err.Message();
    }
    admin_.steps_.clear();
  }
}

// The controller allocates at once on the data path with `TryGetProxyIp`
// and falls back to `GetProxyIp` on its account pool. The at-once form must
// never reach the admin server, and must decline exactly when a plan is
// due, or the fallback would run for nothing.
class AtOnceTest : public StIpTest {
 protected:
  // Allocates one request; returns whether the at-once form declined.
  bool Declined(int64_t duration, const std::string& host = "h") {
    const std::string url = "http://" + host + "/x";
    const size_t sent = admin_.sent_.size();
    std::optional<Allotment> got = u_->TryGetProxyIp(url, duration);
    EXPECT_EQ(admin_.sent_.size(), sent) << "the at-once form asked for a plan";
    if (got) return false;
    admin_.Reply(PlanJson({.pay = 5, .paid = {Paid("C")}}));
    Allotment slow = u_->GetProxyIp(url, duration);
    EXPECT_GT(admin_.sent_.size(), sent) << "declined with no plan due";
    return true;
  }
};

TEST_F(AtOnceTest, DynamicDeclinesOnlyWhenThePoolsAreUsedUp) {
  u_->DyIp.Pxy.PayRate = 5;
  u_->DyIp.Pxy.ProxyList = {Paid("A"), Paid("B")};
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(Declined(0)) << i;
  EXPECT_FALSE(Declined(0, "other"));  // its own counts
  EXPECT_TRUE(Declined(0));            // A and B have served "h" 32 times

  clock_->Advance(10);
  u_->DyIp.Pxy.NatList = {Nat("N")};
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(Declined(0)) << i;

  clock_->Advance(10);
  u_->DyIp = EmptyDyIp();
  u_->DyIp.Pxy.PayRate = 5;
  EXPECT_TRUE(Declined(0));  // nothing held
}

TEST_F(AtOnceTest, StaticDeclinesOnlyWhenTheHoldingIsOver) {
  u_->StIp.Plan.PayRate = 5;
  EXPECT_TRUE(Declined(120));  // nothing held
  clock_->Advance(119);
  EXPECT_FALSE(Declined(120));
  clock_->Advance(1);
  EXPECT_TRUE(Declined(120));
  clock_->Advance(500);
  u_->StIp.NatIp = Nat("N");
  EXPECT_FALSE(Declined(120));
}

// A clock that moves on by a second at every read.
class SteppingClock : public FakeClock {
 public:
  double Now() override {
    const double now = FakeClock::Now();
    Advance(1);
    return now;
  }
};

// The at-once form runs on a data-path thread. Whether a holding is over
// must be judged at one moment for the decision and for the allocation, or
// a holding that ends in between sends a plan request from that thread.
TEST_F(AtOnceTest, StaticJudgesTheHoldingAtOneReadOfTheClock) {
  auto clock = std::make_shared<SteppingClock>();
  u_->clock = clock;
  u_->StIp.Plan.PayRate = 5;
  struct Case {
    int64_t held;  // seconds since the holding began, at the first read
    bool declined;
  };
  const Case cases[] = {{119, false}, {120, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    u_->StIp.ProxyIp = Paid("A");
    const auto now = static_cast<int64_t>(std::floor(clock->now_));
    u_->StIp.allot = {{"A", TsIp{now - c.held, 1}}};
    EXPECT_EQ(Declined(120), c.declined);
  }
}

TEST_F(AtOnceTest, BusyAccountIsNeverWaitedFor) {
  u_->DyIp.Pxy.PayRate = 5;
  u_->DyIp.Pxy.ProxyList = {Paid("A")};
  std::lock_guard busy(u_->Locker);
  EXPECT_FALSE(u_->TryGetProxyIp("http://h/", 0).has_value());
  EXPECT_FALSE(u_->TryUsableIp({}, {Paid("A")}));
}

}  // namespace
}  // namespace tarvex::algo
