// Logging in again when the admin server no longer knows the session: which
// refusals ask for it, when it happens, and what it carries over.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

using testing::FakeAdmin;
using testing::FakeClock;
using testing::Paid;
using testing::PlanJson;
using testing::TakeLogs;

constexpr char kOk[] = R"({"msg":"ok","errCode":0})";
// The development admin server's answer to a session it does not know.
constexpr char kNoSession[] =
    R"({"msg":"not logged in: no valid session cookie","errCode":4})";
constexpr char kNewSession[] =
    R"({"msg":"ok","errCode":0,"authId":"A2","uid":"U2"})";
constexpr char kBase[] = "http://admin.test/";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // An account logged in with the first session, sid=1.
  void Fresh() {
    SetBaseUrl(kBase);
    u_ = NewUser("13800138000", "abc123", "Nod", {});
    u_->AuthId = "A1";
    u_->Stat.AuthId = "A1";
    u_->Cookie = {"sid=1"};
    clock_ = std::make_shared<FakeClock>();
    u_->clock = clock_;
    admin_ = FakeAdmin();
    u_->poster = admin_.AsPoster();
    outcomes_.clear();
    u_->onLoginAgain = [this](const Error& err) { outcomes_.push_back(err); };
    TakeLogs();
  }

  // The endpoint of each request sent since `from`.
  std::vector<std::string> PathsSince(size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < admin_.sent_.size(); ++i) {
      out.push_back(admin_.sent_[i].url.substr(sizeof kBase - 1));
    }
    return out;
  }

  std::unique_ptr<User> u_;
  std::shared_ptr<FakeClock> clock_;
  FakeAdmin admin_;
  std::vector<Error> outcomes_;
};

// A refusal with a code asks for a new login before the next exchange; a
// failed exchange, an unreadable answer or a plan answer that the error
// catalogue gives a meaning do not.
TEST_F(SessionTest, RefusalsThatAskForANewLogin) {
  const auto report = [](User& u) { u.Report(); };
  const auto usable = [](User& u) { u.UsableIp({Paid("X")}, {}); };
  const auto plan = [](User& u) { u.GetProxyIp("http://site.example/", 0); };
  struct Case {
    const char* name;
    std::function<void(User&)> exchange;
    std::function<void(FakeAdmin&)> answer;
    bool login;
  };
  const Case cases[] = {
      {"report refused", report, [](FakeAdmin& a) { a.Reply(kNoSession); },
       true},
      {"usable-address report refused", usable,
       [](FakeAdmin& a) { a.Reply(kNoSession); }, true},
      {"plan request refused", plan, [](FakeAdmin& a) { a.Reply(kNoSession); },
       true},
      {"plan refused with a code of another number", plan,
       [](FakeAdmin& a) {
         a.Reply(R"({"msg":"session expired","errCode":-7})");
       },
       true},
      {"plan expired", plan,
       [](FakeAdmin& a) {
         a.Reply(R"({"msg":"动态代理服务已过期","errCode":5})");
       },
       false},
      {"no address to hand out", plan,
       [](FakeAdmin& a) {
         a.Reply(R"({"msg":"暂无可分配的IP,请等待","errCode":6})");
       },
       false},
      {"plan accepted without addresses", plan,
       [](FakeAdmin& a) { a.Reply(PlanJson({.pay = 1})); }, false},
      {"report never reached the server", report,
       [](FakeAdmin& a) { a.Fail(Error::New("connection refused")); }, false},
      {"report answer cut short", report,
       [](FakeAdmin& a) { a.Truncated(R"({"errCode":4)"); }, false},
      {"report answer not JSON", report,
       [](FakeAdmin& a) { a.Reply("<html>502</html>"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    u_->FinProxyDelay(30, 2);
    c.answer(admin_);
    c.exchange(*u_);
    const size_t before = admin_.sent_.size();

    clock_->Advance(5);
    if (c.login) admin_.Reply(kNewSession, {"sid=2"});
    admin_.Reply(kOk);
    EXPECT_FALSE(u_->Report());
    const auto paths = PathsSince(before);
    if (c.login) {
      EXPECT_EQ(paths,
                (std::vector<std::string>{"client/auth/", "client/report/"}));
      EXPECT_EQ(admin_.sent_.back().cookies, std::vector<std::string>{"sid=2"});
      EXPECT_EQ(outcomes_.size(), 1u);
      EXPECT_FALSE(outcomes_.at(0));
    } else {
      EXPECT_EQ(paths, std::vector<std::string>{"client/report/"});
      EXPECT_EQ(admin_.sent_.back().cookies, std::vector<std::string>{"sid=1"});
      EXPECT_TRUE(outcomes_.empty());
    }
  }
}

// The new session's identifiers and cookies go with every later exchange,
// and the usage that the refused report held goes out after the login, with
// what came meanwhile. A failed login is tried again a minute after the
// last try, not sooner, however many exchanges come in between.
TEST_F(SessionTest, LoginAgainAtMostOnceAMinuteAndTheHeldUsageFollows) {
  u_->FinProxyDelay(40, 3);
  admin_.Reply(kNoSession);
  EXPECT_EQ(u_->Report().Message(), "not logged in: no valid session cookie");
  EXPECT_EQ(u_->Stat.Reqs, 3u);

  struct Step {
    double advance;
    bool login;    // a login goes before the report
    bool session;  // the report goes under a session the server knows
  };
  const Step steps[] = {
      {5, true, false},    // the first try: the server cannot be reached
      {30, false, false},  // 30 s after that try
      {29, false, false},  // 59 s
      {2, true, true},     // 61 s: tried again, and granted
      {120, false, true},  // nothing refused since
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance);
    clock_->Advance(s.advance);
    u_->FinProxyDelay(40, 1);
    const size_t before = admin_.sent_.size();
    if (s.login && s.session) admin_.Reply(kNewSession, {"sid=2"});
    if (s.login && !s.session) admin_.Fail(Error::New("connection refused"));
    admin_.Reply(s.session ? kOk : kNoSession);
    EXPECT_EQ(!u_->Report(), s.session);
    EXPECT_EQ(PathsSince(before).front(),
              s.login ? "client/auth/" : "client/report/");
  }
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].Message(), "connection refused");
  EXPECT_FALSE(outcomes_[1]);

  // The report after the login: everything since the start, under the new
  // session. The one after it had only its own request to send.
  const auto& granted = admin_.sent_[admin_.sent_.size() - 2];
  EXPECT_EQ(granted.cookies, std::vector<std::string>{"sid=2"});
  EXPECT_EQ(granted.body, R"({"authId":"A2","reqs":7,"delay":40})");
  EXPECT_EQ(admin_.sent_.back().body, R"({"authId":"A2","reqs":1,"delay":40})");
  EXPECT_EQ(u_->AuthId, "A2");
  EXPECT_EQ(u_->Uid, "U2");
}

// A plan request is an admin exchange like a report: the login goes before
// it, and the plan request carries the new session.
TEST_F(SessionTest, PlanRequestAfterARefusedReportGoesUnderTheNewSession) {
  admin_.Reply(kNoSession);
  u_->Report();
  clock_->Advance(5);
  admin_.Reply(kNewSession, {"sid=2"});
  admin_.Reply(PlanJson({.pay = 3, .paid = {Paid("P")}}));
  const Allotment a = u_->GetProxyIp("http://site.example/", 0);
  EXPECT_FALSE(a.Err) << a.Err.Message();
  ASSERT_TRUE(a.Ip);
  EXPECT_EQ(PathsSince(1),
            (std::vector<std::string>{"client/auth/", "client/proxyip/"}));
  EXPECT_EQ(admin_.sent_.back().cookies, std::vector<std::string>{"sid=2"});
  const auto body = boost::json::parse(admin_.sent_.back().body);
  EXPECT_EQ(body.at("authId"), "A2");
}

// The start-up login's rules: a wrong password, an unknown account or a
// refused login come back as the catalogue's values, by identity, for the
// controller to stop on; the account keeps its old session meanwhile.
TEST_F(SessionTest, RefusedLoginIsHandedOnAsAtStartUp) {
  struct Case {
    const char* answer;
    const Error* want;
  };
  const Case cases[] = {
      {R"({"msg":"帐号或密码不正确","errCode":1})", &LoginErr},
      {R"({"msg":"账号未注册或已被注销","errCode":2})", &LoginAccountErr},
      {R"({"msg":"refused","errCode":9})", &LoginFailedErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Fresh();
    admin_.Reply(kNoSession);
    u_->Report();
    clock_->Advance(5);
    admin_.Reply(c.answer);
    admin_.Reply(kNoSession);
    u_->Report();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0] == *c.want) << outcomes_[0].Message();
    EXPECT_EQ(u_->AuthId, "A1");
    EXPECT_EQ(u_->Cookie, std::vector<std::string>{"sid=1"});
  }
}

// The login is paced like every admin path: one soon after the last login
// sleeps out the rest of the 3 s, and it leaves the account lock free while
// it waits for the admin server, so allocations go on meanwhile.
TEST_F(SessionTest, LoginAgainIsPacedAndLeavesTheAccountLockFree) {
  admin_.Reply(kNewSession, {"sid=1"});
  ASSERT_FALSE(u_->Auth());
  admin_.Reply(kNoSession);
  u_->Report();
  clock_->Advance(1.5);  // 1.75 s after the login's whole second
  TakeLogs();

  bool lock_free = false;
  FakeAdmin& admin = admin_;
  u_->poster = [&, inner = admin.AsPoster()](
                   const std::string& url, std::string_view type,
                   const std::vector<std::string>& cookies,
                   const std::string& body, HttpReply* reply) {
    if (url.ends_with("client/auth/")) {
      lock_free = u_->Locker.try_lock();
      if (lock_free) u_->Locker.unlock();
    }
    return inner(url, type, cookies, body, reply);
  };
  admin_.Reply(kNewSession, {"sid=2"});
  admin_.Reply(kOk);
  clock_->sleeps_.clear();
  EXPECT_FALSE(u_->Report());
  EXPECT_TRUE(lock_free);
  ASSERT_EQ(clock_->sleeps_.size(), 1u);
  EXPECT_NEAR(clock_->sleeps_[0], 1.25, 1e-9);
  bool paced_logged = false;
  for (const auto& r : TakeLogs()) {
    if (r.text == "client/auth/.ERROR=您太快了，请休息一下！")
      paced_logged = true;
  }
  EXPECT_TRUE(paced_logged);
}

TEST_F(SessionTest, StopReportSendsOnlyWhatIsPending) {
  EXPECT_FALSE(u_->ReportPending());
  EXPECT_TRUE(admin_.sent_.empty());
  u_->FinProxyDelay(25, 2);
  admin_.Reply(kOk);
  EXPECT_FALSE(u_->ReportPending());
  ASSERT_EQ(admin_.sent_.size(), 1u);
  EXPECT_EQ(admin_.sent_[0].body, R"({"authId":"A1","reqs":2,"delay":25})");
  EXPECT_FALSE(u_->ReportPending());
  EXPECT_EQ(admin_.sent_.size(), 1u);
}

}  // namespace
}  // namespace tarvex::algo
