// Connections as both proxies make and take them: dialling out within a
// limit, the accept loop that hands each connection to a lane, the watch on
// connections still waiting for a head, the kept connections to the nodes,
// and the orderly end of a client connection.
//
// Every connection is one coroutine on a strand of its own; the tunnels add
// two transfer coroutines on that strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "proxy/head.h"
#include "proxy/target_rules.h"
#include "proxy/util.h"
#include "utils/conn_pool.h"
#include "utils/memory.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tarvex::proxy {

// Connect limit of a tunnel to its target or through a node.
inline constexpr std::chrono::seconds DailTimeOut{10};
// Connect limit of a plain request's connection.
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// Both proxies drop a connection that has not sent a whole request head
// this long after it opened or after the previous response.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};
// Idle keep-alive connections to one node, and how long one may idle.
inline constexpr size_t kPoolIdlePerNode = 32;
inline constexpr std::chrono::seconds kPoolIdleLimit{15};

struct DialResult {
  boost::system::error_code ec;
  std::string text;  // what failed, in the program's words; empty on success
};

// Connects `socket` to `to` within `timeout`, name lookup included. With
// `local`, every attempt is made from that address (its port 0: any port).
// With `rules`, only addresses the rules allow are tried: when the name
// gives no other, the result is `access_denied` with the rule's words.
asio::awaitable<DialResult> Dial(tcp::socket& socket, const HostPort& to,
                                 const tcp::endpoint* local, Duration timeout,
                                 const TargetRules* rules = nullptr);

// "1.2.3.4:80", "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep);

// Ends a client connection after its reply: the reply goes out whole even
// when the request's body was never read (`unread`).
asio::awaitable<void> EndConnection(tcp::socket& s, bool unread);

// Logs the exception that ended a connection's or a server's coroutine.
void LogSessionEnd(std::exception_ptr e);

// Runs small jobs that must not hold up a data path thread: disk flushes,
// giving memory back.
asio::thread_pool& Background();

// Gives memory back once the work is done: every connection and request of
// both servers notes its beginning and end here, the kept-connection pools
// their emptying. Its checks and trims run on Background().
utils::IdleMemory& ProgramMemory();

// Idle keep-alive connections to the nodes, for reuse by later requests.
using NodePool = utils::ConnPool;

// The pool settings of the relays.
NodePool::Options NodePoolOptions();

// Where a server's connections are served: each goes to the next of
// `executors` in turn (none: the acceptor's own), on a strand of its own
// unless each of them is run by one thread, which keeps a connection's work
// in order by itself.
struct Lanes {
  std::vector<asio::any_io_executor> executors;
  bool one_thread_each = false;
};

// A connection waiting for a request head. While descriptors run short,
// the one that has waited longest is closed first: it is the likeliest to
// be idle, and closing it frees a descriptor for work under way.
class HeadWait {
 public:
  explicit HeadWait(tcp::socket& s);
  ~HeadWait();
  HeadWait(const HeadWait&) = delete;
  HeadWait& operator=(const HeadWait&) = delete;

 private:
  uint64_t id_;
};

// Closes the connection that has waited longest for a request head, on its
// own executor; false when none waits.
bool CloseLongestHeadWait();
// How many connections wait for a request head now.
size_t HeadWaitCount();

using SessionFn =
    std::function<asio::awaitable<void>(tcp::socket, const tcp::endpoint&)>;

// Accepts connections for ever and runs `session` for each on `lanes`. A
// passing failure (out of descriptors, a peer gone before the accept)
// pauses briefly; any other ends the server with one log line.
asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor,
                                 std::string listen_text, SessionFn session,
                                 Lanes lanes);

}  // namespace tarvex::proxy
