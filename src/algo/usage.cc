// Usage gathered for the admin server: health-check verdicts with the
// usable-address report, delay samples and the usage report.

#include <mutex>

#include "algo/algo.h"
#include "algo/codec.h"

namespace tarvex::algo {

namespace {

void AppendNew(AuthIPS& to, const AuthIPS& from) {
  for (const AuthIP& v : from) {
    bool listed = false;
    for (const AuthIP& have : to) {
      if (!have.Ip.empty() && have.Ip == v.Ip) {
        listed = true;
        break;
      }
    }
    if (!listed) to.push_back(v);
  }
}

// Removes the first entry with `ip`; returns whether there was one.
bool RemoveFirst(AuthIPS& list, const std::string& ip) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Ip == ip) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// The running average of two samples, rounded toward zero like the plain
// (a + b) / 2, without the overflow of the sum.
int64_t Average(int64_t a, int64_t b) {
  if ((a < 0) != (b < 0)) return (a + b) / 2;
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

void Fold(int64_t& average, uint32_t& count, int64_t delay, uint32_t reqs) {
  average = average == 0 ? delay : Average(average, delay);
  count += reqs;  // unsigned: wraps
}

}  // namespace

void Statistics::AppendIp(const AuthIPS& onip, const AuthIPS& offip) {
  AppendNew(OnIp, onip);
  AppendNew(OffIp, offip);
}

std::pair<bool, bool> User::deleteCachePrior(const AuthIPS& onIp,
                                             const AuthIPS& offIp) {
  bool exist = false;
  for (const AuthIPS* list : {&onIp, &offIp}) {
    for (const AuthIP& ip : *list) {
      if (Prior.erase(ip.Ip) != 0) exist = true;
    }
  }
  return {exist, Prior.empty()};
}

bool User::TryUsableIp(const AuthIPS& offIp, const AuthIPS& onIp) {
  if (!offIp.empty()) return false;
  std::unique_lock lock(Locker, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!Stat.OnIp.empty() || !Stat.OffIp.empty()) return false;
  for (const AuthIP& ip : onIp) {
    if (Prior.count(ip.Ip) != 0) return false;
  }
  return true;
}

Error User::UsableIp(const AuthIPS& offIp, const AuthIPS& onIp) {
  std::lock_guard admin(AdminLocker);
  std::unique_lock lock(Locker);
  const auto [exist, empty] = deleteCachePrior(onIp, offIp);

  if (exist || !offIp.empty()) {
    for (const AuthIP& o : offIp) {
      if (o.Tag == 0) {
        // An absent static address (empty Ip) is not a match: an entry
        // without an address must not end the walk.
        if (!StIp.ProxyIp.Ip.empty() && o.Ip == StIp.ProxyIp.Ip) {
          StIp.ProxyIp = AuthIP{};
          break;
        }
        RemoveFirst(DyIp.Pxy.ProxyList, o.Ip);
      } else if (o.Tag == 1) {
        if (!StIp.NatIp.Ip.empty() && o.Ip == StIp.NatIp.Ip) {
          StIp.NatIp = AuthIP{};
          break;
        }
        RemoveFirst(DyIp.Pxy.NatList, o.Ip);
        DyIp.NatList.erase(o.Ip);
      }
    }
    Stat.AppendIp(onIp, offIp);
  }

  // The last priority address just tested goes out at once; anything else
  // waits for the endpoint's pacing and otherwise rides with a later report
  // or plan request.
  bool send = exist && empty;
  if (!send && (!Stat.OnIp.empty() || !Stat.OffIp.empty())) {
    send = !TestWaitFor(kUsableIpPath);
  }
  if (!send) return {};

  // A new login, when one is due, sets the identifiers the report carries.
  lock.unlock();
  loginAgainIfDue();
  lock.lock();
  const UsableIpReport report{AuthId, Stat.OffIp, Stat.OnIp};
  const AdminPost post = preparePost(kUsableIpPath, ToJson(report));
  lock.unlock();
  if (Error err = sendPost(post)) return err;
  // The lists are as they were sent: every change to them holds
  // `AdminLocker`.
  lock.lock();
  Stat.OnIp = AuthIPS();
  Stat.OffIp = AuthIPS();
  return {};
}

void User::FinProxyDelay(int64_t delay, uint32_t reqs) {
  std::lock_guard samples(SampleLocker);
  foldDelay(delay, reqs);
}

void User::foldDelay(int64_t delay, uint32_t reqs) {
  Fold(Stat.Delay, Stat.Reqs, delay, reqs);
  if (sinceSent) Fold(sinceSent->Delay, sinceSent->Reqs, delay, reqs);
}

Error User::Report() {
  std::lock_guard admin(AdminLocker);
  loginAgainIfDue();
  std::unique_lock lock(Locker);
  UsageReport report{Stat.AuthId};
  {
    std::lock_guard samples(SampleLocker);
    report.Reqs = Stat.Reqs;
    report.Delay = Stat.Delay;
  }
  const AdminPost post = preparePost(kReportPath, ToJson(report));
  lock.unlock();
  if (Error err = sendPost(post)) return err;
  std::lock_guard samples(SampleLocker);
  Stat.Reqs -= report.Reqs;  // what came meanwhile stays counted
  return {};
}

Error User::ReportPending() {
  {
    std::lock_guard samples(SampleLocker);
    if (Stat.Reqs == 0) return {};
  }
  return Report();
}

}  // namespace tarvex::algo
