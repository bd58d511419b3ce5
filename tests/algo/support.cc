/*
 * Supplies helpers for the account tests: a log capture made at file scope collects every logged
 * record for TakeLogs to drain, PlanJson writes a Plan as an ok plan reply, and Ips lists
 * addresses in order.
 */
#include "algo/support.h"

#include <boost/json.hpp>

#include "algo/codec.h"

namespace tarvex::algo::testing {
namespace {
// Installed before any test runs, so every record of the binary is seen.
tarvex::testing::LogCapture capture;
}  // namespace

std::string PlanJson(const Plan& plan) {
  boost::json::object o;
  o.emplace("msg", "ok");
  o.emplace("errCode", 0);
  o.emplace("payRate", plan.pay);
  o.emplace("freeRate", plan.free);
  o.emplace("limitFree", plan.limit);
  o.emplace("width", plan.width);
  o.emplace("priorList", ToJson(plan.prior));
  o.emplace("natList", ToJson(plan.nat));
  o.emplace("proxyList", ToJson(plan.paid));
  return boost::json::serialize(o);
}

std::vector<std::string> Ips(const AuthIPS& list) {
  std::vector<std::string> out;
  for (const AuthIP& ip : list) out.push_back(ip.Ip);
  return out;
}

std::vector<LogRecord> TakeLogs() { return capture.Take(); }

}  // namespace tarvex::algo::testing
