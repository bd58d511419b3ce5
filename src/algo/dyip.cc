// The dynamic service: two pools walked cyclically, NAT addresses first,
// with per-host use counts that spread each target site over the addresses.

#include <climits>
#include <cmath>
#include <string>
#include <unordered_set>

#include "algo/algo.h"

namespace tarvex::algo {

namespace {

// Full walks over both pools before a new plan is requested.
constexpr int kPasses = 2;
// A paid address that has served a host this often is skipped for it.
constexpr int32_t kPaidSkip = 32;
// A NAT address handed out this often for a host comes back marked off.
constexpr int32_t kNatMark = 64;

// Counts one more hand-out. A busy host on one NAT address would pass the
// 32-bit range within weeks; the count stops at its top instead of turning
// negative, which would drop the off mark.
void CountUse(TsIp& use, int64_t now) {
  use.Last = now;
  if (use.Reqs < INT32_MAX) ++use.Reqs;
}

}  // namespace

DyIp EmptyDyIp() { return DyIp{}; }

void DyIp::removeOffIp() {
  AuthIPS kept;
  for (AuthIP& e : Pxy.NatList) {
    if (e.Off != 1) {
      kept.push_back(std::move(e));
      continue;
    }
    for (auto& [host, uses] : Nallot.Tip) uses.erase(e.Ip);
    NatList.erase(e.Ip);
  }
  Pxy.NatList = std::move(kept);
}

void DyIp::Assign(const Proxys& pst) {
  static_cast<RetCode&>(Pxy) = pst;
  static_cast<Payment&>(Pxy) = pst;
  Pxy.PriorList = pst.PriorList;
  Pxy.NatList = pst.NatList;
  // An empty paid list in a reply keeps the addresses already held.
  if (!pst.ProxyList.empty()) {
    Lst = std::move(Pxy.ProxyList);
    Pxy.ProxyList = pst.ProxyList;
  }
  removeOffIp();

  // Addresses not seen before go to the front so that they are tried
  // first; every address stands in the list once, or it would be handed
  // out and reported twice per cycle.
  AuthIPS fresh, known;
  std::unordered_set<std::string> seen;
  for (AuthIP& e : Pxy.NatList) {
    if (!seen.insert(e.Ip).second) continue;
    (NatList.count(e.Ip) != 0 ? known : fresh).push_back(std::move(e));
  }
  Pxy.NatList = std::move(fresh);
  Pxy.NatList.insert(Pxy.NatList.end(), std::make_move_iterator(known.begin()),
                     std::make_move_iterator(known.end()));
  for (const AuthIP& e : Pxy.NatList)
    NatList.insert_or_assign(e.Ip, e.String());

  Pallot = AllotIp{};
  Spd.clear();
}

bool User::dyNeedsPlan(std::string_view host) const {
  // Within two passes the NAT pool always hands out an entry when it has
  // one; the paid pool does unless every entry has served this host its
  // share.
  if (!DyIp.Pxy.NatList.empty()) return false;
  const AuthIPS& paid = DyIp.Pxy.ProxyList;
  if (paid.empty()) return true;
  const auto t = DyIp.Pallot.Tip.find(std::string(host));
  if (t == DyIp.Pallot.Tip.end()) return false;
  for (const AuthIP& e : paid) {
    const auto r = t->second.find(e.Ip);
    if (r == t->second.end() || r->second.Reqs < kPaidSkip) return false;
  }
  return true;
}

IpPick User::getDyIp(std::string_view host, bool plan_allowed) {
  int64_t now = static_cast<int64_t>(std::floor(clock->Now()));
  const std::string key(host);
  AuthIPS& nat = DyIp.Pxy.NatList;
  AuthIPS& paid = DyIp.Pxy.ProxyList;
  AllotIp& nallot = DyIp.Nallot;
  AllotIp& pallot = DyIp.Pallot;

  // One walk: both pools, then a new plan, then both pools again. After a
  // plan request the pools either hold an address at their fresh positions
  // or there is none anywhere, so a third walk could never find one.
  Error plan_err;
  for (int round = 0; round < 2; ++round) {
    for (int pass = 0; pass < kPasses; ++pass) {
      // The NAT pool. The first hand-out for a host leaves the position
      // where it is, so the next request of any host gets the same entry.
      const auto n = static_cast<int64_t>(nat.size());
      if (auto t = nallot.Tip.find(key); t != nallot.Tip.end()) {
        if (nallot.Idx < n) {
          AuthIP e = nat[nallot.Idx];
          if (auto r = t->second.find(e.Ip); r != t->second.end()) {
            CountUse(r->second, now);
            if (r->second.Reqs >= kNatMark) e.Off = 1;
          } else {
            t->second.insert_or_assign(e.Ip, TsIp{now, 1});
          }
          ++nallot.Idx;
          return {std::move(e), {}};
        }
      } else if (n > 0 && nallot.Idx < n) {
        AuthIP e = nat[nallot.Idx];
        nallot.Tip[key].insert_or_assign(e.Ip, TsIp{now, 1});
        return {std::move(e), {}};
      }

      // The paid pool, consulted once the NAT position is at its end.
      const auto p = static_cast<int64_t>(paid.size());
      if (auto t = pallot.Tip.find(key); t != pallot.Tip.end()) {
        while (pallot.Idx < p) {
          AuthIP e = paid[pallot.Idx];
          ++pallot.Idx;
          auto r = t->second.find(e.Ip);
          if (r == t->second.end()) {
            t->second.insert_or_assign(e.Ip, TsIp{now, 1});
            return {std::move(e), {}};
          }
          if (r->second.Reqs >= kPaidSkip) continue;
          CountUse(r->second, now);
          return {std::move(e), {}};
        }
      } else if (p > 0 && pallot.Idx < p) {
        AuthIP e = paid[pallot.Idx];
        pallot.Tip[key].insert_or_assign(e.Ip, TsIp{now, 1});
        return {std::move(e), {}};
      }

      // Both pools are used up for this pass. The use tables stay.
      pallot.Idx = 0;
      nallot.Idx = 0;
    }
    if (round == 1 || !plan_allowed) break;

    plan_err = proxyIp(host, 0);
    // The request may have slept out the pacing.
    now = static_cast<int64_t>(std::floor(clock->Now()));
    if (plan_err) {
      if (paid.empty() && nat.empty() && DyIp.Lst.empty()) {
        if (plan_err == NoIPErr) return {};
        return {std::nullopt, plan_err};
      }
      // Carry on with what is held, including the paid addresses the last
      // plan replaced.
      pallot = AllotIp{};
      nallot = AllotIp{};
      for (const AuthIP& old : DyIp.Lst) {
        bool listed = false;
        for (const AuthIP& cur : paid) {
          if (cur.Ip == old.Ip) {
            listed = true;
            break;
          }
        }
        if (!listed) paid.push_back(old);
      }
    }
  }
  if (plan_err == NoIPErr) return {};
  return {std::nullopt, plan_err};
}

}  // namespace tarvex::algo
