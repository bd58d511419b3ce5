// The `Tarvex-Error` and `Tarvex-Upstream` header lines of the proxies' own
// replies, and the token a message carries.

#include "proxy/replies.h"

#include <vector>

namespace tarvex::proxy {

namespace {

// Every token's header line, made once: a reply names its fault with a view
// of one of them.
const std::vector<std::string>& ErrorFields() {
  static const auto* fields = [] {
    auto* out = new std::vector<std::string>;
    for (const stats::ReasonInfo& r : stats::kReasons) {
      out->push_back(std::string(kErrorHeader) + ": " + std::string(r.label) +
                     "\r\n");
    }
    return out;
  }();
  return *fields;
}

}  // namespace

static_assert(
    [] {
      for (size_t i = 0; i < stats::kReasonCount; ++i) {
        if (static_cast<size_t>(stats::kReasons[i].reason) != i) return false;
      }
      return true;
    }(),
    "the reasons are listed in the order of their values");

std::string_view ErrorField(stats::Reason reason) {
  return ErrorFields()[static_cast<size_t>(reason)];
}

std::string UpstreamField(std::string_view addr) {
  if (addr.empty()) return {};
  std::string out(kUpstreamHeader);
  out += ": ";
  out += addr;
  out += "\r\n";
  return out;
}

std::string_view ErrorToken(const http::fields& fields) {
  const auto it = fields.find(kErrorHeader);
  if (it == fields.end()) return {};
  const auto value = it->value();
  return std::string_view(value.data(), value.size());
}

}  // namespace tarvex::proxy
