// Where an exit node connects on behalf of a client. The node runs on its
// owner's machine, inside the owner's networks; the token proves only that
// the client holds the deployment's shared key, which every client holds.
// So a node carries traffic to the internet and nowhere else: not to its
// own machine's services, the home or office network behind it, cloud
// metadata, or mail ports (a residential address that sends spam is
// blacklisted, and its owner pays for it).
//
// The rule is applied to the address actually dialled, after name
// resolution, and the connection is made to that very address: every
// spelling of an address (decimal, octal, hexadecimal, short forms) and
// every name that resolves into a forbidden range is caught, and no second
// lookup can change the answer.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::proxy {

// Whether `a` lies in a range that is not the internet: loopback,
// unspecified, private, link-local, carrier-grade NAT, multicast,
// broadcast, or any of these as an IPv4-mapped IPv6 address.
bool PrivateAddress(const boost::asio::ip::address& a);

struct TargetRules {
  // Labs, and networks where a private range is the internet.
  bool allow_private = false;
  std::vector<uint16_t> blocked_ports{25, 465, 587};
  // The node's own listening addresses.
  std::vector<boost::asio::ip::address> own;
  // Which addresses count as private; a test may stand in another.
  std::function<bool(const boost::asio::ip::address&)> is_private =
      PrivateAddress;
};

// Why the node does not connect to `port` whatever address it names; empty
// when it may.
std::string_view ForbiddenPort(const TargetRules& rules, uint16_t port);
// Why the node does not connect to `to`, in words the client is given;
// empty when it may.
std::string_view Forbidden(const TargetRules& rules,
                           const boost::asio::ip::tcp::endpoint& to);

// Logs a refused target once for the life of the process (a crawler would
// repeat it thousands of times), with the account user that asked.
void LogForbidden(const std::string& target, std::string_view user,
                  std::string_view why);

}  // namespace tarvex::proxy
