// The plan request, its notices and the collectors that feed its body.

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "algo/algo.h"
#include "algo/codec.h"
#include "log/log.h"
#include "stats/stats.h"

namespace tarvex::algo {

namespace json = boost::json;

namespace {

// Back-to-back plan requests are spaced out, whichever service asks. A
// service without a rate is asked again only kExpiredRetrySeconds after its
// own last attempt, so that an expired plan (or an admin server that is
// down or refuses) does not turn every request into an admin exchange; the
// other service's requests do not hold it back.
constexpr double kPacedWithin = 4;
constexpr double kPacingSeconds = 3;
constexpr double kExpiredRetrySeconds = 180;

constexpr std::string_view kDynamicService = "dynamicHttp";
constexpr std::string_view kStaticService = "staticHttp";

// A plan notice goes to the log, with the line it is made at, and to the
// status page.
template <typename... Ts>
void Notice(const log::internal::FormatArg& format, const Ts&... number) {
  log::Infof(format, number...);
  stats::PlanNotice(format.format, number...);
}

}  // namespace

void User::addSpider(std::string_view url, int64_t duration) {
  if (duration != 0) {
    StIp.Spd.AddSpider(url);
  } else {
    DyIp.Spd.AddSpider(url);
  }
}

void User::setStatOnIp(int64_t duration) {
  if (duration != 0) {
    if (!StIp.NatIp.Ip.empty()) Stat.OnIp.push_back(StIp.NatIp);
    if (!StIp.ProxyIp.Ip.empty()) Stat.OnIp.push_back(StIp.ProxyIp);
    return;
  }
  for (const AuthIP& ip : DyIp.Pxy.ProxyList) Stat.OnIp.push_back(ip);
  for (const AuthIP& ip : DyIp.Pxy.NatList) Stat.OnIp.push_back(ip);
}

Error User::proxyIp(std::string_view url, int64_t duration) {
  Stat.Service = std::string(kDynamicService);
  const Payment* held = &DyIp.Pxy;
  if (duration >= 1) {
    Stat.Service = std::string(kStaticService);
    held = &StIp.Plan;
  }
  const int64_t rate = held->PayRate + held->LimitFree + held->FreeRate;

  double now = clock->Now();
  if (auto it = Tried.find(Stat.Service); rate == 0 && it != Tried.end()) {
    if (now - static_cast<double>(it->second) < kExpiredRetrySeconds) {
      return Stat.Service == kDynamicService ? DynServInvalidErr
                                             : SatServInvalidErr;
    }
  }
  // Both services share one pacing entry.
  if (auto it = Wait.find(kProxyIpPath); it != Wait.end()) {
    const double elapsed = now - static_cast<double>(it->second);
    if (elapsed < kPacedWithin) {
      const double pause = std::min(kPacingSeconds, kPacingSeconds - elapsed);
      if (pause > 0) clock->Sleep(std::chrono::duration<double>(pause));
      now = clock->Now();
    }
  }
  // From here on the attempt counts for the pacing, whatever its outcome.
  const auto stamp = static_cast<int64_t>(std::floor(now));
  Wait.insert_or_assign(std::string(kProxyIpPath), stamp);
  Tried.insert_or_assign(Stat.Service, stamp);

  Stat.Duration = static_cast<uint32_t>(duration);
  addSpider(url, duration);
  Stat.Spider = duration != 0 ? StIp.Spd : DyIp.Spd;
  setStatOnIp(duration);
  std::string body;
  {
    std::lock_guard samples(SampleLocker);
    body = json::serialize(ToJson(Stat));
    sinceSent.emplace();
  }

  Proxys pst;
  const Error err = [&]() -> Error {
    HttpReply reply;
    if (Error failed =
            Post(BaseUrl() + std::string(kProxyIpPath), Cookie, body, &reply)) {
      log::Errorf("MyPost error=%s", failed);
      return ReqErr;
    }
    if (!reply.BodyComplete) return ReadNetDataErr;
    if (!DecodeReply(reply.Body, &pst)) return NetDataConvertErr;
    if (pst.ErrCode != 0) {
      if (!IsPlanVerdict(pst.Msg)) session.wanted = true;
      return Error::New(pst.Msg);
    }
    return {};
  }();
  {
    // An accepted reply has taken the samples that went with the request;
    // those folded during the exchange stay. A failure keeps all of them
    // for the next request.
    std::lock_guard samples(SampleLocker);
    if (!err) {
      Stat.Reqs = sinceSent->Reqs;
      Stat.Delay = sinceSent->Delay;
    }
    sinceSent.reset();
  }
  if (err) return err;

  // The reply is accepted: what it was sent with has been reported. Until
  // now a failure kept the usage so that the next request sends it again.
  Stat.OnIp = AuthIPS();
  Stat.OffIp = AuthIPS();
  Stat.Spider = Spiders();

  // The notices compare against the held plan, so they come before it is
  // replaced.
  printMsg(duration, pst);
  setResultIp(duration, pst);
  stats::PlanTaken(duration, pst.PayRate, pst.FreeRate, pst.LimitFree,
                   pst.Width);
  cachePrior(pst);
  if (pst.ProxyList.empty()) return NoIPErr;
  return {};
}

int64_t User::planRetryAfter(int64_t duration) const {
  const bool is_static = duration >= 1;
  const Payment& held = is_static ? StIp.Plan : DyIp.Pxy;
  const int64_t rate = held.PayRate + held.LimitFree + held.FreeRate;
  const double now = clock->Now();
  double left = 0;
  if (rate == 0) {
    const auto it = Tried.find(is_static ? kStaticService : kDynamicService);
    if (it != Tried.end()) {
      left = static_cast<double>(it->second) + kExpiredRetrySeconds - now;
    }
  } else if (const auto it = Wait.find(kProxyIpPath); it != Wait.end()) {
    left = static_cast<double>(it->second) + kPacedWithin - now;
  }
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(left)));
}

void User::printMsg(int64_t duration, const Proxys& pst) {
  if (duration != 0) {
    const int64_t held = StIp.Plan.PayRate;
    if (pst.PayRate == held) return;
    if (pst.PayRate == 0) {
      Notice("HTTP静态代理付费套餐已过期，请续费...\n");
    } else if (held != 0) {
      Notice("HTTP静态代理付费套餐已变更，当前支持的请求数为：%d次/秒...\n",
             pst.PayRate);
    } else {
      Notice("HTTP静态代理付费套餐已生效，当前支持的请求数为：%d次/秒...\n",
             pst.PayRate);
    }
    return;
  }

  const Payment& held = DyIp.Pxy;
  bool changed = false;
  if (pst.PayRate != held.PayRate) {
    changed = true;
    if (pst.PayRate == 0) {
      Notice("HTTP动态代理付费套餐已过期，请续费...\n");
    } else if (held.PayRate != 0) {
      Notice("HTTP动态代理付费套餐已变更，支持的请求数为：%d次/秒...\n",
             pst.PayRate);
    } else {
      Notice("HTTP动态代理付费套餐已生效，支持的请求数为：%d次/秒...\n",
             pst.PayRate);
    }
  }
  if (pst.FreeRate != held.FreeRate) {
    changed = true;
    if (held.FreeRate != 0) {
      Notice("无法检测到外网IP，永久免费套餐(HTTP动态代理)已失效...\n");
    } else {
      Notice(
          "已检测到外网IP，永久免费套餐(HTTP动态代理)已生效，"
          "支持的请求数为：%d次/秒...\n",
          pst.FreeRate);
    }
  }
  if (pst.LimitFree != held.LimitFree) {
    changed = true;
    if (held.LimitFree != 0) {
      Notice("限时免费套餐(HTTP动态代理)已失效...\n");
    } else {
      Notice("限时免费套餐(HTTP动态代理)已生效，支持的请求数为：%d次/秒...\n",
             pst.LimitFree);
    }
  }
  if (changed) {
    Notice("HTTP动态代理当前支持的总请求数上限为：%d次/秒...\n",
           pst.PayRate + pst.FreeRate + pst.LimitFree);
  }
}

void User::setResultIp(int64_t duration, const Proxys& pst) {
  if (duration == 0) {
    DyIp.Assign(pst);
  } else {
    StIp.Assign(pst);
  }
}

void User::cachePrior(const Proxys& pst) {
  if (pst.PriorList.empty()) return;
  if (!Prior.empty()) log::Infof("cachePrior.ERROR=u.Prior!=0");
  for (const AuthIP& ip : pst.PriorList)
    Prior.insert_or_assign(ip.Ip, ip.AuthId);
}

}  // namespace tarvex::algo
