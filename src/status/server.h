// The status server: live figures of the running program on 127.0.0.1.
//
// A small HTTP server, apart from the data path on an io_context and thread
// of its own, serves four paths:
//   /             a page that draws /status.json and refreshes itself;
//   /status.json  the counters, the plan, the upstream nodes and the exit
//                 servers as JSON (docs/status.md);
//   /metrics      the same in the Prometheus text format;
//   /proxy.pac    a proxy auto-config file for browsers.
// It reads what the program reports to `stats::Global()`, needs no token and
// reaches nothing on the network. It answers only requests whose Host names
// the loopback address or localhost, so that a web page cannot read it
// through a name that it points at 127.0.0.1.
//
//   const std::string url = status::StartStatusServer(cfg);  // after Load
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "status/render.h"
#include "stats/stats.h"

namespace tarvex::status {

// What one status server reads and shows.
struct StatusEnv {
  stats::Registry* registry = nullptr;
  StatusInfo info;
  std::function<int64_t()> now;  // Unix seconds; empty: the system clock
};

// Serves the status paths on `acceptor` until it is closed. Also keeps the
// once-a-second readings behind the request rates, on the same executor.
boost::asio::awaitable<void> ServeStatus(
    boost::asio::ip::tcp::acceptor acceptor,
    std::shared_ptr<const StatusEnv> env);

// Starts the status server of the program on 127.0.0.1 at the configured
// `statusPort` (0: off) on a thread of its own, and lists the configured
// exit servers in node modes so that they show before their first request.
// Returns the page's address ("http://127.0.0.1:3001/"), or empty when it is
// off or cannot listen; a port that cannot be used is a warning in the log
// and on standard error, never fatal.
std::string StartStatusServer(const config::ClientConfig& cfg);

}  // namespace tarvex::status
