// The admin client, the login and the plan request, against a scripted
// admin exchange and a fake clock.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

using testing::FakeAdmin;
using testing::FakeClock;
using testing::LogRecord;
using testing::TakeLogs;

// Keeps only the text of each record, so logs compare as ordered message lists.
std::vector<std::string> Texts(const std::vector<LogRecord>& logs) {
  std::vector<std::string> out;
  for (const LogRecord& r : logs) out.push_back(r.text);
  return out;
}

std::string PlanReply(
    int64_t pay, int64_t free, int64_t limit,
    std::string lists = R"("proxyList":[{"ip":"9.9.9.9","port":"1"}])") {
  return R"({"msg":"ok","errCode":0,"payRate":)" + std::to_string(pay) +
         R"(,"freeRate":)" + std::to_string(free) + R"(,"limitFree":)" +
         std::to_string(limit) + R"(,"width":4,)" + lists + "}";
}

class AccountTest : public ::testing::Test {
 protected:
  // The base URL ends in "api/" so tests can see paths appended to it. The fake clock and admin
  // replace real time and network, and TakeLogs discards anything setup logged.
  void SetUp() override {
    SetBaseUrl("http://admin.test/api/");
    u_ = NewUser("13800138000", "abc123", "Cli", {"1.2.3.4:80"});
    clock_ = std::make_shared<FakeClock>();
    u_->clock = clock_;
    u_->poster = admin_.AsPoster();
    TakeLogs();
  }

  // at() throws when fewer than i + 1 requests were sent, failing the test.
  boost::json::object SentBody(size_t i) {
    return boost::json::parse(admin_.sent_.at(i).body).as_object();
  }

  std::unique_ptr<User> u_;
  std::shared_ptr<FakeClock> clock_;
  FakeAdmin admin_;
};

// --- Pacing of the plain endpoints.

TEST_F(AccountTest, PacingCountsFromTheWholeSecondOfTheLastUnpacedCall) {
  struct Step {
    double advance;
    bool test_before;  // TestWaitFor just before the call
    bool waited;
    double slept;
  };
  // The clock starts a quarter second into a second.
  const Step steps[] = {
      {0, false, false, 0},
      {1, true, true, 1.75},  // 1.25 s after the stamp: sleeps to 3 s
      {0, false, false, 0},   // the sleep left the stamp; 3 s have passed
      {2.5, true, true, 0.5},
      {0.25, false, false, 0},
  };
  // Trace from t.25: the first call stamps whole second t. At t + 1.25 the call sleeps 1.75 s to t
  // + 3. That waited call keeps stamp t, so the next call at t + 3 is free and stamps t + 3. At t
  // + 5.5 the call sleeps 0.5 s. At t + 6.25 the call is 3.25 s past its stamp and is free again.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance);
    clock_->Advance(s.advance);
    clock_->sleeps_.clear();
    // Each path has its own entry in Wait, which is why usableip is still unpaced at the end.
    EXPECT_EQ(u_->TestWaitFor("client/report/"), s.test_before);
    EXPECT_EQ(u_->NeedWaitFor("client/report/"), s.waited);
    // Only a positive sleep has its recorded length checked.
    if (s.waited && s.slept > 0) {
      ASSERT_EQ(clock_->sleeps_.size(), 1u);
      EXPECT_NEAR(clock_->sleeps_[0], s.slept, 1e-9);
    }
  }
  // The paths are paced independently.
  EXPECT_FALSE(u_->TestWaitFor("client/usableip/"));
}

TEST_F(AccountTest, ClockSetBackNeverSleepsLongerThanThePacing) {
  // A stamp in the future: the account lock is held across the sleep, so it
  // must not last until the clock catches up.
  const int64_t later = static_cast<int64_t>(clock_->now_) + 3600;
  // The stamp is an hour ahead, yet the call sleeps only the 3-second pacing.
  u_->Wait["client/report/"] = later;
  EXPECT_TRUE(u_->NeedWaitFor("client/report/"));
  u_->Wait["client/proxyip/"] = later;
  // A non-zero rate keeps the plan request on the pacing path rather than the 180-second refusal.
  u_->DyIp.Pxy.PayRate = 1;
  admin_.Reply(PlanReply(1, 0, 0));
  EXPECT_FALSE(u_->proxyIp("a.example", 0));
  // One 3-second sleep for the report path and one for the plan path.
  EXPECT_EQ(clock_->sleeps_, (std::vector<double>{3, 3}));
}

TEST_F(AccountTest, PacedRequestIsLoggedAndStillSent) {
  // Both calls send, so two replies are queued; the second call is paced but not dropped.
  admin_.Reply(R"({"msg":"","errCode":0})");
  admin_.Reply(R"({"msg":"","errCode":0})");
  u_->Cookie = {"sid=1", "x=2"};
  const boost::json::value report = {{"authId", "A"}};
  EXPECT_FALSE(u_->myNomalPost("client/report/", report));
  // One second later is inside the pacing window, which produces the single log line below,
  // compared verbatim.
  clock_->Advance(1);
  EXPECT_FALSE(u_->myNomalPost("client/report/", report));

  EXPECT_EQ(Texts(TakeLogs()),
            std::vector<std::string>{
                "client/report/.ERROR=您太快了，请休息一下！"});
  ASSERT_EQ(admin_.sent_.size(), 2u);
  // The request URL is the base URL followed by the path.
  EXPECT_EQ(admin_.sent_[1].url, "http://admin.test/api/client/report/");
  EXPECT_EQ(admin_.sent_[1].content_type, "application/json;charset=utf-8");
  EXPECT_EQ(admin_.sent_[1].cookies, u_->Cookie);
  EXPECT_EQ(admin_.sent_[1].body, R"({"authId":"A"})");
}

TEST_F(AccountTest, PlainRequestOutcomes) {
  const Error refused = Error::New("connection refused");
  struct Case {
    const char* name;
    std::function<void(FakeAdmin&)> script;
    // `want` is compared with == against a shared Error value; `want_text` checks only the message
    // of a new error.
    const Error* want;      // nullptr: no error, unless want_text is set
    const char* want_text;  // a new error with this text
    const char* want_log;
  };
  const Case cases[] = {
      {"errCode 0 with any message",
       [](FakeAdmin& a) { a.Reply(R"({"msg":"whatever","errCode":0})"); },
       nullptr, nullptr, nullptr},
      {"HTTP error status with a good body",
       [](FakeAdmin& a) {
         a.Reply(R"({"errCode":0})");
         // Status 500 with errCode 0 still succeeds, because the outcome follows the body, not the
         // status.
         a.steps_.back().reply.Status = 500;
       },
       nullptr, nullptr, nullptr},
      {"errCode with message",
       [](FakeAdmin& a) { a.Reply(R"({"msg":"余额不足","errCode":7})"); },
       nullptr, "余额不足", nullptr},
      {"not JSON", [](FakeAdmin& a) { a.Reply("<html>bad gateway</html>"); },
       &NetDataConvertErr, nullptr, nullptr},
      {"null", [](FakeAdmin& a) { a.Reply("null"); }, &NetDataConvertErr,
       nullptr, nullptr},
      {"empty", [](FakeAdmin& a) { a.Reply(""); }, &NetDataConvertErr, nullptr,
       nullptr},
      {"body cut short", [](FakeAdmin& a) { a.Truncated(R"({"errC)"); },
       &ReadNetDataErr, nullptr, nullptr},
      {"exchange fails", [&refused](FakeAdmin& a) { a.Fail(refused); }, &ReqErr,
       nullptr, "MyPost error=connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftover replies and pacing stamps are cleared so each case sees one fresh, unpaced
    // exchange.
    admin_.steps_.clear();
    u_->Wait.clear();
    c.script(admin_);
    const Error err =
        u_->myNomalPost("client/usableip/", boost::json::object());
    if (c.want != nullptr) {
      EXPECT_TRUE(err == *c.want) << err.Message();
    } else if (c.want_text != nullptr) {
      EXPECT_EQ(err.Message(), c.want_text);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // Only a failed exchange logs, as "MyPost error=" plus the client's message.
    const auto logs = Texts(TakeLogs());
    if (c.want_log == nullptr) {
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{c.want_log});
    }
  }
}

// --- Login.

TEST_F(AccountTest, LoginKeepsIdentifiersAndCookies) {
  // The second argument lists the cookies the reply sets, which the login stores in order.
  admin_.Reply(R"({"msg":"ok","errCode":0,"authId":"A1","uid":"U1"})",
               {"sid=abc", "lang=zh"});
  ASSERT_FALSE(u_->Auth());
  EXPECT_EQ(u_->AuthId, "A1");
  EXPECT_EQ(u_->Uid, "U1");
  EXPECT_EQ(u_->Stat.AuthId, "A1");
  EXPECT_EQ(u_->Cookie, (std::vector<std::string>{"sid=abc", "lang=zh"}));
  ASSERT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(admin_.sent_[0].url, "http://admin.test/api/client/auth/");
  EXPECT_TRUE(admin_.sent_[0].cookies.empty());
  // The body carries the user, the password, the mode, the bound address list and an empty "_"
  // object, in that order.
  EXPECT_EQ(admin_.sent_[0].body,
            R"({"user":"13800138000","passwd":"abc123","mode":"Cli",)"
            R"("ip":["1.2.3.4:80"],"_":{}})");
  // The password is never logged.
  EXPECT_TRUE(TakeLogs().empty());

  // A later login replaces the cookies, also by none.
  admin_.Reply(R"({"errCode":0,"authId":"A2","uid":"U2"})");
  // A reply that sets no cookies clears the stored ones.
  ASSERT_FALSE(u_->Auth());
  EXPECT_EQ(u_->AuthId, "A2");
  EXPECT_TRUE(u_->Cookie.empty());
}

TEST_F(AccountTest, LoginFailuresLeaveTheAccountAsItWas) {
  const Error refused = Error::New("dial tcp: connection refused");
  struct Case {
    const char* name;
    std::function<void(FakeAdmin&)> script;
    const Error* want;
  };
  // Codes 1 and 2 map to their own errors, and any other non-zero code, negative included, gives
  // LoginFailedErr. authId or uid in a failing reply is never copied.
  const Case cases[] = {
      {"code 1", [](FakeAdmin& a) { a.Reply(R"({"errCode":1,"authId":"X"})"); },
       &LoginErr},
      {"code 2", [](FakeAdmin& a) { a.Reply(R"({"errCode":2,"uid":"X"})"); },
       &LoginAccountErr},
      {"code 9", [](FakeAdmin& a) { a.Reply(R"({"errCode":9})"); },
       &LoginFailedErr},
      {"negative code", [](FakeAdmin& a) { a.Reply(R"({"errCode":-1})"); },
       &LoginFailedErr},
      {"not JSON", [](FakeAdmin& a) { a.Reply("502 Bad Gateway"); },
       &NetDataConvertErr},
      {"null", [](FakeAdmin& a) { a.Reply("null"); }, &NetDataConvertErr},
      {"body cut short", [](FakeAdmin& a) { a.Truncated("{"); },
       &ReadNetDataErr},
      // The client's own error comes back unchanged, not as ReqErr.
      {"exchange fails", [&refused](FakeAdmin& a) { a.Fail(refused); },
       &refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Known old values are set first, so any partial update on failure would show.
    u_->AuthId = "old";
    u_->Uid = "olduid";
    u_->Stat.AuthId = "old";
    u_->Cookie = {"sid=old"};
    c.script(admin_);
    const Error err = u_->Auth();
    EXPECT_TRUE(err == *c.want) << err.Message();
    EXPECT_EQ(u_->AuthId, "old");
    EXPECT_EQ(u_->Uid, "olduid");
    EXPECT_EQ(u_->Stat.AuthId, "old");
    EXPECT_EQ(u_->Cookie, std::vector<std::string>{"sid=old"});
    EXPECT_TRUE(TakeLogs().empty());
  }
}

TEST_F(AccountTest, LoginChecksTheAccountBeforeSendingAndHoldsTheLock) {
  // This user fails the format check, so Auth returns before any exchange.
  u_->User = "12800138000";
  EXPECT_TRUE(u_->Auth() == PhoneFormatErr);
  EXPECT_TRUE(admin_.sent_.empty());

  u_->User = "13800138000";
  bool locked_during_exchange = false;
  u_->poster = [&](const std::string&, std::string_view,
                   const std::vector<std::string>&, const std::string&,
                   HttpReply* reply) {
    // A failed try_lock shows Auth holds Locker during the exchange; a successful probe is undone
    // at once.
    locked_during_exchange = !u_->Locker.try_lock();
    if (!locked_during_exchange) u_->Locker.unlock();
    reply->Body = R"({"errCode":0})";
    reply->BodyComplete = true;
    return Error();
  };
  EXPECT_FALSE(u_->Auth());
  EXPECT_TRUE(locked_during_exchange);
  // The lock is free again once Auth returns.
  EXPECT_TRUE(u_->Locker.try_lock());
  u_->Locker.unlock();
}

// --- The plan request.

TEST_F(AccountTest, PlanRequestPacingWithARate) {
  u_->DyIp.Pxy.PayRate = 5;
  struct Step {
    double advance;
    double slept;     // 0: no sleep
    // This counts fake-clock reads per request; a sleep causes a second read.
    int clock_reads;  // 2 when the clock is read again after the pacing
  };
  const Step steps[] = {
      {0, 0, 1},     // the first request of a run is never delayed
      {1, 1.75, 2},  // 1.25 s after the whole second of the first
      {3.5, 0, 2},   // 3.5 s later: within 4 s, no sleep, clock read again
      {5, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance);
    clock_->Advance(s.advance);
    clock_->sleeps_.clear();
    const int reads = clock_->reads_;
    const double before = clock_->now_;
    admin_.Reply(PlanReply(5, 0, 0));
    EXPECT_FALSE(u_->proxyIp("site.example", 0));
    EXPECT_EQ(clock_->reads_ - reads, s.clock_reads);
    if (s.slept > 0) {
      ASSERT_EQ(clock_->sleeps_.size(), 1u);
      EXPECT_NEAR(clock_->sleeps_[0], s.slept, 1e-9);
    } else {
      EXPECT_TRUE(clock_->sleeps_.empty());
    }
    // The stamp is the time after any sleep, cut to whole seconds. For example, t.25 + 1 + 1.75
    // stores t + 3.
    EXPECT_EQ(u_->Wait.at("client/proxyip/"),
              static_cast<int64_t>(before + s.slept));
  }
  // Every step sends exactly one request.
  EXPECT_EQ(admin_.sent_.size(), std::size(steps));
}

TEST_F(AccountTest, PlanRequestWithoutARateIsRefusedFor180Seconds) {
  struct Step {
    // A zero duration asks for the dynamic service and a non-zero one for the static service; each
    // keeps its own 180-second window.
    int64_t duration;
    double advance;
    const Error* refused;  // nullptr: sent
  };
  // The held plans have no rate, and every reply keeps it so. Each service
  // counts the 180 s from its own last attempt.
  const Step steps[] = {
      {0, 0, nullptr},  // the first request of a run is always sent
      {0, 100, &DynServInvalidErr},
      {120, 0, nullptr},              // the static service has not tried yet
      {0, 100, nullptr},              // 200 s after the last dynamic attempt
      {120, 50, &SatServInvalidErr},  // 150 s after the static one
      {0, 129, &DynServInvalidErr},   // 179 s after the dynamic one
  };
  size_t sent = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance);
    clock_->Advance(s.advance);
    const auto stamp = u_->Wait.find("client/proxyip/");
    const int64_t before = stamp == u_->Wait.end() ? 0 : stamp->second;
    // Clearing the queue keeps a reply meant for a refused step from leaking into the next one.
    admin_.steps_.clear();
    admin_.Reply(PlanReply(0, 0, 0));
    const Error err = u_->proxyIp("site.example", s.duration);
    if (s.refused != nullptr) {
      EXPECT_TRUE(err == *s.refused) << err.Message();
      // A refused attempt sends nothing and leaves the stamp unchanged.
      EXPECT_EQ(u_->Wait.at("client/proxyip/"), before);
    } else {
      EXPECT_FALSE(err) << err.Message();
      ++sent;
    }
    EXPECT_EQ(admin_.sent_.size(), sent);
    // Refusal never sleeps, however close the last attempt was.
    EXPECT_TRUE(clock_->sleeps_.empty());
  }
}

TEST_F(AccountTest, PlanRequestSendsTheUsageAndResetsItOnlyWhenAccepted) {
  u_->Stat.AuthId = "A";
  u_->Cookie = {"sid=1"};
  u_->Stat.Reqs = 5;
  u_->Stat.Delay = 30;
  // The last two fields are tag and off; the NAT entry below carries tag 1.
  u_->Stat.OffIp.push_back({"6.6.6.6", "1", "", "", 0, 0});
  u_->DyIp.Pxy.PayRate = 1;
  u_->DyIp.Pxy.ProxyList.push_back({"7.7.7.7", "2", "u", "a", 0, 0});
  u_->DyIp.Pxy.NatList.push_back({"8.8.8.8", "3", "u", "a", 1, 0});

  // A transport failure returns ReqErr and logs the client's message.
  admin_.Fail(Error::New("timeout"));
  EXPECT_TRUE(u_->proxyIp("a.example", 0) == ReqErr);
  EXPECT_EQ(Texts(TakeLogs()),
            std::vector<std::string>{"MyPost error=timeout"});
  // Ten-second steps keep each attempt outside the pacing window.
  clock_->Advance(10);
  admin_.Reply(R"({"msg":"维护中","errCode":12})");
  // A non-zero errCode returns the server's msg as the error text.
  EXPECT_EQ(u_->proxyIp("a.example", 0).Message(), "维护中");
  clock_->Advance(10);
  u_->Stat.Reqs += 2;
  admin_.Reply(PlanReply(1, 0, 0));
  EXPECT_FALSE(u_->proxyIp("b.example", 0));

  ASSERT_EQ(admin_.sent_.size(), 3u);
  EXPECT_EQ(admin_.sent_[0].url, "http://admin.test/api/client/proxyip/");
  EXPECT_EQ(admin_.sent_[0].cookies, std::vector<std::string>{"sid=1"});
  // reqs and delay come from Stat. onIp lists the paid addresses then the NAT ones, offIp is
  // Stat's list, and spider gains the host with 0 requests.
  EXPECT_EQ(admin_.sent_[0].body,
            R"({"authId":"A","service":"dynamicHttp","duration":0,"reqs":5,)"
            R"("delay":30,"onIp":[{"ip":"7.7.7.7","port":"2","uid":"u",)"
            R"("authId":"a","tag":0,"off":0},{"ip":"8.8.8.8","port":"3",)"
            R"("uid":"u","authId":"a","tag":1,"off":0}],"offIp":[{"ip":)"
            R"("6.6.6.6","port":"1","uid":"","authId":"","tag":0,"off":0}],)"
            R"("spider":[{"url":"a.example","reqs":0}]})");
  // The last request carries everything the failed ones did, plus what was
  // added meanwhile; the addresses in use are appended again each time.
  const auto last = SentBody(2);
  EXPECT_EQ(last.at("reqs"), 7);
  EXPECT_EQ(last.at("delay"), 30);
  // The two addresses in use were appended on each of the three attempts: 2 × 3 = 6.
  EXPECT_EQ(last.at("onIp").as_array().size(), 6u);
  EXPECT_EQ(last.at("offIp").as_array().size(), 1u);
  EXPECT_EQ(boost::json::serialize(last.at("spider")),
            R"([{"url":"a.example","reqs":0},{"url":"b.example","reqs":0}])");

  // Only the accepted reply clears the counters and lists; AuthId is kept and Service records the
  // service used.
  EXPECT_EQ(u_->Stat.Reqs, 0u);
  EXPECT_EQ(u_->Stat.Delay, 0);
  EXPECT_TRUE(u_->Stat.OnIp.empty());
  EXPECT_TRUE(u_->Stat.OffIp.empty());
  EXPECT_TRUE(u_->Stat.Spider.empty());
  EXPECT_EQ(u_->Stat.AuthId, "A");
  EXPECT_EQ(u_->Stat.Service, "dynamicHttp");
  EXPECT_TRUE(u_->DyIp.Spd.empty());
}

TEST_F(AccountTest, StaticPlanRequestSendsTheHeldAddresses) {
  // A non-zero duration below selects the static state, whose held NAT and proxy addresses are
  // reported as onIp in that order.
  u_->StIp.Plan.PayRate = 2;
  u_->StIp.NatIp = {"1.0.0.1", "10", "", "", 1, 0};
  u_->StIp.ProxyIp = {"1.0.0.2", "20", "", "", 0, 0};
  u_->StIp.Spd.AddSpider("old.example");
  admin_.Reply(PlanReply(2, 0, 0));
  EXPECT_FALSE(u_->proxyIp("new.example", 300));
  const auto body = SentBody(0);
  EXPECT_EQ(body.at("service"), "staticHttp");
  EXPECT_EQ(body.at("duration"), 300);
  EXPECT_EQ(
      boost::json::serialize(body.at("spider")),
      R"([{"url":"old.example","reqs":0},{"url":"new.example","reqs":0}])");
  const auto& on = body.at("onIp").as_array();
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].at("ip"), "1.0.0.1");
  EXPECT_EQ(on[1].at("ip"), "1.0.0.2");
  // The static state took the reply.
  EXPECT_EQ(u_->StIp.ProxyIp.Ip, "9.9.9.9");
  // The static spider list is cleared once the reply is taken.
  EXPECT_TRUE(u_->StIp.Spd.empty());
}

TEST_F(AccountTest, ReplyWithoutProxyAddressesIsStillTaken) {
  admin_.Reply(
      PlanReply(3, 0, 0,
                R"("proxyList":[],"natList":[{"ip":"5.5.5.5","port":"1",)"
                R"("tag":1}],"priorList":[{"ip":"4.4.4.4","authId":"p"}])"));
  // NoIPErr comes back, yet the rate, the NAT list and the priority cache from the reply are all
  // stored.
  EXPECT_TRUE(u_->proxyIp("a.example", 0) == NoIPErr);
  EXPECT_EQ(u_->DyIp.Pxy.PayRate, 3);
  ASSERT_EQ(u_->DyIp.Pxy.NatList.size(), 1u);
  EXPECT_EQ(u_->DyIp.Pxy.NatList[0].Ip, "5.5.5.5");
  EXPECT_EQ(u_->Prior, (PriorPool{{"4.4.4.4", "p"}}));
  // One notice for the paid rate and one for the total, compared verbatim.
  EXPECT_EQ(Texts(TakeLogs()),
            (std::vector<std::string>{
                "HTTP动态代理付费套餐已生效，支持的请求数为：3次/秒...",
                "HTTP动态代理当前支持的总请求数上限为：3次/秒..."}));
}

TEST_F(AccountTest, StaticNoticesFollowThePlanThroughRequests) {
  // With duration 120 these are a first rate, a change, a repeat and zero. The repeat of 8 adds no
  // notice, so three notices are expected.
  const int64_t rates[] = {5, 8, 8, 0};
  for (int64_t rate : rates) {
    admin_.Reply(PlanReply(rate, 0, 0));
    EXPECT_FALSE(u_->proxyIp("a.example", 120));
    clock_->Advance(10);
  }
  EXPECT_EQ(Texts(TakeLogs()),
            (std::vector<std::string>{
                "HTTP静态代理付费套餐已生效，当前支持的请求数为：5次/秒...",
                "HTTP静态代理付费套餐已变更，当前支持的请求数为：8次/秒...",
                "HTTP静态代理付费套餐已过期，请续费..."}));
}

TEST_F(AccountTest, DynamicNoticesForEachRateThenTheTotal) {
  struct Case {
    Payment held;
    Payment next;
    // The fields read as paid rate, free rate, limited-free rate and width. The totals in the
    // notices add the first three: 10 + 2 = 12, 15 + 4 = 19 and 6.
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {{0, 0, 0, 0},
       {10, 2, 0, 0},
       {"HTTP动态代理付费套餐已生效，支持的请求数为：10次/秒...",
        "已检测到外网IP，永久免费套餐(HTTP动态代理)已生效，支持的请求数为：2次/"
        "秒...",
        "HTTP动态代理当前支持的总请求数上限为：12次/秒..."}},
      {{10, 2, 3, 0},
       {15, 4, 0, 0},
       {"HTTP动态代理付费套餐已变更，支持的请求数为：15次/秒...",
        "无法检测到外网IP，永久免费套餐(HTTP动态代理)已失效...",
        "限时免费套餐(HTTP动态代理)已失效...",
        "HTTP动态代理当前支持的总请求数上限为：19次/秒..."}},
      {{10, 0, 0, 0},
       {0, 0, 6, 0},
       {"HTTP动态代理付费套餐已过期，请续费...",
        "限时免费套餐(HTTP动态代理)已生效，支持的请求数为：6次/秒...",
        "HTTP动态代理当前支持的总请求数上限为：6次/秒..."}},
      {{10, 2, 3, 1}, {10, 2, 3, 9}, {}},  // only the width changed
  };
  for (const Case& c : cases) {
    // Assigning through the Payment base changes only the rate fields of the held plan.
    static_cast<Payment&>(u_->DyIp.Pxy) = c.held;
    Proxys pst;
    static_cast<Payment&>(pst) = c.next;
    u_->printMsg(0, pst);
    EXPECT_EQ(Texts(TakeLogs()), c.notices);
  }
}

TEST_F(AccountTest, PriorityAddressesAreCachedByIp) {
  Proxys pst;
  u_->cachePrior(pst);
  EXPECT_TRUE(u_->Prior.empty());
  pst.PriorList = {{"1.1.1.1", "80", "", "a1", 0, 0},
                   {"2.2.2.2", "80", "", "b1", 0, 0},
                   {"1.1.1.1", "81", "", "a2", 0, 0}};
  u_->cachePrior(pst);
  EXPECT_EQ(u_->Prior, (PriorPool{{"1.1.1.1", "a2"}, {"2.2.2.2", "b1"}}));
  EXPECT_TRUE(TakeLogs().empty());

  pst.PriorList = {{"3.3.3.3", "80", "", "c1", 0, 0}};
  // With entries already cached, the new one is still added, making 3, and an error line is
  // logged.
  u_->cachePrior(pst);
  EXPECT_EQ(u_->Prior.size(), 3u);
  EXPECT_EQ(Texts(TakeLogs()),
            std::vector<std::string>{"cachePrior.ERROR=u.Prior!=0"});
}

}  // namespace
}  // namespace tarvex::algo
