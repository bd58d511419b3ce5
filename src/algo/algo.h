// The account and its conversation with the admin server.
//
// Everything the program knows about the signed-in account hangs off one
// record, `User`: the credentials and external addresses from the
// configuration, the identifiers and cookies learned at login, the plans of
// the dynamic and the static service with the upstream addresses they hand
// out, the usage gathered for the admin server and the pacing table of the
// admin endpoints. The module also holds the fixed error values that callers
// recognise by identity, the table of client modes, and the admin-server
// client (`MyPost` and the operations of `User` built on it). The account
// operations block: the login and the plan request hold `User.Locker`
// across their admin exchange and pacing sleep, the reports wait for the
// exchanges before them (see account_pool.h for running them off a
// coroutine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/records.h"
#include "algo/session.h"
#include "utils/error.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace tarvex::algo {

// The error catalogue. Each value is made once, in this order, before main;
// the operations return these very values and callers compare them with ==.
inline const Error ReqErr = Error::New("发送网络请求错误");
inline const Error NoIPErr = Error::New("暂无可分配的IP,请等待");
inline const Error IPAddrErr = Error::New("IP地址错误");
inline const Error IPortErr = Error::New("IP端口错误");
inline const Error PhoneFormatErr = Error::New("手机号码格式错误");
inline const Error PwdFormatErr = Error::New("密码格式错误");
inline const Error PwdLowLenErr = Error::New("密码长度不能小于6个字符");
inline const Error PwdUpLenErr = Error::New("密码长度不能大于15个字符");
inline const Error PwdCharErr = Error::New("密码必须包含字母和数字");
inline const Error ClientTypeErr = Error::New("客户端类型错误");
inline const Error ParamAnalyzeErr = Error::New("参数解析错误");
inline const Error UnknowErr = Error::New("后台处理错误");
inline const Error ReadNetDataErr = Error::New("读取网络数据错误");
inline const Error NetDataConvertErr = Error::New("网络数据转换错误");
inline const Error LocalDataConvertErr = Error::New("本地数据转换错误");
inline const Error LoginErr = Error::New("帐号或密码不正确");
inline const Error LoginAccountErr = Error::New("账号未注册或已被注销");
inline const Error LoginFailedErr = Error::New("登录失败,请检查!");
inline const Error ReqLimitErr =
    Error::New("每秒发送的请求数超过支持的请求数上限");
inline const Error DynServInvalidErr = Error::New("动态代理服务已过期");
inline const Error SatServInvalidErr = Error::New("静态代理服务已过期");
inline const Error FreeServInvalidErr = Error::New("免费服务已失效");
inline const Error ReponsDataLimitErr =
    Error::New("请求响应数据包超过支持上限,请升级服务");

// The client modes; names are case-sensitive, the numbers are not used here.
inline const std::map<std::string, int, std::less<>> CliMode = {
    {"Cli", 1}, {"Nod", 2}, {"Nat", 3}, {"Own", 4}};

// The admin endpoints.
inline constexpr std::string_view kAuthPath = "client/auth/";
inline constexpr std::string_view kProxyIpPath = "client/proxyip/";
inline constexpr std::string_view kUsableIpPath = "client/usableip/";
inline constexpr std::string_view kReportPath = "client/report/";
inline constexpr std::string_view kJsonContentType =
    "application/json;charset=utf-8";

// The time source of an account: wall-clock Unix seconds and sleeping.
// Tests substitute a fake whose Sleep moves its own time on.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
  virtual void Sleep(std::chrono::duration<double> d) = 0;
};

// The system clock, shared.
std::shared_ptr<Clock> SystemClock();

// What an admin exchange brought back. Only the body is looked at; the
// status is kept for logs and tests.
struct HttpReply {
  unsigned Status = 0;
  std::vector<std::string> SetCookies;  // "name=value" of each Set-Cookie
  std::string Body;
  bool BodyComplete = false;  // false when the body could not be read whole
};

// Time limits of one admin exchange. Without them a hung admin server would
// hold the account lock, and with it every request of the program, forever.
struct PostLimits {
  std::chrono::milliseconds Connect{10000};
  std::chrono::milliseconds Overall{30000};
};

// POSTs `body` to the absolute `url` ("http://" or "https://", the latter
// verified against the system's trusted roots) with the given content type
// and cookies, one exchange on a connection of its own. Returns `ReqErr`
// when the request cannot be built, a new error describing a failed
// exchange, or none; redirects are not followed.
Error MyPost(const std::string& url, std::string_view content_type,
             const std::vector<std::string>& cookies, const std::string& body,
             HttpReply* reply, const PostLimits& limits = {});

// The exchange an account uses; `MyPost` unless a test puts another there.
using Poster =
    std::function<Error(const std::string& url, std::string_view content_type,
                        const std::vector<std::string>& cookies,
                        const std::string& body, HttpReply* reply)>;

// Sets the admin base URL that endpoint paths are appended to (it should end
// in "/": no separator is added).
void SetBaseUrl(std::string u);
std::string BaseUrl();

bool isPhoneNumber(std::string_view phone);
Error isValidPasswd(std::string_view passwd);

// What an admin request needs once it has been decided under `Locker`; it
// is sent without the lock.
struct AdminPost {
  std::string path;  // the endpoint
  std::string url;   // the base URL and the endpoint
  std::vector<std::string> cookies;
  std::string body;
  double wait = 0;  // seconds of pacing to sleep out before sending
};

// Delay samples folded into a running average and counted, as
// `Statistics` keeps them.
struct Samples {
  int64_t Delay = 0;  // ms; 0 means no sample yet
  uint32_t Reqs = 0;
};

// The account record. `Locker` guards all of it but the sample counters and
// is not re-entrant: the public operations that take it are named with a
// capital letter and the lower-case ones run under the caller's hold.
struct User {
  std::string User;  // a mobile number
  std::string Passwd;
  std::string Mode;
  std::vector<std::string> Address;  // external "ip:port" of each server
  std::string AuthId;
  std::string Uid;
  std::vector<std::string> Cookie;  // "name=value" from the login reply
  Statistics Stat;
  algo::StIp StIp;
  algo::DyIp DyIp;
  PriorPool Prior;
  std::map<std::string, int64_t, std::less<>> Wait;  // path to Unix second
  // Service ("dynamicHttp", "staticHttp") to the Unix second of its last
  // plan request attempt: the back-off of a service without a rate counts
  // from here, not from the pacing stamp the two services share.
  std::map<std::string, int64_t, std::less<>> Tried;
  std::mutex Locker;
  // Admin exchanges go one at a time, in the order in which they take this
  // lock, which comes before `Locker`. The reports send without holding
  // `Locker`, so that allocations that need no plan go on meanwhile; a plan
  // request takes this lock too, so that it follows any report under way
  // and sends the usage as that report left it.
  std::mutex AdminLocker;
  // Guards `Stat.Reqs`, `Stat.Delay` and `sinceSent` (and comes after
  // `Locker`): delay samples are folded at once, never waiting for
  // `Locker`, which a plan request holds across its admin exchange.
  std::mutex SampleLocker;
  // The samples folded since a plan request took the counters for its
  // body, counted from none: what the counters become when its reply is
  // accepted. None while no plan request is under way.
  std::optional<Samples> sinceSent;

  SessionRenewal session;
  // Told the outcome of each login made again (an empty error: success);
  // the controller stops on a fatal one as at start-up.
  std::function<void(const Error&)> onLoginAgain;

  std::shared_ptr<Clock> clock = SystemClock();
  Poster poster;  // empty: MyPost with the default limits

  // Validation before login; returns the first failed check.
  Error isVaild() const;
  Error checkAddr() const;

  // Logs the account in. Takes the lock.
  Error Auth();

  // The operations below that start with a capital letter take the lock
  // themselves and may block for seconds (admin exchanges, pacing); run them
  // off the data path's threads (account_pool.h).

  // Hands out the upstream address for one request to the target of `url`
  // (an absolute URL or a CONNECT authority; only its host and port are
  // used): dynamically when `duration` is 0, else held for `duration`
  // seconds (limited to 120..600). Rate and width are read after the
  // allocation, so they reflect a plan it has just fetched; a plan without
  // a rate gives `DynServInvalidErr` or `SatServInvalidErr`.
  Allotment GetProxyIp(std::string_view url, int64_t duration);
  // The same for a request whose upstream `avoid` ("ip:port") has just
  // failed it: the dynamic walk goes on past that address (a step or two:
  // a host's first hand-out leaves the position where it is), while a
  // static holding keeps it. An address equal to `avoid`, or none, means
  // there is no other. It never requests a plan, so never waits for the
  // pacing of one.
  Allotment GetProxyIp(std::string_view url, int64_t duration,
                       std::string_view avoid);
  // `GetProxyIp` when it cannot block: none, with nothing done, when the
  // account is busy (its lock held elsewhere) or the allocation would have
  // to request a plan. The caller then runs `GetProxyIp` where blocking is
  // fine. The decision and the allocation read the clock once, so that a
  // holding cannot end between them.
  std::optional<Allotment> TryGetProxyIp(std::string_view url,
                                         int64_t duration);
  // Takes the verdicts of one health check: forgets the unusable addresses,
  // records both lists and reports them to the admin server when due. The
  // report waits for the admin exchanges before it but holds `Locker` only
  // to change the account, not across its pacing or its exchange.
  Error UsableIp(const AuthIPS& offIp, const AuthIPS& onIp);
  // Whether `UsableIp(offIp, onIp)` has been taken care of at once: true
  // when it would change nothing and send nothing (every address usable, no
  // cached priority address among them, nothing recorded to report). False,
  // with nothing done, when the account is busy or there is work to do.
  bool TryUsableIp(const AuthIPS& offIp, const AuthIPS& onIp);
  // Folds one delay sample (ms) into the running average and counts `reqs`.
  // Never waits for `Locker` or an admin exchange.
  void FinProxyDelay(int64_t delay, uint32_t reqs);
  // Sends the request count and the average delay; a success takes the
  // count sent off the count (samples folded meanwhile stay). Like
  // `UsableIp`, it does not hold `Locker` across its pacing or exchange.
  Error Report();
  // `Report` when requests have been counted since the last report.
  Error ReportPending();

  // The sample of `FinProxyDelay`, under `SampleLocker`.
  void foldDelay(int64_t delay, uint32_t reqs);
  // Whether the allocation of `GetProxyIp` at `now` (Unix seconds) would
  // request a plan before handing out an address.
  bool needsPlan(std::string_view host, int64_t duration, int64_t now) const;
  // The allocation of `GetProxyIp` at `now`, under the lock.
  Allotment allot(std::string_view host, int64_t duration, int64_t now,
                  std::string_view avoid = {});
  // Picks the dynamic address for `host`, requesting a new plan when both
  // pools are used up (unless `plan_allowed` is false: then none).
  IpPick getDyIp(std::string_view host, bool plan_allowed = true);
  // Whether `getDyIp(host)` would request a plan before handing out one.
  bool dyNeedsPlan(std::string_view host) const;
  // Whether `getStIp` at `now` would request a plan before handing out one.
  bool stNeedsPlan(int64_t duration, int64_t now) const;
  // Picks the static address for `host`, held for `duration` seconds.
  IpPick getStIp(std::string_view host, int64_t duration);
  // The same at `now`, read by the caller; after a plan request the clock
  // is read again.
  IpPick getStIp(std::string_view host, int64_t duration, int64_t now);
  // Drops the tested addresses from the cached priority addresses; returns
  // whether any was there (`exist`) and whether none is left (`empty`).
  std::pair<bool, bool> deleteCachePrior(const AuthIPS& onIp,
                                         const AuthIPS& offIp);

  // Sleeps out the pacing of `fc` when it was called less than 3 seconds
  // ago (returns true then); otherwise stamps the call and returns false.
  bool NeedWaitFor(std::string_view fc);
  // How long a call to `fc` now has to wait for the pacing; when it need
  // not wait, stamps the call and returns 0. Never sleeps.
  double pacingOf(std::string_view fc);
  // Whether a call to `fc` now would have to wait. Never sleeps or stamps.
  bool TestWaitFor(std::string_view fc);
  // Logs in again when a refusal asked for it and the last such login is a
  // minute old, paced like the other endpoints. Under the caller's hold of
  // `AdminLocker`; takes `Locker` itself, but not across the exchange.
  Error loginAgainIfDue();
  // Reads a login reply and takes the session it grants; under `Locker`.
  Error takeLogin(HttpReply& reply);
  // Sends `v` to the endpoint `url` (a path under the base URL) with the
  // account's cookies and checks the reply header.
  Error myNomalPost(std::string_view url, const boost::json::value& v);
  // The part of `myNomalPost` that needs the lock: the pacing decision,
  // the body and the cookies.
  AdminPost preparePost(std::string_view url, const boost::json::value& v);
  // The part that does not: sleeps out the pacing, sends and checks the
  // reply header.
  Error sendPost(const AdminPost& post);

  // Requests a new plan for the dynamic (`duration` 0) or the static
  // service, sending the usage gathered so far.
  Error proxyIp(std::string_view url, int64_t duration);
  // Whole seconds, at least 1, until `proxyIp` for the service of
  // `duration` would send its request: the back-off of a service without a
  // rate, else the pacing of plan requests.
  int64_t planRetryAfter(int64_t duration) const;
  void addSpider(std::string_view url, int64_t duration);
  void setStatOnIp(int64_t duration);
  void printMsg(int64_t duration, const Proxys& pst);
  void setResultIp(int64_t duration, const Proxys& pst);
  void cachePrior(const Proxys& pst);

  // The exchange to use: `poster` or MyPost.
  Error Post(const std::string& url, const std::vector<std::string>& cookies,
             const std::string& body, HttpReply* reply);
};

std::unique_ptr<User> NewUser(std::string user, std::string passwd,
                              std::string mode,
                              std::vector<std::string> address);

}  // namespace tarvex::algo
