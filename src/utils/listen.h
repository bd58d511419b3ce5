// How listening sockets are opened on this host.
//
// On POSIX hosts a server sets SO_REUSEADDR so that it can listen again at
// once after a restart, while connections of its previous run still linger
// in TIME_WAIT. On Windows the same option lets a second program take a
// port that is in use, so there it stays off and a busy port is an error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "utils/error.h"

namespace tarvex::utils {

#ifdef _WIN32
inline constexpr bool kListenReuseAddress = false;
#else
inline constexpr bool kListenReuseAddress = true;
#endif

// Opens, binds and listens `acceptor` on `ep`; the error names the step
// that failed ("bind: Address already in use").
inline Error OpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                          const boost::asio::ip::tcp::endpoint& ep) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  std::string step = "socket";
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // Every local address means the IPv4 ones too.
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
  }
  if (!ec && kListenReuseAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Error::New(step + ": " + ec.message());
  return {};
}

}  // namespace tarvex::utils
