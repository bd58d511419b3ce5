// What the status tests show: a registry with a figure in every place, the
// facts of a run, and a history made from them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stats/history.h"
#include "stats/stats.h"
#include "status/render.h"

namespace tarvex::status {
// Each test binary has its own copy.
namespace {

constexpr int64_t kNow = 1700000100;

// A registry with a figure in every place, including texts that need
// escaping in each output.
inline std::unique_ptr<stats::Registry> Busy() {
  auto r = std::make_unique<stats::Registry>([] { return kNow - 5; });
  for (int i = 0; i < 3; ++i) r->CountHandedOut(stats::Service::kDynamic);
  r->CountHandedOut(stats::Service::kStatic);
  r->CountRelayed(stats::Relay::kHttp);
  r->CountRelayed(stats::Relay::kConnect);
  r->CountRelayed(stats::Relay::kConnect);
  for (int i = 0; i < 4; ++i) r->CountFailure(stats::Reason::kRateLimited);
  r->CountFailure(stats::Reason::kNodeUnreachable);
  r->AddBytes(1000, 250000);
  r->TunnelOpened();
  r->TunnelOpened();
  r->TunnelClosed();
  // Waits: 3 ms and 40 ms for the dynamic, 45 s (above every bound) for
  // the static.
  r->CountAnswer(stats::Service::kDynamic, 3'000);
  r->CountAnswer(stats::Service::kDynamic, 40'000);
  r->CountAnswer(stats::Service::kStatic, 45'000'000);
  r->SetControllerState(4);
  r->SetLocalProxy(stats::LocalProxy::kListening);
  r->ControllerFailed("帐号或密码不正确");
  r->PlanTaken(stats::Service::kDynamic, 10, 2, 0, 5);
  r->PlanNotice("HTTP动态代理当前支持的总请求数上限为：12次/秒...");
  r->UpstreamVerdict("203.0.113.7:8080", true, "");
  r->UpstreamVerdict("bad\"node\\name\n:1", false, "Connection refused");
  stats::ExitServer& exit = r->Exit("127.0.0.2:3001");
  exit.Served(40);
  exit.Served(1500);
  exit.TunnelOpened();
  return r;
}

inline StatusInfo Info() {
  return StatusInfo{"v1.1.0526", "Nod", "138****8000", 3000, kNow - 65};
}

// Two seconds: a quiet one, then one in which all of `Busy` happened.
inline std::vector<stats::History::Second> BusyHistory() {
  stats::History h;
  stats::Registry empty;
  h.Add(0, empty.Read());
  h.Add(1, empty.Read());
  h.Add(2, Busy()->Read());
  return h.Seconds();
}

}  // namespace
}  // namespace tarvex::status
