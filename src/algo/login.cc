// The login and the login made again, the endpoint pacing and the plain
// admin requests.

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "algo/algo.h"
#include "algo/codec.h"
#include "log/log.h"

namespace tarvex::algo {

namespace json = boost::json;

namespace {

constexpr double kPacingSeconds = 3;

void LogPacing(std::string_view path) {
  log::Errorf("%s.ERROR=您太快了，请休息一下！\n", path);
}

}  // namespace

bool IsPlanVerdict(std::string_view msg) {
  for (const Error* verdict :
       {&NoIPErr, &DynServInvalidErr, &SatServInvalidErr, &FreeServInvalidErr,
        &ReqLimitErr, &ReponsDataLimitErr}) {
    if (msg == verdict->Message()) return true;
  }
  return false;
}

Error User::Post(const std::string& url,
                 const std::vector<std::string>& cookies,
                 const std::string& body, HttpReply* reply) {
  if (poster) return poster(url, kJsonContentType, cookies, body, reply);
  return MyPost(url, kJsonContentType, cookies, body, reply);
}

bool User::NeedWaitFor(std::string_view fc) {
  const double wait = pacingOf(fc);
  if (wait <= 0) return false;
  clock->Sleep(std::chrono::duration<double>(wait));
  return true;
}

double User::pacingOf(std::string_view fc) {
  const double now = clock->Now();
  auto it = Wait.find(fc);
  if (it != Wait.end()) {
    const double elapsed = now - static_cast<double>(it->second);
    if (elapsed < kPacingSeconds) {
      // A clock set back makes the stamp lie in the future; the wait is
      // still never longer than the pacing itself.
      return std::min(kPacingSeconds, kPacingSeconds - elapsed);
    }
  }
  Wait.insert_or_assign(std::string(fc), static_cast<int64_t>(std::floor(now)));
  return 0;
}

bool User::TestWaitFor(std::string_view fc) {
  auto it = Wait.find(fc);
  if (it == Wait.end()) return false;
  return clock->Now() - static_cast<double>(it->second) < kPacingSeconds;
}

Error User::myNomalPost(std::string_view url, const json::value& v) {
  return sendPost(preparePost(url, v));
}

AdminPost User::preparePost(std::string_view url, const json::value& v) {
  AdminPost post;
  post.path = std::string(url);
  post.url = BaseUrl() + post.path;
  post.cookies = Cookie;
  post.body = json::serialize(v);
  post.wait = pacingOf(url);
  return post;
}

Error User::sendPost(const AdminPost& post) {
  if (post.wait > 0) {
    clock->Sleep(std::chrono::duration<double>(post.wait));
    LogPacing(post.path);
  }
  HttpReply reply;
  if (Error err = Post(post.url, post.cookies, post.body, &reply)) {
    log::Errorf("MyPost error=%s", err);
    return ReqErr;
  }
  if (!reply.BodyComplete) return ReadNetDataErr;
  RetCode ret;
  if (!DecodeReply(reply.Body, &ret)) return NetDataConvertErr;
  if (ret.ErrCode != 0) {
    session.wanted = true;
    return Error::New(ret.Msg);
  }
  return {};
}

Error User::Auth() {
  if (Error err = isVaild()) return err;
  // Only the configured fields go into the body; they never change after
  // start-up, so the body is made before the lock is taken.
  const std::string body = json::serialize(LoginBody(*this));

  std::lock_guard admin(AdminLocker);
  std::lock_guard lock(Locker);
  // Stamped for the pacing of a login made again soon after this one.
  Wait.insert_or_assign(std::string(kAuthPath),
                        static_cast<int64_t>(std::floor(clock->Now())));
  HttpReply reply;
  if (Error err = Post(BaseUrl() + std::string(kAuthPath), {}, body, &reply)) {
    return err;
  }
  return takeLogin(reply);
}

Error User::takeLogin(HttpReply& reply) {
  if (!reply.BodyComplete) return ReadNetDataErr;
  AuthReply ret;
  if (!DecodeReply(reply.Body, &ret)) return NetDataConvertErr;
  switch (ret.ErrCode) {
    case 0:
      Uid = ret.Uid;
      AuthId = ret.AuthId;
      Stat.AuthId = ret.AuthId;
      Cookie = std::move(reply.SetCookies);
      // A refusal that came before this session belongs to the old one.
      session.wanted = false;
      return {};
    case 1:
      return LoginErr;
    case 2:
      return LoginAccountErr;
    default:
      return LoginFailedErr;
  }
}

Error User::loginAgainIfDue() {
  if (!session.Due(clock->Now())) return {};
  log::Infoln("the admin server refused a request: log in again");
  Error err = isVaild();
  if (!err) {
    const std::string body = json::serialize(LoginBody(*this));
    double wait = 0;
    {
      std::lock_guard lock(Locker);
      wait = pacingOf(kAuthPath);
    }
    if (wait > 0) {
      clock->Sleep(std::chrono::duration<double>(wait));
      LogPacing(kAuthPath);
    }
    // Without `Locker`: allocations that need no plan go on meanwhile, and
    // every other admin exchange waits on `AdminLocker`.
    HttpReply reply;
    err = Post(BaseUrl() + std::string(kAuthPath), {}, body, &reply);
    if (!err) {
      std::lock_guard lock(Locker);
      err = takeLogin(reply);
    }
  }
  if (err) {
    log::Errorln("login again fail,", err);
  } else {
    log::Infoln("logged in again");
  }
  if (onLoginAgain) onLoginAgain(err);
  return err;
}

}  // namespace tarvex::algo
