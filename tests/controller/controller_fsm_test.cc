#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "controller/internal.h"

namespace tarvex::controller {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A state machine whose callbacks follow a script and whose waits, stop
// notice and exit are recorded instead of done.
class FsmTest : public ::testing::Test {
 protected:
  FsmTest() : controller_(cfg_, user_) {
    TarvexFsm.clear();
    StopError = Error{};
    FsmEnv& env = controller_.env;
    env.init = [this] { return Step("init", init_); };
    env.register_account = [this] { return Step("register", register_); };
    env.pre_run = [this] { return Step("prerun", pre_run_); };
    TarvexFsm[kRunning] = [this] { return Step("running", running_); };
    env.sleep = [this](std::chrono::milliseconds d) {
      trace_.push_back("sleep");
      sleeps_.push_back(d);
    };
    env.flush = [this] { trace_.push_back("flush"); };
    env.stop_notice = [this](const Error& err) {
      trace_.push_back("notice");
      notices_.push_back(err);
    };
    env.exit = [this](int status) {
      trace_.push_back("exit");
      exits_.push_back(status);
    };
  }
  ~FsmTest() override { TarvexFsm.clear(); }

  // Takes the next scripted result; an exhausted script succeeds.
  Error Step(const char* name, std::vector<Error>& script) {
    trace_.push_back(name);
    if (script.empty()) return Error{};
    Error err = script.front();
    script.erase(script.begin());
    return err;
  }

  // A successful Running leaves the machine waiting for good; end it there.
  void ShutdownAfterRunning() {
    TarvexFsm[kRunning] = [this] {
      trace_.push_back("running");
      controller_.Shutdown();
      return Error{};
    };
  }

  config::ClientConfig cfg_;
  algo::User user_;
  Controller controller_;
  std::vector<Error> init_, register_, pre_run_, running_;
  std::vector<std::string> trace_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<Error> notices_;
  std::vector<int> exits_;
};

const Error kDown = Error::New("dial tcp 127.0.0.1:8866: connection refused");

TEST_F(FsmTest, LoginRetriedUntilTheAdminServerAnswersThenRunsAtOnce) {
  register_ = {kDown, kDown, kDown};
  ShutdownAfterRunning();
  controller_.StartController();
  EXPECT_THAT(trace_,
              ElementsAre("init", "register", "sleep", "init", "register",
                          "sleep", "init", "register", "sleep", "init",
                          "register", "prerun", "running"));
  EXPECT_THAT(sleeps_, Each(5000ms));
  EXPECT_EQ(controller_.GetState(), kRunning);
  EXPECT_TRUE(exits_.empty());
}

// The login has no retry limit: more failures than any counted state may
// have still end in Running.
TEST_F(FsmTest, LoginHasNoRetryLimit) {
  register_.assign(12, kDown);
  ShutdownAfterRunning();
  controller_.StartController();
  EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "register"), 13);
  EXPECT_EQ(trace_.back(), "running");
}

// A state counted against the retry limit runs six times in all, each time
// reached through every state before it; then the machine returns.
TEST_F(FsmTest, CountedStateGivesUpAfterItsSixthFailure) {
  struct Case {
    const char* name;
    std::vector<Error>* script;
    std::vector<std::string> round;  // the trace of one failing round
  };
  const Case kCases[] = {
      {"init", &init_, {"init"}},
      {"prerun", &pre_run_, {"init", "register", "prerun"}},
      {"running", &running_, {"init", "register", "prerun", "running"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::ClientConfig cfg;
    algo::User user;
    trace_.clear();
    sleeps_.clear();
    c.script->assign(100, kDown);

    Controller fresh(cfg, user);
    fresh.env = controller_.env;
    fresh.StartController();  // returns: the limit is exceeded

    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
      expected.insert(expected.end(), c.round.begin(), c.round.end());
      if (i < 5) expected.push_back("sleep");
    }
    EXPECT_THAT(trace_, ElementsAreArray(expected));
    EXPECT_EQ(sleeps_.size(), 5u);
    c.script->clear();
  }
}

TEST_F(FsmTest, MissingRunningCallbackIsAFailedRunning) {
  TarvexFsm.clear();
  controller_.StartController();
  EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "prerun"), 6);
  EXPECT_EQ(sleeps_.size(), 5u);
}

TEST_F(FsmTest, FatalAccountErrorStopsWithTheNotice) {
  const Error kFatal[] = {algo::LoginErr, algo::LoginAccountErr,
                          algo::LoginFailedErr, algo::PhoneFormatErr};
  for (const Error& fatal : kFatal) {
    SCOPED_TRACE(fatal.Message());
    config::ClientConfig cfg;
    algo::User user;
    trace_.clear();
    notices_.clear();
    exits_.clear();
    register_ = {fatal};
    Controller fresh(cfg, user);
    fresh.env = controller_.env;
    fresh.StartController();
    EXPECT_THAT(trace_,
                ElementsAre("init", "register", "flush", "notice", "exit"));
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0], fatal);
    EXPECT_EQ(StopError, fatal);
    EXPECT_THAT(exits_, ElementsAre(0));
  }
}

// Fatal errors are known by identity: an error that only shares the text of
// `LoginErr` (say, a message the admin server made up) is retried.
TEST_F(FsmTest, SameTextAsAFatalErrorIsNotFatal) {
  register_ = {Error::New(algo::LoginErr.Message())};
  ShutdownAfterRunning();
  controller_.StartController();
  EXPECT_THAT(trace_, ElementsAre("init", "register", "sleep", "init",
                                  "register", "prerun", "running"));
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(StopError);
}

TEST(IsFatalAccountErrorTest, OnlyTheFourLoginErrors) {
  EXPECT_TRUE(IsFatalAccountError(algo::LoginErr));
  EXPECT_TRUE(IsFatalAccountError(algo::PhoneFormatErr));
  EXPECT_FALSE(IsFatalAccountError(algo::ClientTypeErr));
  EXPECT_FALSE(IsFatalAccountError(algo::ReqErr));
  EXPECT_FALSE(IsFatalAccountError(Error{}));
}

// The built-in callbacks against the real account record.
class CallbackTest : public ::testing::Test {
 protected:
  ~CallbackTest() override { algo::SetBaseUrl(saved_base_); }

  // Ends the controller that `NewController` made, with its account; the
  // program's own lives until the process ends.
  static void EndController() {
    SetAccount(nullptr);
    delete std::exchange(tarvexController, nullptr);
  }

  std::string saved_base_ = algo::BaseUrl();
};

TEST_F(CallbackTest, InitNeedsAnAdminUrlAndHandsItToTheAdminClient) {
  config::ClientConfig cfg;
  algo::User user;
  Controller c(cfg, user);
  Error err = c.InitCallback();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the Admin is unavailable");
  EXPECT_EQ(c.adminServer, "");

  cfg.Admin = "http://127.0.0.1:9/";
  EXPECT_FALSE(c.InitCallback());
  EXPECT_EQ(c.adminServer, "http://127.0.0.1:9/");
  EXPECT_EQ(algo::BaseUrl(), "http://127.0.0.1:9/");
}

// The real login behind Register: the account's own check and the admin
// server's refusal both end in the fatal stop with the catalogue value.
TEST_F(CallbackTest, FatalLoginErrorsStopThroughTheRealLogin) {
  struct Case {
    const char* name;
    const char* user;  // empty: no configuration file
    const char* reply;
    Error want;
    int posts;
  };
  const Case kCases[] = {
      {"no configuration", "", "", algo::PhoneFormatErr, 0},
      {"wrong password", "13800138000", R"({"msg":"bad","errCode":1})",
       algo::LoginErr, 1},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    config::ClientConfig cfg;
    cfg.Admin = "http://127.0.0.1:9/";
    cfg.User = tc.user;
    cfg.Pwd = "abc123";
    cfg.Mode = "Cli";
    Controller& c = NewController(cfg);
    EXPECT_EQ(tarvexController, &c);
    int posts = 0;
    c.UserINfo.poster = [&](const std::string&, std::string_view,
                            const std::vector<std::string>&, const std::string&,
                            algo::HttpReply* reply) {
      ++posts;
      reply->Status = 200;
      reply->Body = tc.reply;
      reply->BodyComplete = true;
      return Error{};
    };
    std::vector<Error> notices;
    std::vector<int> exits;
    c.env.stop_notice = [&](const Error& err) { notices.push_back(err); };
    c.env.flush = [] {};
    c.env.exit = [&](int status) { exits.push_back(status); };
    c.env.sleep = [](std::chrono::milliseconds) {
      FAIL() << "no retry wanted";
    };
    c.StartController();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], tc.want);
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_EQ(posts, tc.posts);
    EndController();
  }
}

// Time that moves only when told to or slept on.
class StepClock : public algo::Clock {
 public:
  double Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Sleep(std::chrono::duration<double> d) override {
    std::lock_guard l(mu_);
    now_ += d.count();
  }

 private:
  std::mutex mu_;
  double now_ = 1'700'000'000;
};

// A login made again while running follows the start-up login's rules: a
// wrong password or an unknown account ends in the fatal stop with its
// notice; a login that merely fails leaves the program running.
TEST_F(CallbackTest, LoginMadeAgainWhileRunningStopsOnlyOnAFatalError) {
  struct Case {
    const char* name;
    const char* login_again;  // the answer; empty: the exchange fails
    Error want;
    bool stops;
  };
  const Case kCases[] = {
      {"wrong password", R"({"msg":"帐号或密码不正确","errCode":1})",
       algo::LoginErr, true},
      {"unknown account", R"({"msg":"账号未注册或已被注销","errCode":2})",
       algo::LoginAccountErr, true},
      {"admin server down", "", Error(), false},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    config::ClientConfig cfg;
    cfg.Admin = "http://127.0.0.1:9/";
    cfg.User = "13800138000";
    cfg.Pwd = "abc123";
    cfg.Mode = "Nod";
    Controller& c = NewController(cfg);
    c.UserINfo.clock = std::make_shared<StepClock>();
    int logins = 0;
    c.UserINfo.poster = [&](const std::string& url, std::string_view,
                            const std::vector<std::string>&, const std::string&,
                            algo::HttpReply* reply) {
      reply->BodyComplete = true;
      if (!url.ends_with("client/auth/")) {
        reply->Body = R"({"msg":"not logged in","errCode":4})";
      } else if (++logins == 1) {
        reply->Body = R"({"msg":"ok","errCode":0,"authId":"A"})";
      } else if (*tc.login_again == '\0') {
        return Error::New("connection refused");
      } else {
        reply->Body = tc.login_again;
      }
      return Error{};
    };
    std::vector<Error> told, notices;
    std::vector<int> exits;
    c.env.login_again = [&](const Error& err) { told.push_back(err); };
    c.env.pre_run = [] { return Error{}; };  // not the program's monitor
    c.env.stop_notice = [&](const Error& err) { notices.push_back(err); };
    c.env.flush = [] {};
    c.env.exit = [&](int status) { exits.push_back(status); };
    std::promise<void> running;
    TarvexFsm[kRunning] = [&running] {
      running.set_value();
      return Error{};
    };
    std::thread machine([&c] { c.StartController(); });
    running.get_future().wait();

    EXPECT_TRUE(c.UserINfo.Report());  // refused: the session is unknown
    EXPECT_TRUE(c.UserINfo.Report());  // logs in again first
    if (!tc.stops) c.Shutdown();
    machine.join();

    EXPECT_EQ(logins, 2);
    ASSERT_EQ(told.size(), 1u);
    if (tc.stops) {
      EXPECT_TRUE(told[0] == tc.want) << told[0].Message();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], tc.want);
      EXPECT_THAT(exits, ElementsAre(0));
    } else {
      EXPECT_EQ(told[0].Message(), "connection refused");
      EXPECT_TRUE(notices.empty());
      EXPECT_TRUE(exits.empty());
    }
    TarvexFsm.clear();
    EndController();
  }
}

TEST_F(CallbackTest, NewControllerBuildsTheAccountFromTheConfiguration) {
  config::ClientConfig cfg;
  cfg.User = "13800138000";
  cfg.Pwd = "abc123";
  cfg.Mode = "Nod";
  cfg.ProxyPort = 3000;
  cfg.ServerIps = {{"eth0", "203.0.113.5:8080", "10.0.0.5:8080"},
                   {"eth1", "203.0.113.6:3000", "10.0.0.6:3000"}};
  Controller& c = NewController(cfg);
  EXPECT_EQ(c.UserINfo.User, "13800138000");
  EXPECT_EQ(c.UserINfo.Passwd, "abc123");
  EXPECT_THAT(c.UserINfo.Address,
              ElementsAre("203.0.113.5:8080", "203.0.113.6:3000"));
  EXPECT_EQ(c.GetState(), kNotStarted);
  EXPECT_EQ(GetWorkMod(), "Nod");
  EXPECT_EQ(GetSerPort(), 3000u);
  EXPECT_EQ(GetServerIp().size(), 2u);

  // The upstream selection, the reports and the monitor reach this record.
  std::shared_ptr<Account> account = CurrentAccount();
  ASSERT_NE(account, nullptr);
  account->FinProxyDelay(250, 1);
  EXPECT_EQ(c.UserINfo.Stat.Reqs, 1u);
  EXPECT_EQ(c.UserINfo.Stat.Delay, 250);
  account.reset();
  EndController();
}

}  // namespace
}  // namespace tarvex::controller
