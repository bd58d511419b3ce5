/*
 * Decides whether an exit node may dial a resolved TCP endpoint, and logs refusals. Forbidden
 * checks the port list first. Unless private targets are allowed, it then checks the node's own
 * addresses and the private-range predicate, and returns the reason text for the client or an
 * empty view. PrivateAddress tests IPv4 against a prefix table and IPv6 by its leading bits, and
 * sends IPv4-mapped IPv6 addresses through the IPv4 table so both spellings get one answer.
 */
#include "proxy/target_rules.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "log/log.h"

namespace tarvex::proxy {

namespace {

constexpr std::string_view kPrivateText =
    "target-forbidden: this exit node does not connect to loopback, private, "
    "link-local, shared or multicast addresses";
constexpr std::string_view kOwnText =
    "target-forbidden: this exit node does not connect to its own addresses";
constexpr std::string_view kPortText =
    "target-forbidden: this exit node does not connect to mail ports";

struct Range {
  uint32_t first;
  int bits;
};

// The IPv4 ranges that are not the internet.
constexpr std::array<Range, 9> kV4Ranges = {{
    {0x00000000, 8},   // 0.0.0.0/8: this network, unspecified
    {0x0A000000, 8},   // 10.0.0.0/8: private
    {0x64400000, 10},  // 100.64.0.0/10: carrier-grade NAT
    {0x7F000000, 8},   // 127.0.0.0/8: loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16: link-local, cloud metadata
    {0xAC100000, 12},  // 172.16.0.0/12: private
    {0xC0A80000, 16},  // 192.168.0.0/16: private
    {0xE0000000, 4},   // 224.0.0.0/4: multicast
    {0xF0000000, 4},   // 240.0.0.0/4: reserved, and the broadcast address
}};

bool PrivateV4(const boost::asio::ip::address_v4& a) {
  const uint32_t v = a.to_uint();
  return std::any_of(kV4Ranges.begin(), kV4Ranges.end(), [v](const Range& r) {
    const uint32_t mask = ~uint32_t{0} << (32 - r.bits);
    return (v & mask) == r.first;
  });
}

bool PrivateV6(const boost::asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) {
    return PrivateV4(boost::asio::ip::make_address_v4(
        boost::asio::ip::v4_mapped, a));
  }
  const auto bytes = a.to_bytes();
  return a.is_loopback() || a.is_unspecified() ||
         (bytes[0] & 0xFE) == 0xFC ||                       // fc00::/7
         (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) ||  // fe80::/10
         bytes[0] == 0xFF;                                   // multicast
}

}  // namespace

bool PrivateAddress(const boost::asio::ip::address& a) {
  return a.is_v4() ? PrivateV4(a.to_v4()) : PrivateV6(a.to_v6());
}

std::string_view ForbiddenPort(const TargetRules& rules, uint16_t port) {
  const auto& ports = rules.blocked_ports;
  if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
    return kPortText;
  }
  return {};
}

std::string_view Forbidden(const TargetRules& rules,
                           const boost::asio::ip::tcp::endpoint& to) {
  // The port rule holds even when allow_private is set, so mail ports stay closed in labs too.
  if (const auto why = ForbiddenPort(rules, to.port()); !why.empty()) {
    return why;
  }
  if (rules.allow_private) return {};
  // An IPv4-mapped form reaches the same host as the plain one.
  boost::asio::ip::address a = to.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                         a.to_v6());
  }
  // Own addresses are compared after unmapping, so ::ffff:a.b.c.d matches a plain IPv4 entry in
  // own.
  if (std::find(rules.own.begin(), rules.own.end(), a) != rules.own.end()) {
    return kOwnText;
  }
  // An empty is_private function skips the range check instead of being called.
  if (rules.is_private && rules.is_private(a)) return kPrivateText;
  return {};
}

void LogForbidden(const std::string& target, std::string_view user,
                  std::string_view why) {
  static std::mutex mu;
  static std::unordered_set<std::string> logged;
  {
    std::lock_guard l(mu);
    // Bounded: past this many the memory is worth more than the quiet.
    if (logged.size() >= 4096) logged.clear();
    // Deduplication is by target alone: the same target refused for a different user is not logged
    // a second time.
    if (!logged.insert(target).second) return;
  }
  log::Errorln("refused target " + target + " for user " + std::string(user) +
               ": " + std::string(why));
}

}  // namespace tarvex::proxy
