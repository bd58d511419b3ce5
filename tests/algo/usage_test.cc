// The usage statistics: health-check verdicts and the usable-address
// report, delay samples and the usage report.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

using testing::FakeAdmin;
using testing::FakeClock;
using testing::Ips;
using testing::Nat;
using testing::Paid;
using testing::PlanJson;
using testing::TakeLogs;

constexpr char kOk[] = R"({"msg":"ok","errCode":0})";

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseUrl("http://admin.test/");
    u_ = NewUser("13800138000", "abc123", "Cli", {});
    u_->AuthId = "A";
    u_->Stat.AuthId = "A";
    clock_ = std::make_shared<FakeClock>();
    u_->clock = clock_;
    u_->poster = admin_.AsPoster();
    TakeLogs();
  }

  std::unique_ptr<User> u_;
  std::shared_ptr<FakeClock> clock_;
  FakeAdmin admin_;
};

TEST_F(UsageTest, UsableAddressReportIsSentWhenThePacingAllows) {
  // Nothing tested, nothing unusable: nothing happens.
  EXPECT_FALSE(u_->UsableIp({}, {}));
  // Usable addresses alone, none of them a priority address, are not kept.
  EXPECT_FALSE(u_->UsableIp({}, {Paid("U")}));
  EXPECT_TRUE(u_->Stat.OnIp.empty());
  EXPECT_TRUE(admin_.sent_.empty());

  admin_.Reply(kOk);
  EXPECT_FALSE(u_->UsableIp({Paid("X")}, {Paid("U")}));
  ASSERT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(admin_.sent_[0].url, "http://admin.test/client/usableip/");
  EXPECT_EQ(admin_.sent_[0].body,
            R"({"authId":"A","offIp":[{"ip":"X","port":"8080","uid":"uid",)"
            R"("authId":"aid","tag":0,"off":0}],"OnIp":[{"ip":"U",)"
            R"("port":"8080","uid":"uid","authId":"aid","tag":0,"off":0}]})");
  EXPECT_TRUE(u_->Stat.OnIp.empty());
  EXPECT_TRUE(u_->Stat.OffIp.empty());

  // A second check 1 s later is recorded and waits.
  clock_->Advance(1);
  EXPECT_FALSE(u_->UsableIp({Paid("Y")}, {}));
  EXPECT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(Ips(u_->Stat.OffIp), std::vector<std::string>{"Y"});

  // Once the pacing allows, any check sends what is waiting, also one that
  // records nothing itself; a failed send keeps it for the next one.
  clock_->Advance(3);
  admin_.Fail(Error::New("connection refused"));
  EXPECT_TRUE(u_->UsableIp({}, {}) == ReqErr);
  EXPECT_EQ(Ips(u_->Stat.OffIp), std::vector<std::string>{"Y"});
  clock_->Advance(3);
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->UsableIp({}, {Paid("V")}));
  ASSERT_EQ(admin_.sent_.size(), 3u);
  const auto body = boost::json::parse(admin_.sent_[2].body);
  EXPECT_EQ(body.at("offIp").as_array().size(), 1u);
  EXPECT_TRUE(body.at("OnIp").as_array().empty());
  EXPECT_TRUE(u_->Stat.OffIp.empty());
  EXPECT_TRUE(clock_->sleeps_.empty());
}

TEST_F(UsageTest, LastPriorityAddressTestedIsReportedAtOnce) {
  u_->Prior = {{"P1", "a1"}, {"P2", "a2"}};
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->UsableIp({Paid("X")}, {}));
  ASSERT_EQ(admin_.sent_.size(), 1u);

  // One priority address tested: recorded, not sent within the pacing.
  clock_->Advance(1);
  EXPECT_FALSE(u_->UsableIp({}, {Paid("P1")}));
  EXPECT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(Ips(u_->Stat.OnIp), std::vector<std::string>{"P1"});
  EXPECT_EQ(u_->Prior.size(), 1u);

  // The last one: sent at once, after sleeping out the pacing.
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->UsableIp({Paid("P2")}, {}));
  ASSERT_EQ(admin_.sent_.size(), 2u);
  EXPECT_TRUE(u_->Prior.empty());
  ASSERT_EQ(clock_->sleeps_.size(), 1u);
  EXPECT_NEAR(clock_->sleeps_[0], 1.75, 1e-9);
  const auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].severity, log::kError);
  EXPECT_EQ(logs[0].text, "client/usableip/.ERROR=您太快了，请休息一下！");
  const auto body = boost::json::parse(admin_.sent_[1].body);
  EXPECT_EQ(body.at("OnIp").as_array().size(), 1u);
  EXPECT_EQ(body.at("offIp").as_array().size(), 1u);
}

TEST_F(UsageTest, UnusableAddressesLeaveTheAllocation) {
  struct Case {
    const char* name;
    AuthIPS off;
    std::vector<std::string> paid;  // the dynamic lists afterwards
    std::vector<std::string> nat;
    std::vector<std::string> known;  // the known NAT addresses afterwards
    bool static_proxy;               // still held afterwards
    bool static_nat;
  };
  const Case cases[] = {
      {"paid address removed once",
       {Paid("P1"), Paid("N1")},
       {"P2", "P1"},
       {"N1", "N2", "N1"},
       {"N1", "N2"},
       true,
       true},
      {"NAT address removed once and forgotten",
       {Nat("N1")},
       {"P1", "P2", "P1"},
       {"N2", "N1"},
       {"N2"},
       true,
       true},
      {"static proxy address ends the walk",
       {Paid("SP"), Paid("P1"), Nat("N1")},
       {"P1", "P2", "P1"},
       {"N1", "N2", "N1"},
       {"N1", "N2"},
       false,
       true},
      {"static NAT address ends the walk",
       {Nat("SN"), Paid("P1")},
       {"P1", "P2", "P1"},
       {"N1", "N2", "N1"},
       {"N1", "N2"},
       true,
       false},
      {"other tags are not acted on",
       {{"P1", "1", "", "", 2, 0}},
       {"P1", "P2", "P1"},
       {"N1", "N2", "N1"},
       {"N1", "N2"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u_->DyIp.Pxy.ProxyList = {Paid("P1"), Paid("P2"), Paid("P1")};
    u_->DyIp.Pxy.NatList = {Nat("N1"), Nat("N2"), Nat("N1")};
    u_->DyIp.NatList = {{"N1", ""}, {"N2", ""}};
    u_->StIp.ProxyIp = Paid("SP");
    u_->StIp.NatIp = Nat("SN");
    u_->Stat.OffIp.clear();
    u_->Wait.clear();
    admin_.Reply(kOk);

    EXPECT_FALSE(u_->UsableIp(c.off, {}));
    EXPECT_EQ(Ips(u_->DyIp.Pxy.ProxyList), c.paid);
    EXPECT_EQ(Ips(u_->DyIp.Pxy.NatList), c.nat);
    std::vector<std::string> known;
    for (const auto& [ip, text] : u_->DyIp.NatList) known.push_back(ip);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(!u_->StIp.ProxyIp.Ip.empty(), c.static_proxy);
    EXPECT_EQ(!u_->StIp.NatIp.Ip.empty(), c.static_nat);
    // Every unusable address is reported, also those after the stop.
    const auto body = boost::json::parse(admin_.sent_.back().body);
    EXPECT_EQ(body.at("offIp").as_array().size(), c.off.size());
  }
}

TEST_F(UsageTest, AbsentStaticAddressDoesNotEndTheWalk) {
  // No static address is held, and a verdict names an entry without an
  // address: the unusable paid address after it must still go.
  u_->DyIp.Pxy.ProxyList = {Paid("P1"), Paid("P2")};
  u_->DyIp.Pxy.NatList = {Nat("N1")};
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->UsableIp({Paid(""), Nat(""), Paid("P1"), Nat("N1")}, {}));
  EXPECT_EQ(Ips(u_->DyIp.Pxy.ProxyList), std::vector<std::string>{"P2"});
  EXPECT_TRUE(u_->DyIp.Pxy.NatList.empty());
}

TEST_F(UsageTest, AddressesAreRecordedOnceButEmptyOnesAlways) {
  Statistics s;
  s.AppendIp({Paid("A"), Paid("A"), Paid(""), Paid("")},
             {Paid("B"), Nat("B"), Paid("C")});
  s.AppendIp({Paid("A"), Paid("D")}, {Paid("C")});
  EXPECT_EQ(Ips(s.OnIp), (std::vector<std::string>{"A", "", "", "D"}));
  EXPECT_EQ(Ips(s.OffIp), (std::vector<std::string>{"B", "C"}));
}

// The controller takes the verdicts at once on the data path when that
// changes nothing and sends nothing; anything else goes to `UsableIp`.
TEST_F(UsageTest, AtOnceFormTakesOnlyVerdictsThatChangeNothing) {
  struct Case {
    const char* name;
    AuthIPS off;
    AuthIPS on;
    bool recorded;  // something waits in the statistics to be reported
    bool at_once;
  };
  const Case cases[] = {
      {"all usable", {}, {Paid("A"), Nat("N")}, false, true},
      {"nothing checked", {}, {}, false, true},
      {"one unusable", {Paid("B")}, {Paid("A")}, false, false},
      {"a cached priority address", {}, {Paid("P1")}, false, false},
      {"something to report", {}, {Paid("A")}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u_->Prior = {{"P1", "a1"}};
    u_->Stat.OnIp = c.recorded ? AuthIPS{Paid("R")} : AuthIPS{};
    u_->Stat.OffIp.clear();
    EXPECT_EQ(u_->TryUsableIp(c.off, c.on), c.at_once);
    // Declined or not, it did nothing itself.
    EXPECT_EQ(u_->Prior.size(), 1u);
    EXPECT_EQ(u_->Stat.OnIp.size(), c.recorded ? 1u : 0u);
    EXPECT_TRUE(admin_.sent_.empty());
  }
}

TEST_F(UsageTest, DelayIsARunningAverageAndTheCountWraps) {
  const int64_t samples[] = {100, 50, 0};
  const int64_t averages[] = {100, 75, 37};
  for (size_t i = 0; i < std::size(samples); ++i) {
    u_->FinProxyDelay(samples[i], 1);
    EXPECT_EQ(u_->Stat.Delay, averages[i]);
  }
  EXPECT_EQ(u_->Stat.Reqs, 3u);
  u_->Stat.Reqs = UINT32_MAX - 1;
  u_->FinProxyDelay(37, 3);
  EXPECT_EQ(u_->Stat.Reqs, 1u);

  struct Case {
    int64_t held;
    int64_t sample;
    int64_t want;
  };
  const Case cases[] = {
      {0, -8, -8},  // no sample yet: taken as it is
      {-7, 0, -3},  // truncated toward zero
      {-7, -2, -4},
      {7, -2, 2},
      {INT64_MAX, INT64_MAX, INT64_MAX},  // no overflow of the sum
      {INT64_MIN, INT64_MIN, INT64_MIN},
      {INT64_MAX, INT64_MAX - 1, INT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " " + std::to_string(c.sample));
    u_->Stat.Delay = c.held;
    u_->FinProxyDelay(c.sample, 0);
    EXPECT_EQ(u_->Stat.Delay, c.want);
  }
  EXPECT_TRUE(admin_.sent_.empty());
}

TEST_F(UsageTest, ReportZeroesTheCountOnlyWhenAccepted) {
  u_->FinProxyDelay(40, 2);
  admin_.Fail(Error::New("connection refused"));
  EXPECT_TRUE(u_->Report() == ReqErr);
  EXPECT_EQ(u_->Stat.Reqs, 2u);

  u_->FinProxyDelay(20, 3);
  clock_->Advance(5);
  admin_.Reply(R"({"msg":"停用","errCode":6})");
  EXPECT_EQ(u_->Report().Message(), "停用");
  EXPECT_EQ(u_->Stat.Reqs, 5u);

  // The refusal has the account log in again first.
  clock_->Advance(5);
  admin_.Reply(R"({"msg":"ok","errCode":0,"authId":"A"})");
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->Report());
  ASSERT_EQ(admin_.sent_.size(), 4u);
  EXPECT_EQ(admin_.sent_[2].url, "http://admin.test/client/auth/");
  EXPECT_EQ(admin_.sent_[3].url, "http://admin.test/client/report/");
  EXPECT_EQ(admin_.sent_[3].body, R"({"authId":"A","reqs":5,"delay":30})");
  EXPECT_EQ(u_->Stat.Reqs, 0u);
  EXPECT_EQ(u_->Stat.Delay, 30);
}

// The metrics monitor folds the samples of the data path. A plan request
// holds the account across its admin exchange; the samples that come
// meanwhile must neither wait for it nor be lost or miscounted when its
// reply resets the usage that it sent.
TEST_F(UsageTest, SamplesAreFoldedWhileAPlanExchangeHangs) {
  struct Case {
    const char* name;
    bool accepted;
    uint32_t reqs;  // the count and the average after the exchange
    int64_t delay;
  };
  const Case cases[] = {
      // Counted afresh from the samples that came during the exchange.
      {"reply accepted", true, 4, 20},
      // 75 went on with 40, 20 and 10.
      {"reply refused", false, 6, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> sent;
    u_->poster = [&](const std::string& url, std::string_view,
                     const std::vector<std::string>&, const std::string& body,
                     HttpReply* reply) {
      reply->BodyComplete = true;
      if (url.ends_with("client/auth/")) {  // after the refused plan
        reply->Body = R"({"msg":"ok","errCode":0,"authId":"A"})";
        return Error();
      }
      sent.push_back(body);
      if (url.ends_with("client/report/")) {
        reply->Body = kOk;
        return Error();
      }
      entered.set_value();
      released.wait_for(std::chrono::seconds(10));
      reply->Body = c.accepted ? PlanJson({.pay = 2, .paid = {Paid("A")}})
                               : R"({"msg":"refused","errCode":3})";
      return Error();
    };
    u_->FinProxyDelay(100, 1);
    u_->FinProxyDelay(50, 1);

    std::thread request([&] { u_->GetProxyIp("http://h/", 0); });
    entered.get_future().wait();
    auto folding = std::async(std::launch::async, [&] {
      u_->FinProxyDelay(40, 1);
      u_->FinProxyDelay(20, 1);
      u_->FinProxyDelay(10, 2);
    });
    EXPECT_EQ(folding.wait_for(std::chrono::seconds(5)),
              std::future_status::ready)
        << "a sample waited for the plan exchange";
    release.set_value();
    folding.wait();
    request.join();

    ASSERT_EQ(sent.size(), 1u);
    const auto plan = boost::json::parse(sent[0]);
    EXPECT_EQ(plan.at("reqs"), 2);
    EXPECT_EQ(plan.at("delay"), 75);
    clock_->Advance(10);
    EXPECT_FALSE(u_->Report());
    ASSERT_EQ(sent.size(), 2u);
    const auto report = boost::json::parse(sent[1]);
    EXPECT_EQ(report.at("reqs"), c.reqs);
    EXPECT_EQ(report.at("delay"), c.delay);
    EXPECT_EQ(u_->Stat.Reqs, 0u);
  }
}

}  // namespace
}  // namespace tarvex::algo
