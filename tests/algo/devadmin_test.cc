// The development admin server's answers, without the network: it checks
// what it receives as the program's peer would and answers every malformed
// request with a non-zero errCode and a message.

#include "devadmin.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tarvex::devadmin {
namespace {

namespace json = boost::json;

// One account "A" with payRate 3 and a single proxy entry; the plan checks below expect these
// values back.
constexpr char kData[] = R"(
accounts:
  - user: "13800138000"
    passwd: "demo1234"
    authId: "A"
    dynamic: {payRate: 3, proxyList: [{ip: 127.0.0.2, port: 3001}]}
)";
// Every well-formed case sends this type, and only the "wrong content type" case swaps in
// text/plain.
constexpr char kJson[] = "application/json;charset=utf-8";
// This matches the account in kData. The table drops the "_" member or retypes fields of this body
// to build malformed logins.
constexpr char kLogin[] =
    R"({"user":"13800138000","passwd":"demo1234","mode":"Cli","ip":[],"_":{}})";
// This is a well-formed plan request for "A". The table's variants change one member of it at a
// time.
constexpr char kStats[] =
    R"({"authId":"A","service":"dynamicHttp","duration":0,"reqs":0,)"
    R"("delay":0,"onIp":[],"offIp":[],"spider":[]})";

// json::parse throws on invalid text and as_object on a non-object, so a non-JSON answer fails the
// test here.
json::object Body(const Answer& a) { return json::parse(a.body).as_object(); }

class DevAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load returns an error value that tests false when the data was accepted.
    ASSERT_FALSE(state_.Load(kData));
    const Answer login =
        state_.Handle({"POST", "/client/auth/", "", kJson, kLogin});
    ASSERT_EQ(Body(login).at("errCode"), 0);
    // Keeps only the cookie's name=value pair before the first ';'. Without a ';', find gives npos
    // and the whole header is kept.
    cookie_ = login.set_cookie.substr(0, login.set_cookie.find(';'));
  }
  State state_;
  std::string cookie_;
};

TEST_F(DevAdminTest, MalformedRequestsGetAnErrorCodeAndAMessage) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    // When set, the case sends the session cookie from SetUp; otherwise it sends an empty cookie,
    // except for the forged case.
    bool with_cookie;
    const char* content_type;
    std::string body;
    // The expected errCode is 3 for malformed input, 4 for the two sessionless plan requests and
    // 404 for the unknown path.
    int64_t code;
  };
  const Case cases[] = {
      {"login not JSON", "POST", "/client/auth/", false, kJson, "user=1", 3},
      {"login null", "POST", "/client/auth/", false, kJson, "null", 3},
      {"login password a number", "POST", "/client/auth/", false, kJson,
       R"({"user":"13800138000","passwd":1,"mode":"Cli","ip":[],"_":{}})", 3},
      {"login unknown mode", "POST", "/client/auth/", false, kJson,
       R"({"user":"13800138000","passwd":"demo1234","mode":"cli","ip":[],"_":{}})",
       3},
      {"login without the lock member", "POST", "/client/auth/", false, kJson,
       R"({"user":"13800138000","passwd":"demo1234","mode":"Cli","ip":[]})", 3},
      {"wrong content type", "POST", "/client/auth/", false, "text/plain",
       kLogin, 3},
      {"GET on an admin path", "GET", "/client/proxyip/", true, kJson, "", 3},
      {"no session", "POST", "/client/proxyip/", false, kJson, kStats, 4},
      {"forged session", "POST", "/client/proxyip/", false, kJson, kStats, 4},
      {"lists must be arrays", "POST", "/client/proxyip/", true, kJson,
       R"({"authId":"A","service":"dynamicHttp","duration":0,"reqs":0,)"
       R"("delay":0,"onIp":null,"offIp":[],"spider":[]})",
       3},
      {"unknown service", "POST", "/client/proxyip/", true, kJson,
       R"({"authId":"A","service":"x","duration":0,"reqs":0,)"
       R"("delay":0,"onIp":[],"offIp":[],"spider":[]})",
       3},
      {"another account's authId", "POST", "/client/proxyip/", true, kJson,
       R"({"authId":"B","service":"dynamicHttp","duration":0,"reqs":0,)"
       R"("delay":0,"onIp":[],"offIp":[],"spider":[]})",
       3},
      {"address entry of the wrong shape", "POST", "/client/usableip/", true,
       kJson, R"({"authId":"A","offIp":[{"ip":1}],"OnIp":[]})", 3},
      {"report with negative reqs", "POST", "/client/report/", true, kJson,
       R"({"authId":"A","reqs":-1,"delay":0})", 3},
      {"deeply nested body", "POST", "/client/report/", true, kJson,
       std::string(10000, '['), 3},
      {"unknown path", "POST", "/client/other/", true, kJson, "{}", 404},
      {"bad data", "POST", "/devadmin/data", false, kJson, "accounts: 3", 3},
      {"data entry without a port", "POST", "/devadmin/data", false, kJson,
       R"({"accounts":[{"user":"1","passwd":"2","dynamic":{"proxyList":[{"ip":"1.1.1.1"}]}}]})",
       3},
  };
  // State persists across cases, so each case also proves an earlier failure left nothing behind
  // that changes its answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cookie = c.with_cookie ? cookie_ : "";
    // The cookie has a session-style name but a value this State never issued, so it must be
    // treated like no session.
    if (std::string_view(c.name) == "forged session") {
      cookie = "devadmin_session=0123";
    }
    const Answer a =
        state_.Handle({c.method, c.target, cookie, c.content_type, c.body});
    const json::object o = Body(a);
    EXPECT_EQ(o.at("errCode"), c.code);
    EXPECT_FALSE(o.at("msg").as_string().empty());
  }
  // The failed data replacement left the plan in place.
  const Answer plan =
      state_.Handle({"POST", "/client/proxyip/", cookie_, kJson, kStats});
  // payRate 3 comes from kData, so neither rejected /devadmin/data body replaced the loaded
  // accounts.
  EXPECT_EQ(Body(plan).at("payRate"), 3);
}

TEST_F(DevAdminTest, PlanAnswerAndRequestLog) {
  // A second cookie follows the session, so the session must be found among several, and the log
  // keeps both.
  const Answer plan = state_.Handle(
      {"POST", "/client/proxyip/", cookie_ + "; other=1", kJson, kStats});
  // The port comes back as the string "3001" though kData wrote a number. Members absent from the
  // data appear as zeros and empty strings.
  EXPECT_EQ(
      plan.body,
      R"({"msg":"ok","errCode":0,"payRate":3,"freeRate":0,"limitFree":0,)"
      R"("width":0,"priorList":[],"natList":[],"proxyList":[{"ip":)"
      R"("127.0.0.2","port":"3001","uid":"","authId":"","tag":0,"off":0}]})");

  // A report without the session is refused, and logged with its code.
  state_.Handle({"POST", "/client/report/", "", kJson,
                 R"({"authId":"A","reqs":7,"delay":1})"});

  // This first GET is not logged, because requests to the log's own paths are skipped; the second
  // GET confirms it.
  state_.Handle({"GET", "/devadmin/requests", "", "", ""});
  const Answer log = state_.Handle({"GET", "/devadmin/requests", "", "", ""});
  const json::array requests = json::parse(log.body).as_array();
  // The three entries are the login from SetUp, this plan request and the refused report.
  ASSERT_EQ(requests.size(), 3u);  // its own paths are not recorded
  EXPECT_EQ(requests[1].at("path"), "/client/proxyip/");
  // The Cookie header is split at "; " into separate entries.
  EXPECT_EQ(requests[1].at("cookies"), json::array({cookie_, "other=1"}));
  EXPECT_EQ(requests[1].at("body").at("service"), "dynamicHttp");
  EXPECT_EQ(requests[1].at("errCode"), 0);
  EXPECT_EQ(requests[2].at("body").at("reqs"), 7);
  // A refused request is still logged with its parsed body and the code it got.
  EXPECT_EQ(requests[2].at("errCode"), 4);

  // Wrong password and unknown user give the codes the program maps.
  const Answer wrong = state_.Handle(
      {"POST", "/client/auth/", "", kJson,
       R"({"user":"13800138000","passwd":"nope123","mode":"Cli","ip":[],"_":{}})"});
  // A wrong password gives 1 and no Set-Cookie.
  EXPECT_EQ(Body(wrong).at("errCode"), 1);
  EXPECT_TRUE(wrong.set_cookie.empty());
  const Answer unknown = state_.Handle(
      {"POST", "/client/auth/", "", kJson,
       R"({"user":"13700137000","passwd":"demo1234","mode":"Cli","ip":[],"_":{}})"});
  // An unknown user gives 2.
  EXPECT_EQ(Body(unknown).at("errCode"), 2);
}

}  // namespace
}  // namespace tarvex::devadmin
