// How outbound connections from a chosen local address are made on this
// host.
//
// An exit server connects out from its configured address. Binding that
// address with port 0 makes the system pick the local port at bind time,
// when it cannot yet tell which destination the port will be used for: every
// connection in TIME_WAIT then blocks its port for all destinations, and
// under a few thousand connections a second the ports run out. Where the
// host allows it, the choice waits for the connect, which may reuse a port
// for any other destination.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#ifdef __linux__
#include <netinet/in.h>
#endif

namespace tarvex::utils {

// Call on an open socket before binding it to a local address with port 0.
// Where the host has no such choice, binding works as before.
inline void DeferLocalPortChoice(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__) && defined(IP_BIND_ADDRESS_NO_PORT)
  using NoPort =
      boost::asio::detail::socket_option::boolean<IPPROTO_IP,
                                                  IP_BIND_ADDRESS_NO_PORT>;
  boost::system::error_code ignored;
  socket.set_option(NoPort(true), ignored);
#else
  (void)socket;
#endif
}

}  // namespace tarvex::utils
