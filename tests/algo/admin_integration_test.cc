// The account's admin exchanges over real loopback HTTP: against the
// development admin server, and against a canned peer for the replies a
// working admin server would not give.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "algo/algo.h"
#include "algo/canned_server.h"
#include "algo/support.h"
#include "devadmin.h"

namespace tarvex::algo {
namespace {

using namespace std::chrono_literals;
using testing::CannedServer;
using testing::FakeClock;
using testing::TakeLogs;

// The development server's data. The first account has session ids and both plans: dynamic pays 10
// plus 2 free, hence Rate 12 later. The second account's login is refused with code 5, which the
// client reports as LoginFailedErr.
constexpr char kData[] = R"(
accounts:
  - user: "13800138000"
    passwd: "demo1234"
    authId: "auth-1"
    uid: "uid-1"
    dynamic:
      payRate: 10
      freeRate: 2
      width: 8
      proxyList:
        - {ip: 127.0.0.2, port: 3001, uid: u1, authId: a1}
      natList:
        - {ip: 127.0.0.3, port: 3002, uid: u2, authId: a2, tag: 1}
      priorList:
        - {ip: 127.0.0.4, port: 3003, authId: p1}
    static:
      payRate: 5
      width: 4
      proxyList:
        - {ip: 127.0.0.5, port: 3004, uid: u3, authId: a3}
  - user: "13900139000"
    passwd: "demo1234"
    loginErrCode: 5
)";

// Builds a complete response whose Content-Length is the body's byte count, for a CannedServer to
// send as it stands.
std::string Reply200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a fresh development admin server on a free loopback port (":0"), the global base
// URL pointed at it, and one fake clock shared by every user MakeUser builds. State::Load returns
// an error, which is false on success.
class AdminExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(state_.Load(kData));
    Error err;
    server_ = devadmin::Server::Start(&state_, "127.0.0.1:0", &err);
    ASSERT_TRUE(server_) << err.Message();
    admin_url_ = "http://" + server_->Address() + "/";
    SetBaseUrl(admin_url_);
    clock_ = std::make_shared<FakeClock>();
    // Drops the records logged while starting, so tests count only their own.
    TakeLogs();
  }

  std::unique_ptr<User> MakeUser(std::string user = "13800138000",
                                 std::string passwd = "demo1234") {
    auto u = NewUser(std::move(user), std::move(passwd), "Cli", {});
    // Sharing the clock lets a single Advance move time for every user the test makes.
    u->clock = clock_;
    return u;
  }

  // Every admin request the server received, oldest first.
  boost::json::array Requests() {
    // Asks the state object directly through Handle rather than over HTTP, and returns the
    // server's request log.
    const devadmin::Answer a =
        state_.Handle({"GET", "/devadmin/requests", "", "", ""});
    return boost::json::parse(a.body).as_array();
  }

  devadmin::State state_;
  // A second, empty state, so a restarted server starts with no sessions.
  devadmin::State restarted_;  // for a server started again on the same port
  std::unique_ptr<devadmin::Server> server_;
  std::string admin_url_;
  std::shared_ptr<FakeClock> clock_;
};

// A duration of 0 selects the dynamic service and a nonzero one the static service, as the
// "service" member of each recorded request body shows.
TEST_F(AdminExchangeTest, LoginKeepsTheSessionForThePlanRequest) {
  auto u = MakeUser();
  ASSERT_FALSE(u->Auth());
  EXPECT_EQ(u->AuthId, "auth-1");
  EXPECT_EQ(u->Uid, "uid-1");
  EXPECT_EQ(u->Stat.AuthId, "auth-1");
  ASSERT_EQ(u->Cookie.size(), 1u);
  // rfind with position 0 returns 0 only when the string starts with the prefix.
  EXPECT_EQ(u->Cookie[0].rfind("devadmin_session=", 0), 0u);

  ASSERT_FALSE(u->proxyIp("site.example:443", 0));
  EXPECT_EQ(u->DyIp.Pxy.PayRate, 10);
  EXPECT_EQ(u->DyIp.Pxy.FreeRate, 2);  // sent as "freeRate"
  ASSERT_EQ(u->DyIp.Pxy.ProxyList.size(), 1u);
  EXPECT_EQ(u->DyIp.Pxy.ProxyList[0].String(), "127.0.0.2:3001");
  EXPECT_EQ(u->DyIp.Pxy.NatList.at(0).Tag, 1);
  EXPECT_EQ(u->Prior, (PriorPool{{"127.0.0.4", "p1"}}));

  // The static service has no plan yet; its first request is sent even
  // though the dynamic one asked only 10 s before.
  clock_->Advance(10);
  ASSERT_FALSE(u->proxyIp("site.example:443", 300));
  EXPECT_EQ(u->StIp.Plan.PayRate, 5);
  EXPECT_EQ(u->StIp.ProxyIp.Ip, "127.0.0.5");

  const auto requests = Requests();
  // Auth and two plan requests: only the login goes out without cookies, and the plan requests
  // send the session cookie. The report below comes after this snapshot.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("path"), "/client/auth/");
  EXPECT_TRUE(requests[0].at("cookies").as_array().empty());
  EXPECT_EQ(requests[1].at("path"), "/client/proxyip/");
  EXPECT_EQ(requests[1].at("cookies"), boost::json::array({u->Cookie[0]}));
  EXPECT_EQ(requests[1].at("contentType"), "application/json;charset=utf-8");
  EXPECT_EQ(requests[1].at("body").at("service"), "dynamicHttp");
  EXPECT_EQ(requests[2].at("body").at("service"), "staticHttp");

  // A report on the same session is acknowledged.
  EXPECT_FALSE(u->myNomalPost(
      "client/report/", {{"authId", "auth-1"}, {"reqs", 3}, {"delay", 9}}));
}

TEST_F(AdminExchangeTest, AllocationsMakeThePlanRequestsAndReports) {
  auto u = MakeUser();
  ASSERT_FALSE(u->Auth());

  // Dynamic: the first request fetches the plan; the NAT address comes
  // first, the priority address is handed over with it.
  Allotment dy = u->GetProxyIp("http://a.example/x", 0);
  ASSERT_FALSE(dy.Err) << dy.Err.Message();
  EXPECT_EQ(dy.Rate, 12);
  EXPECT_EQ(dy.Width, 8);
  ASSERT_TRUE(dy.Ip);
  EXPECT_EQ(dy.Ip->String(), "127.0.0.3:3002");
  EXPECT_EQ(dy.Prior.String(), "\t127.0.0.4:3003");

  // Static, 10 s later: its own plan request goes out.
  clock_->Advance(10);
  Allotment st = u->GetProxyIp("b.example:443", 120);
  ASSERT_FALSE(st.Err) << st.Err.Message();
  EXPECT_EQ(st.Rate, 5);
  EXPECT_EQ(st.Width, 4);
  ASSERT_TRUE(st.Ip);
  EXPECT_EQ(st.Ip->String(), "127.0.0.5:3004");

  // The health check of the priority address, with the paid address found
  // unusable: the last priority address goes out at once.
  EXPECT_FALSE(u->UsableIp({u->DyIp.Pxy.ProxyList.at(0)}, dy.Prior));
  EXPECT_TRUE(u->DyIp.Pxy.ProxyList.empty());

  // The second argument is a request count. The report below carries reqs 2 and delay 75, which is
  // (100 + 50) / 2.
  u->FinProxyDelay(100, 1);
  u->FinProxyDelay(50, 1);
  EXPECT_FALSE(u->Report());

  // The static address is held for 120 s, then the plan is asked again.
  clock_->Advance(60);
  // 60 s into the 120 s hold, the held address comes back without any request. At 120 s (below), a
  // plan request goes out: the last /client/proxyip/ in the log.
  EXPECT_EQ(u->GetProxyIp("b.example:443", 120).Ip->Ip, "127.0.0.5");
  clock_->Advance(60);
  EXPECT_EQ(u->GetProxyIp("b.example:443", 120).Ip->Ip, "127.0.0.5");

  // With the admin server gone the held address carries on.
  server_->Stop();
  clock_->Advance(120);
  TakeLogs();
  st = u->GetProxyIp("b.example:443", 120);
  EXPECT_FALSE(st.Err) << st.Err.Message();
  ASSERT_TRUE(st.Ip);
  EXPECT_EQ(st.Ip->Ip, "127.0.0.5");
  const auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text.rfind("MyPost error=", 0), 0u);

  const auto requests = Requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) {
    paths.emplace_back(r.at("path").as_string());
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/client/auth/", "/client/proxyip/",
                                      "/client/proxyip/", "/client/usableip/",
                                      "/client/report/", "/client/proxyip/"}));
  auto body = [&](size_t i) {
    return boost::json::serialize(requests[i].at("body"));
  };
  // A full URL is reduced to its host for the spider ("a.example"), while "b.example:443" is kept
  // as given.
  EXPECT_EQ(body(1),
            R"({"authId":"auth-1","service":"dynamicHttp","duration":0,)"
            R"("reqs":0,"delay":0,"onIp":[],"offIp":[],)"
            R"("spider":[{"url":"a.example","reqs":0}]})");
  EXPECT_EQ(body(2),
            R"({"authId":"auth-1","service":"staticHttp","duration":120,)"
            R"("reqs":0,"delay":0,"onIp":[],"offIp":[],)"
            R"("spider":[{"url":"b.example:443","reqs":0}]})");
  EXPECT_EQ(body(3),
            R"({"authId":"auth-1","offIp":[{"ip":"127.0.0.2","port":"3001",)"
            R"("uid":"u1","authId":"a1","tag":0,"off":0}],"OnIp":[{"ip":)"
            R"("127.0.0.4","port":"3003","uid":"","authId":"p1","tag":0,)"
            R"("off":0}]})");
  EXPECT_EQ(body(4), R"({"authId":"auth-1","reqs":2,"delay":75})");
  // After the report, reqs is back to 0 but delay still reads 75, and the held static address is
  // listed as on.
  EXPECT_EQ(body(5),
            R"({"authId":"auth-1","service":"staticHttp","duration":120,)"
            R"("reqs":0,"delay":75,"onIp":[{"ip":"127.0.0.5","port":"3004",)"
            R"("uid":"u3","authId":"a3","tag":0,"off":0}],"offIp":[],)"
            R"("spider":[{"url":"b.example:443","reqs":0}]})");
}

// Wrong password, unknown user and the server's refusal code each map to their own error. In every
// case no cookie or AuthId is kept.
TEST_F(AdminExchangeTest, LoginRefusals) {
  struct Case {
    const char* user;
    const char* passwd;
    const Error* want;
  };
  const Case cases[] = {
      {"13800138000", "wrong1234", &LoginErr},
      {"13700137000", "demo1234", &LoginAccountErr},
      {"13900139000", "demo1234", &LoginFailedErr},  // loginErrCode 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto u = MakeUser(c.user, c.passwd);
    const Error err = u->Auth();
    EXPECT_TRUE(err == *c.want) << err.Message();
    EXPECT_TRUE(u->Cookie.empty());
    EXPECT_TRUE(u->AuthId.empty());
  }
}

// When the server answers with a failure code, its msg text becomes the error's message. Without a
// login, the plan request still reaches the server, which refuses it.
TEST_F(AdminExchangeTest, ServerErrorsComeBackWithTheirMessage) {
  auto u = MakeUser();
  // Without a login there is no session.
  Error err = u->proxyIp("site.example", 0);
  EXPECT_EQ(err.Message(), "not logged in: no valid session cookie");
  ASSERT_FALSE(u->Auth());
  err = u->myNomalPost("client/report/", {{"authId", "auth-1"}});
  EXPECT_EQ(err.Message(), "bad body: member \"reqs\" is missing");
}

// The data is swapped through the server's own HTTP endpoint. proxyIp sends a plan request even
// inside the 120 s hold, picks up payRate 8 and the new address, and logs one line about the
// changed static plan.
TEST_F(AdminExchangeTest, PlanChangedAtRunTimeIsSeenByTheNextRequest) {
  auto u = MakeUser();
  ASSERT_FALSE(u->Auth());
  ASSERT_FALSE(u->proxyIp("a.example", 120));
  TakeLogs();

  // The data is replaced over HTTP, as a test or a person would do it.
  HttpReply reply;
  ASSERT_FALSE(
      MyPost(admin_url_ + "devadmin/data", "application/json", {},
             R"({"accounts":[{"user":"13800138000","passwd":"demo1234",)"
             R"("authId":"auth-1","static":{"payRate":8,"proxyList":)"
             R"([{"ip":"127.0.0.6","port":"1"}]}}]})",
             &reply));
  EXPECT_EQ(reply.Body, R"({"msg":"ok","errCode":0})");

  clock_->Advance(5);
  ASSERT_FALSE(u->proxyIp("a.example", 120));
  EXPECT_EQ(u->StIp.ProxyIp.Ip, "127.0.0.6");
  const auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text,
            "HTTP静态代理付费套餐已变更，当前支持的请求数为：8次/秒...");
}

// The same reply is given to login, plan request and report, and each maps it the same way: a body
// that is not a JSON object gives NetDataConvertErr, and a body shorter than Content-Length gives
// ReadNetDataErr.
TEST_F(AdminExchangeTest, RepliesThatAreNotARecord) {
  struct Case {
    const char* name;
    std::string response;
    const Error* want;
  };
  const Case cases[] = {
      {"not JSON", Reply200("<html>502</html>"), &NetDataConvertErr},
      {"null", Reply200("null"), &NetDataConvertErr},
      {"empty", Reply200(""), &NetDataConvertErr},
      {"an array", Reply200("[1,2]"), &NetDataConvertErr},
      {"body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"errCode\":0",
       &ReadNetDataErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer each time; it closes when the iteration ends, and SetBaseUrl replaces the URL set
    // in SetUp.
    CannedServer peer(c.response);
    SetBaseUrl(peer.BaseUrl());
    auto u = MakeUser();
    Error err = u->Auth();
    EXPECT_TRUE(err == *c.want) << err.Message();
    err = u->proxyIp("a.example", 0);
    EXPECT_TRUE(err == *c.want) << err.Message();
    err = u->myNomalPost("client/usableip/", boost::json::object());
    EXPECT_TRUE(err == *c.want) << err.Message();
  }
}

// The development admin server keeps its sessions in memory: restarted on
// the same port, it answers the old session with its "not logged in" code.
// The refused report keeps its usage, the next exchange logs in again first,
// and everything counted reaches the new server once.
TEST_F(AdminExchangeTest, RestartedAdminServerGetsANewLoginAndTheHeldUsage) {
  auto u = MakeUser();
  ASSERT_FALSE(u->Auth());
  ASSERT_FALSE(u->GetProxyIp("http://a.example/", 0).Err);
  const std::string first_session = u->Cookie.at(0);

  const std::string listen = server_->Address();
  // The old server is destroyed first so its port is free to listen on again.
  server_.reset();
  ASSERT_FALSE(restarted_.Load(kData));
  Error err;
  server_ = devadmin::Server::Start(&restarted_, listen, &err);
  ASSERT_TRUE(server_) << err.Message();

  u->FinProxyDelay(20, 4);
  clock_->Advance(5);
  err = u->Report();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not logged in: no valid session cookie");
  // The refused report keeps the 4 counted requests for the next attempt.
  EXPECT_EQ(u->Stat.Reqs, 4u);

  u->FinProxyDelay(20, 1);
  clock_->Advance(5);
  // This report logs in again, then sends 4 + 1 = 5. The server gets a new session cookie.
  EXPECT_FALSE(u->Report());
  EXPECT_NE(u->Cookie.at(0), first_session);
  // A plan request on the new session is answered too.
  clock_->Advance(5);
  ASSERT_FALSE(u->proxyIp("a.example", 0));

  const auto got =
      boost::json::parse(
          restarted_.Handle({"GET", "/devadmin/requests", "", "", ""}).body)
          .as_array();
  std::vector<std::string> paths;
  uint64_t accepted_reqs = 0;
  for (const auto& r : got) {
    paths.emplace_back(r.at("path").as_string());
    // Only reports answered with errCode 0 are summed. A total of 5 shows the refused 4 arrived
    // once, not twice.
    if (r.at("path") == "/client/report/" && r.at("errCode") == 0) {
      accepted_reqs += r.at("body").at("reqs").to_number<uint64_t>();
    }
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/client/report/", "/client/auth/",
                                      "/client/report/", "/client/proxyip/"}));
  EXPECT_EQ(accepted_reqs, 5u);
}

// The 500 status is ignored and the body is decoded. In Set-Cookie, everything after ";" is
// dropped, a nameless cookie is skipped and a space inside the value is kept. The cookies go back
// joined by "; " in the order received.
TEST_F(AdminExchangeTest, CookiesTravelInOrderAndStatusIsNotLookedAt) {
  const std::string body = R"({"errCode":0,"authId":"X","uid":"Y"})";
  CannedServer peer(
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Set-Cookie: a=1; Path=/; HttpOnly\r\n"
      "Set-Cookie: =nameless\r\n"
      "Set-Cookie: b=two words\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // No trailing "/": the endpoint path is glued to the last segment.
  SetBaseUrl(peer.BaseUrl() + "api");
  auto u = MakeUser();
  ASSERT_FALSE(u->Auth());
  EXPECT_EQ(u->Cookie, (std::vector<std::string>{"a=1", "b=two words"}));
  ASSERT_FALSE(u->myNomalPost("client/report/", {{"reqs", 1}}));

  const auto received = peer.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].rfind("POST /apiclient/auth/ HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(received[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(
      received[0].find("Content-Type: application/json;charset=utf-8\r\n"),
      std::string::npos);
  EXPECT_EQ(received[1].rfind("POST /apiclient/report/ HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(received[1].find("Cookie: a=1; b=two words\r\n"),
            std::string::npos);
  EXPECT_NE(received[1].find("\r\n\r\n{\"reqs\":1}"), std::string::npos);
}

TEST_F(AdminExchangeTest, SilentServerTimesOutAndReleasesTheAccount) {
  CannedServer silent("");
  SetBaseUrl(silent.BaseUrl());
  auto u = MakeUser();
  // Replaces the exchange so it uses short PostLimits against a peer that never answers.
  u->poster = [](const std::string& url, std::string_view content_type,
                 const std::vector<std::string>& cookies,
                 const std::string& body, HttpReply* reply) {
    return MyPost(url, content_type, cookies, body, reply,
                  PostLimits{200ms, 300ms});
  };
  Error err = u->Auth();
  ASSERT_TRUE(err);
  // The failure message names the full URL, and the failure is neither the login refusal nor
  // ReqErr.
  EXPECT_NE(err.Message().find(silent.BaseUrl() + "client/auth/"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(err == LoginFailedErr || err == ReqErr);
  // try_lock succeeding shows Auth gave up Locker even though the exchange timed out.
  ASSERT_TRUE(u->Locker.try_lock());
  u->Locker.unlock();

  // The plan request reports it as any failed exchange.
  EXPECT_TRUE(u->proxyIp("a.example", 0) == ReqErr);
  const auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text.rfind("MyPost error=Post \"", 0), 0u);

  // The next attempt, to an admin server that answers, works.
  SetBaseUrl(admin_url_);
  EXPECT_FALSE(u->Auth());
  EXPECT_EQ(u->AuthId, "auth-1");
}

TEST_F(AdminExchangeTest, RequestsThatCannotBeMadeOrSent) {
  HttpReply reply;
  // Requests that cannot be built at all: empty, no scheme, ftp, no host, port above 65535, user
  // info, a space in the path. Each gives ReqErr.
  const char* unusable[] = {"",
                            "127.0.0.1:1/x",
                            "ftp://127.0.0.1/",
                            "http://",
                            "http://127.0.0.1:99999/",
                            "http://user@127.0.0.1/",
                            "http://127.0.0.1/a b"};
  for (const char* url : unusable) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(MyPost(url, "text/plain", {}, "", &reply) == ReqErr);
  }
  // Nothing listens on a port just released: the exchange fails, quickly.
  uint16_t closed_port;
  {
    // The peer is destroyed at the end of this block, leaving its port closed.
    CannedServer gone("");
    closed_port = gone.Port();
  }
  const Error err =
      MyPost("http://127.0.0.1:" + std::to_string(closed_port) + "/x",
             "text/plain", {}, "", &reply);
  EXPECT_TRUE(err);
  // A refused connection is reported with an error other than ReqErr, so ReqErr is kept for
  // requests that could not be made.
  EXPECT_FALSE(err == ReqErr);
}

// The peer presents a certificate the client does not trust. The handshake fails, the message says
// so, and the peer receives no request bytes.
TEST_F(AdminExchangeTest, HttpsChecksTheServerCertificate) {
  CannedServer untrusted("", /*tls=*/true);
  HttpReply reply;
  const Error err = MyPost(
      "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/client/auth/",
      "application/json", {}, "{}", &reply, PostLimits{2s, 5s});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("tls handshake"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(untrusted.Received().empty());
}

}  // namespace
}  // namespace tarvex::algo
