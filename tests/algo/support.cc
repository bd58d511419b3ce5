#include "algo/support.h"

#include <boost/json.hpp>
#include <mutex>

#include "algo/codec.h"

namespace tarvex::algo::testing {
namespace {

std::mutex logs_mu;
std::vector<LogRecord> logs;

std::string Text(const log::internal::Arg& a) {
  using Kind = log::internal::Arg::Kind;
  switch (a.kind) {
    case Kind::kText:
    case Kind::kError:
      return std::string(a.text);
    case Kind::kSigned:
      return std::to_string(a.i);
    case Kind::kUnsigned:
      return std::to_string(a.u);
    case Kind::kBool:
      return a.b ? "true" : "false";
    case Kind::kDouble:
      return std::to_string(a.d);
    case Kind::kChar:
      return std::string(1, static_cast<char>(a.i));
  }
  return {};
}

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

std::vector<LogRecord> TakeLogs() {
  std::lock_guard lock(logs_mu);
  return std::exchange(logs, {});
}

}  // namespace tarvex::algo::testing

// Replaces the process logger for these tests: records are kept in memory
// so that a test can check what was logged, and in which order.
namespace tarvex::log::internal {

void Log(Severity s, Form form, const std::source_location&,
         std::string_view format, const Arg* args, size_t n) {
  using algo::testing::Text;
  std::string out;
  if (form == Form::kFormat) {
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] == '%' && i + 1 < format.size()) {
        const char verb = format[i + 1];
        if (verb == '%') {
          out += '%';
        } else if (next < n) {
          out += Text(args[next++]);
        }
        ++i;
        continue;
      }
      out += format[i];
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && form == Form::kLine) out += ' ';
      out += Text(args[i]);
    }
    if (form == Form::kLine) out += '\n';
  }
  std::lock_guard lock(algo::testing::logs_mu);
  algo::testing::logs.push_back({s, std::move(out)});
}

}  // namespace tarvex::log::internal
