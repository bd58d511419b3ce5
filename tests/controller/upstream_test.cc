#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/answer_waits.h"
#include "controller/internal.h"

namespace tarvex::controller {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A node on a loopback port. It answers every request on its health path
// with `status` on keep-alive connections, or, with status 0, accepts
// connections and never answers. With `hang_up` it answers the first
// request of each connection and closes it on the next, unanswered.
class StubNode {
 public:
  StubNode(asio::io_context& ctx, int status, bool hang_up = false)
      : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}),
        status_(status),
        hang_up_(hang_up) {
    asio::co_spawn(ctx, Serve(), asio::detached);
  }

  std::string Port() const {
    return std::to_string(acceptor_.local_endpoint().port());
  }
  std::string Address() const { return "127.0.0.1:" + Port(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // From now on requests are read and never answered, on open connections:
  // a frozen node.
  void Freeze() { frozen_ = true; }

  void Close() {
    acceptor_.close();
    for (auto& s : held_) s->close();
  }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      held_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      if (status_ != 0) {
        asio::co_spawn(acceptor_.get_executor(), Answer(held_.back()),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> Answer(std::shared_ptr<tcp::socket> socket) {
    asio::streambuf head;
    for (int served = 0;; ++served) {
      auto [rec, n] = co_await asio::async_read_until(
          *socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      head.consume(n);
      ++requests_;
      if (hang_up_ && served > 0) {
        socket->close();
        co_return;
      }
      if (frozen_) continue;
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " Whatever\r\nContent-Length: 4\r\n\r\nbody";
      auto [wec, written] = co_await asio::async_write(
          *socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  int status_;
  bool hang_up_;
  bool frozen_ = false;
  int connections_ = 0;
  int requests_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// A loopback port with nobody listening.
std::string RefusedAddress(asio::io_context& ctx) {
  tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  return addr;
}

algo::AuthIP Record(const std::string& address, std::string uid = "u") {
  algo::AuthIP ip;
  size_t colon = address.rfind(':');
  ip.Ip = address.substr(0, colon);
  ip.Port = address.substr(colon + 1);
  ip.Uid = uid;
  ip.AuthId = "a-" + uid;
  return ip;
}

std::vector<std::string> Ports(const algo::AuthIPS& ips) {
  std::vector<std::string> ports;
  for (const algo::AuthIP& ip : ips) ports.push_back(ip.Port);
  return ports;
}

// An allocation that hands out what the test scripts.
class FakeAccount : public Account {
 public:
  explicit FakeAccount(Allocation a) : allocation_(std::move(a)) {}
  Allocation GetProxyIp(const std::string& url, int64_t duration) override {
    ++calls;
    last_url = url;
    last_duration = duration;
    return allocation_;
  }
  Error UsableIp(const algo::AuthIPS&, const algo::AuthIPS&) override {
    return {};
  }
  void FinProxyDelay(int64_t, uint32_t) override {}
  Error Report() override { return {}; }

  int calls = 0;
  std::string last_url;
  int64_t last_duration = -1;

 private:
  Allocation allocation_;
};

struct ReportCall {
  algo::AuthIPS off_ip;
  algo::AuthIPS on_ip;
};

class UpstreamTest : public ::testing::Test {
 protected:
  ~UpstreamTest() override {
    for (auto& node : nodes_) node->Close();
    ctx_.restart();
    ctx_.run();  // lets every coroutine of the test end
  }

  StubNode& Node(int status, bool hang_up = false) {
    nodes_.push_back(std::make_unique<StubNode>(ctx_, status, hang_up));
    return *nodes_.back();
  }

  HealthEnv Health() {
    HealthEnv env;
    env.limits.connect = 2s;
    env.limits.answer = 200ms;
    env.report = [this](algo::AuthIPS off_ip, algo::AuthIPS on_ip) {
      reports_.push_back({std::move(off_ip), std::move(on_ip)});
    };
    return env;
  }

  // Runs the context until `done` holds.
  void RunUntil(const std::function<bool()>& done) {
    ctx_.restart();
    while (!done()) ctx_.run_one();
  }

  template <typename T>
  T Run(asio::awaitable<T> a) {
    std::optional<T> result;
    asio::co_spawn(ctx_, std::move(a), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    RunUntil([&] { return result.has_value(); });
    return std::move(*result);
  }

  ProxyIpResult Select(std::shared_ptr<FakeAccount> account,
                       tarvexRestrictor& restrictor) {
    UpstreamEnv env;
    env.account = std::move(account);
    env.restrictor = &restrictor;
    env.pool = &pool_;
    env.health = Health();
    return Run(GetProxyIp(std::move(env), "http://example.test/x", 0));
  }

  asio::io_context ctx_;
  algo::AccountPool pool_;
  std::vector<std::unique_ptr<StubNode>> nodes_;
  std::vector<ReportCall> reports_;
};

TEST_F(UpstreamTest, AnyAnswerIsUsableOnlyNoAnswerIsNot) {
  struct Case {
    const char* name;
    int status;  // -1: nobody listens; 0: listens and never answers
    bool usable;
  };
  const Case kCases[] = {
      {"ok", 200, true},           {"not found", 404, true},
      {"server error", 500, true}, {"refused", -1, false},
      {"never answers", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string address =
        c.status < 0 ? RefusedAddress(ctx_) : Node(c.status).Address();
    EXPECT_EQ(Run(CheckIP(address, Health().limits)), c.usable);
  }
}

TEST_F(UpstreamTest, ChecksInOrderAndReportsOnceAfterAll) {
  StubNode& first = Node(404);
  StubNode& third = Node(200);
  std::string refused = RefusedAddress(ctx_);
  algo::AuthIPS ips{Record(first.Address(), "1"), Record(refused, "2"),
                    Record(third.Address(), "3")};

  testing::internal::CaptureStderr();
  auto [off_ip, on_ip] = Run(checkIPs(ips, Health()));
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(Ports(on_ip), (std::vector{ips[0].Port, ips[2].Port}));
  EXPECT_EQ(Ports(off_ip), (std::vector{ips[1].Port}));
  EXPECT_EQ(on_ip[0].Uid, "1");  // whole records are passed on
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(Ports(reports_[0].on_ip), Ports(on_ip));
  EXPECT_EQ(Ports(reports_[0].off_ip), Ports(off_ip));
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(third.requests(), 1);

  size_t lines = 0;
  for (size_t at = log.find("get Health error: "); at != std::string::npos;
       at = log.find("get Health error: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_THAT(log, HasSubstr(HealthUrl(refused)));
}

TEST_F(UpstreamTest, EmptyListIsNotReported) {
  auto [off_ip, on_ip] = Run(checkIPs({}, Health()));
  EXPECT_TRUE(off_ip.empty());
  EXPECT_TRUE(on_ip.empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UpstreamTest, OverlappingChecksOfOneAddressShareOneExchange) {
  struct Case {
    const char* name;
    int status;  // -1: nobody listens
    bool usable;
  };
  const Case kCases[] = {{"answers", 200, true}, {"refused", -1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    StubNode* node = c.status < 0 ? nullptr : &Node(c.status);
    const std::string address = node ? node->Address() : RefusedAddress(ctx_);
    HealthEnv env = Health();
    env.shared = std::make_shared<SharedChecks>();

    // Both start before either check has an answer.
    std::vector<std::pair<algo::AuthIPS, algo::AuthIPS>> results;
    for (const char* uid : {"1", "2"}) {
      asio::co_spawn(ctx_, checkIPs({Record(address, uid)}, env),
                     [&](std::exception_ptr e, auto lists) {
                       if (e) std::rethrow_exception(e);
                       results.push_back(std::move(lists));
                     });
    }
    testing::internal::CaptureStderr();
    RunUntil([&] { return results.size() == 2; });
    const std::string log = testing::internal::GetCapturedStderr();

    if (node) {
      EXPECT_EQ(node->requests(), 1);
    }
    EXPECT_EQ(log.find("get Health error: "), log.rfind("get Health error: "))
        << "one exchange, one error line";
    // Every caller gets the verdict with its own record, and each report
    // sees it.
    ASSERT_EQ(reports_.size(), 2u);
    std::vector<std::string> uids;
    for (size_t i = 0; i < 2; ++i) {
      const algo::AuthIPS& got =
          c.usable ? results[i].second : results[i].first;
      const algo::AuthIPS& other =
          c.usable ? results[i].first : results[i].second;
      const algo::AuthIPS& reported =
          c.usable ? reports_[i].on_ip : reports_[i].off_ip;
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(other.empty());
      ASSERT_EQ(reported.size(), 1u);
      uids.push_back(got[0].Uid);
      EXPECT_EQ(reported[0].Uid, got[0].Uid);
    }
    EXPECT_THAT(uids, ::testing::UnorderedElementsAre("1", "2"));

    // A check that starts after the shared one ended asks the node again.
    Run(checkIPs({Record(address, "3")}, env));
    if (node) {
      EXPECT_EQ(node->requests(), 2);
    }
  }
}

TEST_F(UpstreamTest, AnsweredConnectionsAreKeptForTheNextCheck) {
  struct Case {
    const char* name;
    bool hang_up;     // the node closes a kept connection on the next check
    int connections;  // that the node sees for two checks
  };
  const Case kCases[] = {{"reused", false, 1},
                         {"closed meanwhile: asked afresh", true, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StubNode& node = Node(200, c.hang_up);
    utils::ConnPool idle;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Run(CheckIP(node.Address(), Health().limits, &idle)));
    EXPECT_EQ(idle.IdleCount(node.Address()), 1u);
    EXPECT_TRUE(Run(CheckIP(node.Address(), Health().limits, &idle)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.connections(), c.connections);
    EXPECT_THAT(log, Not(HasSubstr("get Health error")));
  }
}

// A frozen node keeps its connections open: a check that gets no answer on
// a kept one is its verdict, not a reason to ask again on a fresh one,
// which would double the time until the requests waiting on the node hear
// of it.
TEST_F(UpstreamTest, AFrozenNodeIsFoundUnusableWithinOneAnswerLimit) {
  StubNode& node = Node(200);
  utils::ConnPool idle;
  ASSERT_TRUE(Run(CheckIP(node.Address(), Health().limits, &idle)));
  node.Freeze();
  int ended = 0;
  AnswerWaits& waits = ProgramAnswerWaits();
  const AnswerWaits::Id id = waits.Enter(node.Address(), [&] { ++ended; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Run(CheckIP(node.Address(), Health().limits, &idle)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(node.connections(), 1);
  EXPECT_EQ(ended, 1);
  waits.Leave(node.Address(), id);
}

TEST(UpstreamTextTest, AddressAndHealthUrlAreJoinedAsTheyStand) {
  algo::AuthIP ip;
  ip.Ip = "203.0.113.7";
  ip.Port = "8080";
  EXPECT_EQ(AddressText(ip), "203.0.113.7:8080");
  EXPECT_EQ(HealthUrl(AddressText(ip)),
            "http://203.0.113.7:8080/tarvex_gate_health");
}

TEST_F(UpstreamTest, ChosenAddressReturnedAtOnceAndCheckedAfterCandidates) {
  StubNode& chosen = Node(200);
  StubNode& c1 = Node(200);
  StubNode& c3 = Node(404);
  std::string c2 = RefusedAddress(ctx_);
  Allocation a;
  a.rate = 1000;
  a.width = 20;
  a.ip = Record(chosen.Address(), "chosen");
  a.ip->Tag = 1;
  a.ip->Off = 1;
  a.prior = {Record(c1.Address()), Record(c2), Record(c3.Address())};
  auto account = std::make_shared<FakeAccount>(a);
  tarvexRestrictor restrictor;

  auto [address, info, err, address_refusal] = Select(account, restrictor);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(address, chosen.Address());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Ops.ProxyType, 1);
  EXPECT_EQ(info->Ops.Release, 1);
  EXPECT_EQ(info->Ops.FlowLimit, 20);
  EXPECT_EQ(info->Uid, "chosen");
  EXPECT_EQ(info->AuthId, "a-chosen");
  EXPECT_EQ(account->calls, 1);
  EXPECT_EQ(account->last_url, "http://example.test/x");
  EXPECT_EQ(restrictor.getLimitCount(), 1000);

  RunUntil([&] { return !reports_.empty(); });  // the background check
  EXPECT_EQ(Ports(reports_[0].on_ip),
            (std::vector{a.prior[0].Port, a.prior[2].Port, a.ip->Port}));
  EXPECT_EQ(Ports(reports_[0].off_ip), (std::vector{a.prior[1].Port}));
}

TEST_F(UpstreamTest, WithoutAChoiceTheFirstAnsweringCandidateServes) {
  struct Case {
    const char* name;
    std::vector<int> candidates;  // status per candidate; -1 refuses
    int served;                   // index of the answer; -1: none
  };
  const Case kCases[] = {
      {"second answers", {-1, 404, 200}, 1},
      {"none answers", {-1, -1}, -1},
      {"no candidates", {}, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    Allocation a;
    a.rate = 1000;
    a.width = 7;
    // Listeners first, so that no refused port is handed out again to one.
    std::vector<std::string> addresses(c.candidates.size());
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      if (c.candidates[i] >= 0) addresses[i] = Node(c.candidates[i]).Address();
    }
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      if (c.candidates[i] < 0) addresses[i] = RefusedAddress(ctx_);
      a.prior.push_back(Record(addresses[i], addresses[i]));
    }
    tarvexRestrictor restrictor;
    auto [address, info, err, address_refusal] =
        Select(std::make_shared<FakeAccount>(a), restrictor);
    if (c.served >= 0) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(address, AddressText(a.prior[c.served]));
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->Uid, AddressText(a.prior[c.served]));
      EXPECT_EQ(info->Ops.FlowLimit, 7);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), kNoUpstreamText);
      EXPECT_EQ(address, "");
      EXPECT_FALSE(info.has_value());
    }
    // The foreground check reports once, and nothing more is started.
    EXPECT_EQ(reports_.size(), c.candidates.empty() ? 0u : 1u);
  }
}

TEST_F(UpstreamTest, AllocationErrorIsPassedOnUnchanged) {
  Allocation a;
  a.err = algo::DynServInvalidErr;
  a.rate = 5;
  tarvexRestrictor restrictor;
  auto [address, info, err, address_refusal] =
      Select(std::make_shared<FakeAccount>(a), restrictor);
  EXPECT_EQ(err, algo::DynServInvalidErr);
  EXPECT_EQ(address, "");
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(restrictor.getLimitCount(), 0);
}

TEST(UpstreamRefusalTest, AllocationErrorsAreSortedByIdentity) {
  struct Case {
    Error err;
    stats::Reason reason;
  };
  const Case kCases[] = {
      {algo::ReqLimitErr, stats::Reason::kRateLimited},
      {algo::DynServInvalidErr, stats::Reason::kPlanExpired},
      {algo::SatServInvalidErr, stats::Reason::kPlanExpired},
      {algo::FreeServInvalidErr, stats::Reason::kPlanExpired},
      {algo::NoIPErr, stats::Reason::kNoUpstream},
      {algo::ReqErr, stats::Reason::kAdminFailed},
      {algo::NetDataConvertErr, stats::Reason::kAdminFailed},
      // The admin server's own message, and one that merely reads like a
      // known error.
      {Error::New("账号已欠费"), stats::Reason::kAdminFailed},
      {Error::New(algo::NoIPErr.Message()), stats::Reason::kAdminFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(AllocationRefusal(c.err), c.reason);
  }
}

// A refusal says whose it is and when to come back: the allocation knows
// when its next plan request is allowed, the restrictor when it has a
// token again.
TEST_F(UpstreamTest, RefusalsSayWhenToComeBack) {
  struct Case {
    const char* name;
    const Error* err;  // the allocation's
    stats::Reason reason;
  };
  const Case kCases[] = {
      {"expired plan", &algo::DynServInvalidErr, stats::Reason::kPlanExpired},
      {"no address", &algo::NoIPErr, stats::Reason::kNoUpstream},
      {"admin exchange failed", &algo::ReqErr, stats::Reason::kAdminFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Allocation a;
    a.err = *c.err;
    a.retry_after = 170s;
    tarvexRestrictor restrictor;
    auto [address, info, err, refusal] =
        Select(std::make_shared<FakeAccount>(a), restrictor);
    EXPECT_EQ(err, *c.err);
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(refusal.retry_after, 170s);
  }

  // Rate 1, and the next turn already promised a second from now: a token
  // is back two seconds from now.
  Allocation a;
  a.rate = 1;
  a.ip = Record(RefusedAddress(ctx_));
  tarvexRestrictor restrictor;
  restrictor.changeRestrictor(1);
  ASSERT_TRUE(restrictor.TarvexLimit.Reserve(TokenBucket::Clock::now() + 2s));
  auto [address, info, err, refusal] =
      Select(std::make_shared<FakeAccount>(a), restrictor);
  EXPECT_EQ(err, algo::ReqLimitErr);
  EXPECT_EQ(refusal.reason, stats::Reason::kRateLimited);
  EXPECT_EQ(refusal.retry_after, 2s);
}

// The retry of a request whose node failed is a hand-out of its own but
// takes no second turn: it passes where a new request is refused, and the
// turns of later requests stay where they were.
TEST_F(UpstreamTest, RetryTakesNoTurnOfTheRate) {
  StubNode& other = Node(200);
  Allocation a;
  a.rate = 1;
  a.ip = Record(other.Address());
  auto account = std::make_shared<FakeAccount>(a);
  tarvexRestrictor restrictor;
  restrictor.changeRestrictor(1);
  ASSERT_TRUE(restrictor.TarvexLimit.Reserve(TokenBucket::Clock::now() + 2s));
  const double tokens = restrictor.TarvexLimit.Tokens();

  UpstreamEnv env;
  env.account = account;
  env.restrictor = &restrictor;
  env.pool = &pool_;
  env.health = Health();
  auto [address, info, err, refusal] = Run(
      GetProxyIp(std::move(env), "http://example.test/x", 0, "203.0.113.7:80"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(address, other.Address());
  EXPECT_EQ(account->calls, 1);
  EXPECT_NEAR(restrictor.TarvexLimit.Tokens(), tokens, 0.2);
  EXPECT_EQ(std::get<2>(Select(account, restrictor)), algo::ReqLimitErr);
  EXPECT_EQ(account->calls, 2);
}

// A request whose turn would come after its deadline is refused at once;
// the allocation has counted it, but its candidates go unchecked.
TEST_F(UpstreamTest, RequestOverThePlanRateIsRefused) {
  StubNode& chosen = Node(200);
  StubNode& candidate = Node(200);
  Allocation a;
  a.rate = 1;
  a.ip = Record(chosen.Address());
  a.prior = {Record(candidate.Address())};
  auto account = std::make_shared<FakeAccount>(a);
  tarvexRestrictor restrictor;
  restrictor.changeRestrictor(1);
  // Someone else holds the next turn, a second from now.
  ASSERT_TRUE(restrictor.TarvexLimit.Reserve(TokenBucket::Clock::now() + 2s));

  auto [address, info, err, address_refusal] = Select(account, restrictor);
  EXPECT_EQ(err, algo::ReqLimitErr);
  EXPECT_EQ(address, "");
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(account->calls, 1);
  ctx_.restart();
  ctx_.poll();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(candidate.requests(), 0);
  EXPECT_EQ(chosen.requests(), 0);
}

// An account whose blocking allocation holds until the test lets it go,
// and whose at-once allocation, when given, always succeeds.
class BlockingAccount : public FakeAccount {
 public:
  BlockingAccount(Allocation a, bool at_once)
      : FakeAccount(std::move(a)), at_once_(at_once) {}
  std::optional<Allocation> TryGetProxyIp(const std::string& url,
                                          int64_t duration) override {
    if (!at_once_) return std::nullopt;
    return FakeAccount::GetProxyIp(url, duration);
  }
  Allocation GetProxyIp(const std::string& url, int64_t duration) override {
    started = true;
    released_.wait_for(10s);
    finished = true;
    return FakeAccount::GetProxyIp(url, duration);
  }
  void Release() { release_.set_value(); }

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

 private:
  bool at_once_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The proxy drops a request whose client has gone by cancelling it, and
// then waits for it: neither an allocation blocked on the account pool, nor
// the wait for a turn, nor a check of candidates may hold the request
// beyond that. A check goes on to its own verdict: other requests may share
// it, and a gone client says nothing about a node.
TEST_F(UpstreamTest, CancelledRequestEndsAtOnce) {
  enum class Stage { kPool, kTurn, kCheck };
  struct Case {
    const char* name;
    Stage stage;
    int64_t rate;
  };
  const Case kCases[] = {
      {"allocation blocked on the pool", Stage::kPool, 1000},
      // The first turn at 2 per second is half a second away.
      {"waiting for its turn", Stage::kTurn, 2},
      // No address chosen; the candidate takes the whole answer limit.
      {"checking candidates", Stage::kCheck, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    StubNode& node = Node(c.stage == Stage::kCheck ? 0 : 200);
    Allocation a;
    a.rate = c.rate;
    if (c.stage == Stage::kCheck) {
      a.prior = {Record(node.Address())};
    } else {
      a.ip = Record(node.Address());
    }
    auto account =
        std::make_shared<BlockingAccount>(a, c.stage != Stage::kPool);
    tarvexRestrictor restrictor;
    UpstreamEnv env;
    env.account = account;
    env.restrictor = &restrictor;
    env.pool = &pool_;
    env.health = Health();

    asio::cancellation_signal cancel;
    std::optional<ProxyIpResult> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        ctx_, GetProxyIp(std::move(env), "http://example.test/x", 0),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, ProxyIpResult r) {
              failure = e;
              if (!e) result = std::move(r);
              done = true;
            }));
    testing::internal::CaptureStderr();
    ctx_.restart();
    switch (c.stage) {
      case Stage::kPool:
        while (!account->started) ctx_.run_one_for(10ms);
        break;
      case Stage::kTurn:
        ctx_.poll();  // up to the wait for its turn
        break;
      case Stage::kCheck:
        while (node.connections() == 0) ctx_.run_one_for(10ms);
        break;
    }
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ctx_.run_one_for(10ms);
    }
    EXPECT_TRUE(done) << "the request waited for what it gave up";
    EXPECT_FALSE(account->finished);
    EXPECT_TRUE(reports_.empty()) << "the check was cut short";

    // What the request gave up ends later on its own; its result goes
    // nowhere but the check's report.
    account->Release();
    while (!done) ctx_.run_one_for(10ms);
    if (c.stage == Stage::kPool) {
      while (!account->finished) std::this_thread::sleep_for(1ms);
    }
    if (c.stage == Stage::kCheck) {
      RunUntil([&] { return !reports_.empty(); });
      EXPECT_EQ(Ports(reports_[0].off_ip), Ports(a.prior));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failure);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<2>(*result), CancelledErr);
    EXPECT_EQ(std::get<0>(*result), "");
    EXPECT_FALSE(std::get<1>(*result).has_value());
    // A cancelled request is no refusal.
    EXPECT_THAT(log, Not(HasSubstr("请求频率超出套餐范围")));
    EXPECT_THAT(log, Not(HasSubstr(kNoUpstreamText)));
  }
}

// Passes every call on, but declines every at-once allocation, as when the
// account lock was busy at that moment.
class DecliningAccount : public Account {
 public:
  explicit DecliningAccount(std::shared_ptr<Account> inner)
      : inner_(std::move(inner)) {}
  Allocation GetProxyIp(const std::string& url, int64_t duration) override {
    return inner_->GetProxyIp(url, duration);
  }
  Error UsableIp(const algo::AuthIPS& off_ip,
                 const algo::AuthIPS& on_ip) override {
    return inner_->UsableIp(off_ip, on_ip);
  }
  bool TryUsableIp(const algo::AuthIPS& off_ip,
                   const algo::AuthIPS& on_ip) override {
    return inner_->TryUsableIp(off_ip, on_ip);
  }
  void FinProxyDelay(int64_t delay, uint32_t reqs) override {
    inner_->FinProxyDelay(delay, reqs);
  }
  Error Report() override { return inner_->Report(); }

 private:
  std::shared_ptr<Account> inner_;
};

// After a refused plan request the account has usage to report, and the
// report goes out after the next health check. An admin server that takes
// the report and never answers must not hold the requests that follow:
// their addresses are at hand, with no plan to fetch.
TEST_F(UpstreamTest, HangingReportHoldsNoRequest) {
  struct Case {
    const char* name;
    bool at_once;  // else the at-once allocation declines: the lock was busy
  };
  const Case kCases[] = {{"allocated at once", true},
                         {"allocated on the pool", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StubNode& node = Node(200);
    algo::SetBaseUrl("http://admin.test/");
    auto user = algo::NewUser("13800138000", "abc123", "Cli", {});
    user->AuthId = "a";
    user->DyIp.Pxy.PayRate = 1000;
    user->DyIp.Pxy.ProxyList = {Record(node.Address())};
    // The node has served this site its share: the first request asks for
    // a plan, which the admin server refuses.
    user->DyIp.Pallot.Tip["example.test"][user->DyIp.Pxy.ProxyList[0].Ip].Reqs =
        32;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> reports{0};
    std::atomic<bool> report_over{false};
    user->poster = [&](const std::string& url, std::string_view,
                       const std::vector<std::string>&, const std::string&,
                       algo::HttpReply* reply) {
      reply->BodyComplete = true;
      reply->Body = R"({"msg":"no plan for you","errCode":5})";
      if (url.ends_with("client/usableip/")) {
        if (++reports == 1) {
          released.wait_for(10s);
          report_over = true;
        }
        return Error::New("read: timed out");
      }
      return Error();
    };

    std::shared_ptr<Account> account = AccountOf(*user);
    if (!c.at_once) account = std::make_shared<DecliningAccount>(account);

    tarvexRestrictor restrictor;
    {
      algo::AccountPool report_pool;
      HealthEnv health = Health();
      int checks = 0;
      health.report = [&checks, report = ReportTo(account, report_pool)](
                          algo::AuthIPS off_ip, algo::AuthIPS on_ip) {
        ++checks;
        report(std::move(off_ip), std::move(on_ip));
      };
      auto request = [&] {
        UpstreamEnv env;
        env.account = account;
        env.restrictor = &restrictor;
        env.pool = &pool_;
        env.health = health;
        return Run(GetProxyIp(std::move(env), "http://example.test/x", 0));
      };

      auto [first, first_info, first_err, first_refusal] = request();
      ASSERT_FALSE(first_err) << first_err.Message();
      EXPECT_EQ(first, node.Address());
      ctx_.restart();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (reports == 0 && std::chrono::steady_clock::now() < deadline) {
        ctx_.run_one_for(10ms);
      }
      ASSERT_EQ(reports, 1) << "no report went out";

      for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto [address, info, err, address_refusal] = request();
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(address, node.Address());
        EXPECT_FALSE(report_over) << "the request waited for the report";
      }
      RunUntil([&] { return checks == 6; });  // every check has reported
      release.set_value();
    }  // the reports end
  }
}

}  // namespace
}  // namespace tarvex::controller
