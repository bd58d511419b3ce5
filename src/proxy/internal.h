// Inside the proxy engine: what the entry proxy, the client relays and the
// exit servers share, and the servers in a form that takes its collaborators
// as arguments.
//
// The program builds the environments from the controller and the
// configuration (server.cc); tests build them from fakes and serve on
// acceptors bound to 127.0.0.1:0 of an io_context of their own.
//
// Every connection is one coroutine on a strand of its own; the tunnels add
// two transfer coroutines on that strand. Bodies stream through 32 KiB
// blocks (copy.h) and are framed afresh for the next hop: a length stays a
// length, chunks stay chunks, and a body that ends with its connection goes
// on in chunks to an HTTP/1.1 peer.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/answer_waits.h"
#include "controller/controller.h"
#include "proxy/copy.h"
#include "proxy/asker.h"
#include "proxy/body.h"
#include "proxy/conn.h"
#include "proxy/entry.h"
#include "proxy/node.h"
#include "proxy/relay.h"
#include "proxy/head.h"
#include "proxy/proxy.h"
#include "proxy/replies.h"
#include "proxy/target_rules.h"
#include "proxy/token.h"
#include "proxy/util.h"
#include "stats/stats.h"
#include "utils/conn_pool.h"

namespace boost::asio {
namespace ssl {
class context;
template <typename Stream>
class stream;
}  // namespace ssl
}  // namespace boost::asio

namespace tarvex::proxy {

}  // namespace tarvex::proxy
