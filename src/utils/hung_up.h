// Whether the peer of a connection has closed its side, told without
// reading from it.
//
// A relay that is held up writing to a next hop that no longer reads does
// not read its own peer meanwhile, and the bytes that peer sent before it
// left may still wait unread in front of its end of stream; only the host
// can say that the end is there.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <poll.h>
#endif

namespace tarvex::utils {

// True when the peer of `s` has closed or reset the connection. Where the
// host cannot tell this without reading (Windows), always false.
inline bool PeerHungUp(boost::asio::ip::tcp::socket& s) {
#ifdef _WIN32
  (void)s;
  return false;
#else
  pollfd p{};
  p.fd = s.native_handle();
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#endif
}

}  // namespace tarvex::utils
