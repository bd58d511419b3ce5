// The local entry proxy: every request of a local application gets an
// upstream node from the controller and is relayed through it, a plain
// request as a proxy request and CONNECT as a tunnel.
//
// Its environment takes its collaborators as arguments: the program builds
// it from the controller and the configuration (server.cc); tests build it
// from fakes and serve on acceptors bound to 127.0.0.1:0 of an io_context
// of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/answer_waits.h"
#include "controller/controller.h"
#include "proxy/asker.h"
#include "proxy/conn.h"
#include "proxy/head.h"
#include "proxy/token.h"
#include "stats/stats.h"

namespace tarvex::proxy {

// The entry proxy's wait after an empty upstream answer.
inline constexpr std::chrono::milliseconds kRetryWait{500};
inline constexpr int kUpstreamAttempts = 3;

using GetProxyIpFn = std::function<asio::awaitable<controller::ProxyIpResult>(
    const std::string& url, int64_t duration)>;
using RetryProxyIpFn =
    std::function<asio::awaitable<controller::ProxyIpResult>(
        const std::string& url, int64_t duration, const std::string& failed)>;

struct EntryEnv {
  GetProxyIpFn get_proxy_ip;
  // Another upstream than `failed` for a request whose node failed before
  // the application was sent anything: a hand-out without a turn of the
  // rate. None: no request is retried.
  RetryProxyIpFn get_retry_ip;
  // Where requests waiting on a node are ended when a health check finds
  // the node unusable; none: they wait for the node.
  controller::AnswerWaits* answer_waits = nullptr;
  // The configured default of the `duration` header.
  std::function<std::string()> default_duration;
  std::shared_ptr<const SecurityCodec> codec;
  // Connections to the nodes are made on the io_context of the
  // application's connection, outside its strand: they move between
  // requests.
  NodePool* pool = nullptr;
  Duration retry_wait = kRetryWait;
  Duration head_timeout = kRequestHeadTimeout;
  Duration node_dial = kDialTimeout;
  Duration tunnel_dial = DailTimeOut;
  // How long a node may take to answer a request's head once it has it
  // whole; zero: as long as it likes, for its answer waits on the site's.
  Duration node_answer = Duration::zero();
  // Whether an application's connection carries its next request once an
  // answer has ended cleanly; false: one request per connection.
  bool keep_app_connections = true;
};

// An application's connection across one of its requests: whether it may
// carry the next one, and whether it will.
struct KeepApp {
  // The configuration and the request let the connection stay.
  bool allowed = false;
  // The request came in HTTP/1.0, where a connection that stays is said so.
  bool http10 = false;
  // An answer went out whole and framed after the request was read whole:
  // the connection waits for the next request.
  bool kept = false;

  // Whether an answer may leave the connection for the next request: the
  // request `r` has been read whole, so the next one starts where it ends.
  bool MayStay(const RequestParser& r) const { return allowed && r.is_done(); }
  // The Connection line of an answer that leaves the connection as `stay`
  // says.
  std::string_view Field(bool stay) const {
    if (!stay) return "Connection: close\r\n";
    return http10 ? "Connection: keep-alive\r\n" : "";
  }
};

// Writes a reply of the entry proxy's own, counted by the caller. It leaves
// the connection for the next request when `keep` allows and nothing of
// the request is left unread; anything else closes it after the reply.
asio::awaitable<void> OwnReply(tcp::socket& w, const RequestParser& r,
                               KeepApp& keep, unsigned status,
                               std::string_view body, std::string_view fields);

// A node's failure of a request before the application was sent anything,
// and the reply the application gets unless another node serves it.
struct NodeFault {
  unsigned status = 502;
  std::string body;
  stats::Reason reason = stats::Reason::kNodeUnreachable;
  // The request may go to another node: it can be sent whole again, and
  // either nothing of it can have reached the node's site or sending it
  // twice does no harm.
  bool retryable = false;
};

// Relays a plain request through the node at `proxyIp` and copies its
// answer back under the cap. A failure of the node before the application
// was sent anything comes back as a fault, with nothing written. `held`,
// when given, is the request's whole body, already read: it goes out with
// the head.
// `keep.kept` says whether the answer left the connection for the next
// request.
asio::awaitable<std::optional<NodeFault>> proxyRequest(
    Asker app, RequestParser& r, const std::string& proxyIp, int64_t max_f,
    const EntryEnv& env, const std::optional<std::string>& held,
    KeepApp& keep);

// Opens a tunnel through the node at `proxyIp` for a CONNECT request and
// copies both ways, each direction under the cap. A failure of the node
// before the tunnel was announced comes back as a fault, with nothing
// written; what the application sent after its head is still held then.
asio::awaitable<std::optional<NodeFault>> proxyHttpsRequest(
    Asker app, RequestParser& r, const std::string& proxyIp, int64_t max_f,
    const EntryEnv& env);

// Whether the remote address text names the local host.
bool IsLoalhost(std::string_view remote_addr);

// Serves the local entry proxy on `acceptor` until accepting fails for
// good, on `lanes`: a connection carries request after request while its
// answers end cleanly, unless `env` says one request per connection.
asio::awaitable<void> ServeEntry(tcp::acceptor acceptor,
                                 std::shared_ptr<const EntryEnv> env,
                                 Lanes lanes = {});

}  // namespace tarvex::proxy
