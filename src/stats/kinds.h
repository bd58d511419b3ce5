// What the counters are kept by: the service of a request, how it was
// relayed, and why the program answered it itself rather than relaying a
// target's answer. Each kind has the label that the status page, /metrics
// and (for reasons) the `Tarvex-Error` header of a reply use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::stats {

// Why the program answered a request itself instead of relaying a target's
// answer. The labels are the tokens of the `Tarvex-Error` header, so that a
// count and the header of the reply it counts name the same thing.
enum class Reason : uint8_t {
  // Refusals: the request was turned away before it was relayed.
  kRateLimited,      // the plan's request rate is used up (429)
  kPlanExpired,      // the service has no rate: the plan expired (429)
  kNoUpstream,       // no upstream address to hand out (429, 403)
  kAdminFailed,      // a plan request to the admin server failed (429)
  kNatUnsupported,   // the upstream is of the NAT list (500)
  kNotLocal,         // the application is not on this machine
  kTargetForbidden,  // an exit node does not connect to that target (403)
  kNoKey,            // no usable security key: nothing is relayed (502)
  kBadRequest,       // a malformed head or an unframable body (400)
  // Errors: the relay was under way and failed.
  kNodeUnreachable,      // the upstream node could not be reached (502, 503)
  kNodeRefusedToken,     // the node refused the security token
  kNodeOutboundAddress,  // the node cannot make its outbound address (503)
  kTargetUnreachable,    // the node could not connect to the target (503)
  kTargetFailed,         // the node's request to the target failed (500)
  kSizeCap,              // the answer passed the plan's size cap (cut off)
  kUnframable,  // the answer cannot be passed to an HTTP/1.0 application
};
inline constexpr size_t kReasonCount = 16;

struct ReasonInfo {
  Reason reason;
  std::string_view label;
  bool refusal;           // a refusal rather than an error of a relay under way
  std::string_view text;  // what the status page says
};

inline constexpr std::array<ReasonInfo, kReasonCount> kReasons = {{
    {Reason::kRateLimited, "rate-limited", true,
     "the plan's request rate was used up"},
    {Reason::kPlanExpired, "plan-expired", true, "the service has no rate"},
    {Reason::kNoUpstream, "no-upstream", true, "no upstream address to use"},
    {Reason::kAdminFailed, "admin-failed", true,
     "the plan request to the admin server failed"},
    {Reason::kNatUnsupported, "nat-unsupported", true,
     "the upstream is a NAT address"},
    {Reason::kNotLocal, "not-local", true,
     "the application is not on this machine"},
    {Reason::kTargetForbidden, "target-forbidden", true,
     "an exit node does not connect to that target"},
    {Reason::kNoKey, "no-key", true,
     "no usable security key is set: nothing is relayed"},
    {Reason::kBadRequest, "bad-request", true,
     "the request head was malformed or its body could not be framed"},
    {Reason::kNodeUnreachable, "node-unreachable", false,
     "the upstream node could not be reached"},
    {Reason::kNodeRefusedToken, "node-refused-token", false,
     "the node refused the security token"},
    {Reason::kNodeOutboundAddress, "node-outbound-address", false,
     "the node could not make its outbound address"},
    {Reason::kTargetUnreachable, "target-unreachable", false,
     "the target could not be reached"},
    {Reason::kTargetFailed, "target-failed", false,
     "the request to the target failed"},
    {Reason::kSizeCap, "size-cap", false,
     "the answer passed the plan's size cap"},
    {Reason::kUnframable, "unframable-answer", false,
     "the answer could not be passed to an HTTP/1.0 application"},
}};

// The reason named by `label` (a `Tarvex-Error` token), if it is one.
std::optional<Reason> ReasonFromLabel(std::string_view label);

// The two services of a plan; a request's `duration` 0 selects the dynamic.
enum class Service : uint8_t { kDynamic, kStatic };
inline constexpr size_t kServiceCount = 2;
inline constexpr std::array<std::string_view, kServiceCount> kServiceLabels = {
    "dynamic", "static"};
inline Service ServiceOf(int64_t duration) {
  return duration == 0 ? Service::kDynamic : Service::kStatic;
}

// How a request was relayed.
enum class Relay : uint8_t { kHttp, kConnect };
inline constexpr size_t kRelayCount = 2;
inline constexpr std::array<std::string_view, kRelayCount> kRelayLabels = {
    "http", "connect"};

}  // namespace tarvex::stats
