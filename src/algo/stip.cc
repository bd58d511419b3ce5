// The static service, where one address is held for the request's holding
// time, and the dispatch between the two services.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "algo/algo.h"

namespace tarvex::algo {

namespace {

constexpr int64_t kMinHolding = 120;
constexpr int64_t kMaxHolding = 600;
// How much longer a held proxy address stays when a new plan cannot be had.
constexpr int64_t kGraceSeconds = 30;

// The host, with its port if it was named, of an absolute URL ("http://h:p/x"),
// of a CONNECT authority ("h:443") or of a scheme-relative one ("//h/x"); an
// origin-form path has none.
std::string_view HostOf(std::string_view url) {
  std::string_view rest = url;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    rest = url.substr(sep + 3);
  } else if (url.substr(0, 2) == "//") {
    rest = url.substr(2);
  } else if (!url.empty() && url.front() == '/') {
    return {};
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

int64_t Seconds(double now) { return static_cast<int64_t>(std::floor(now)); }

}  // namespace

StIp EmptyStIp() { return StIp{}; }

void StIp::Assign(const Proxys& pst) {
  Plan = pst;
  PriorList = pst.PriorList;
  // A list that the reply leaves empty keeps the address already held.
  if (!pst.ProxyList.empty()) ProxyIp = pst.ProxyList.front();
  if (!pst.NatList.empty()) NatIp = pst.NatList.front();
  allot.clear();
  Spd.clear();
}

IpPick User::getStIp(std::string_view host, int64_t duration) {
  return getStIp(host, duration, Seconds(clock->Now()));
}

IpPick User::getStIp(std::string_view host, int64_t duration, int64_t now) {
  duration = std::clamp(duration, kMinHolding, kMaxHolding);
  // An accepted plan always names a proxy address (else it is NoIPErr)
  // and restarts its holding, so the walk after one plan request succeeds.
  for (int round = 0; round < 2; ++round) {
    // The plan request may have slept out the pacing.
    if (round == 1) now = Seconds(clock->Now());
    if (!StIp.NatIp.Ip.empty()) {
      AuthIP e = StIp.NatIp;
      auto r = StIp.allot.find(e.Ip);
      if (r == StIp.allot.end()) {
        StIp.allot.insert_or_assign(e.Ip, TsIp{now, 1});
      } else {
        if (r->second.Reqs < INT32_MAX) ++r->second.Reqs;
        if (now - r->second.Last >= duration) {
          // Handed out once more, marked as released, then dropped: later
          // requests go on to the proxy address or to a new plan.
          e.Off = 1;
          StIp.NatIp = AuthIP{};
        }
      }
      return {std::move(e), {}};
    }
    if (!StIp.ProxyIp.Ip.empty()) {
      auto r = StIp.allot.find(StIp.ProxyIp.Ip);
      if (r == StIp.allot.end()) {
        StIp.allot.insert_or_assign(StIp.ProxyIp.Ip, TsIp{now, 1});
        return {StIp.ProxyIp, {}};
      }
      if (now - r->second.Last < duration) {
        if (r->second.Reqs < INT32_MAX) ++r->second.Reqs;
        return {StIp.ProxyIp, {}};
      }
    }

    if (round == 1) break;
    Error err = proxyIp(host, duration);
    if (!err) continue;
    if (!StIp.ProxyIp.Ip.empty()) {
      // The admin server is down or refuses: keep the held address a little
      // longer rather than leave the request without one.
      if (auto r = StIp.allot.find(StIp.ProxyIp.Ip); r != StIp.allot.end()) {
        r->second.Last += kGraceSeconds;
      }
      return {StIp.ProxyIp, {}};
    }
    if (err == NoIPErr) return {};
    return {std::nullopt, err};
  }
  return {};
}

bool User::stNeedsPlan(int64_t duration, int64_t now) const {
  if (!StIp.NatIp.Ip.empty()) return false;
  if (StIp.ProxyIp.Ip.empty()) return true;
  const auto r = StIp.allot.find(StIp.ProxyIp.Ip);
  if (r == StIp.allot.end()) return false;
  return now - r->second.Last >= std::clamp(duration, kMinHolding, kMaxHolding);
}

bool User::needsPlan(std::string_view host, int64_t duration,
                     int64_t now) const {
  return duration != 0 ? stNeedsPlan(duration, now) : dyNeedsPlan(host);
}

Allotment User::allot(std::string_view host, int64_t duration, int64_t now,
                      std::string_view avoid) {
  addSpider(host, duration);
  Allotment out;
  if (duration != 0) {
    // A static holding keeps its address: a retry has no other to take.
    IpPick pick;
    if (avoid.empty()) pick = getStIp(host, duration, now);
    out.Ip = std::move(pick.Ip);
    out.Err = std::move(pick.Err);
    // Each priority list is handed over once.
    out.Prior = std::exchange(StIp.PriorList, AuthIPS());
    out.Rate = StIp.Plan.PayRate;
    out.Width = StIp.Plan.Width;
    if (out.Rate == 0) out.Err = SatServInvalidErr;
  } else {
    // A retry walks on with the addresses held: a plan request would keep
    // the waiting application longer than the failure it is to mend.
    const bool plan_allowed = avoid.empty();
    IpPick pick = getDyIp(host, plan_allowed);
    for (int step = 0; step < 2 && !avoid.empty() && pick.Ip &&
                       pick.Ip->Ip + ":" + pick.Ip->Port == avoid;
         ++step) {
      pick = getDyIp(host, plan_allowed);
    }
    out.Ip = std::move(pick.Ip);
    out.Err = std::move(pick.Err);
    out.Prior = std::exchange(DyIp.Pxy.PriorList, AuthIPS());
    out.Rate = DyIp.Pxy.FreeRate + DyIp.Pxy.PayRate + DyIp.Pxy.LimitFree;
    out.Width = DyIp.Pxy.Width;
    if (out.Rate == 0) out.Err = DynServInvalidErr;
  }
  out.RetryAfter = planRetryAfter(duration);
  return out;
}

Allotment User::GetProxyIp(std::string_view url, int64_t duration) {
  return GetProxyIp(url, duration, {});
}

Allotment User::GetProxyIp(std::string_view url, int64_t duration,
                           std::string_view avoid) {
  const std::string_view host = HostOf(url);
  std::unique_lock lock(Locker);
  const int64_t now = Seconds(clock->Now());
  if (!avoid.empty() || !needsPlan(host, duration, now)) {
    return allot(host, duration, now, avoid);
  }
  // The plan request goes to the admin server after any report under way
  // there; meanwhile the lock is free for allocations that need no plan.
  lock.unlock();
  std::lock_guard admin(AdminLocker);
  loginAgainIfDue();
  lock.lock();
  return allot(host, duration, Seconds(clock->Now()), avoid);
}

std::optional<Allotment> User::TryGetProxyIp(std::string_view url,
                                             int64_t duration) {
  const std::string_view host = HostOf(url);
  std::unique_lock lock(Locker, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const int64_t now = Seconds(clock->Now());
  if (needsPlan(host, duration, now)) return std::nullopt;
  return allot(host, duration, now);
}

}  // namespace tarvex::algo
