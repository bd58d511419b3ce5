// Message heads in the fuzz targets of the relays: read from bytes the way
// the servers read them from a connection, and compared hop by hop.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <string_view>

#include "proxy/head.h"
#include "proxy/node.h"
#include "proxy/token.h"
#include "proxy/util.h"

namespace tarvex::fuzz {

// The next hop refuses heads beyond its own limit; a relayed head may grow
// past the first hop's limit by the fields the relay adds, which is no fault
// of the framing looked at here.
inline constexpr uint32_t kNextHopHeaderLimit = 1024 * 1024;

// Reads the head at the front of `bytes` into `p`; false when `bytes` does
// not begin with a whole, well-formed head.
template <bool isRequest>
bool ReadHead(std::string_view bytes,
              proxy::http::parser<isRequest, proxy::http::buffer_body>& p,
              uint32_t header_limit = proxy::kHeaderLimit) {
  p.header_limit(header_limit);
  p.body_limit(boost::none);
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  return !ec && p.is_header_done();
}

// Interim answers (1xx but 101) are passed over by the relays, not relayed.
inline bool IsInterim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

}  // namespace tarvex::fuzz
