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
#include <netinet/tcp.h>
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

// Has the host probe an idle connection, so that a peer whose host vanished
// (powered off, unplugged) is found within about 14 s of silence, sooner
// than a kept connection's idle limit, rather than when a request written
// onto it waits for an answer that cannot come.
inline void ProbeIdlePeer(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using Idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP,
                                                          TCP_KEEPIDLE>;
  using Interval =
      boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count =
      boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket.set_option(Idle(5), ignored);      // seconds of silence
  socket.set_option(Interval(3), ignored);  // seconds between probes
  socket.set_option(Count(3), ignored);     // unanswered probes
#endif
}

}  // namespace tarvex::utils
