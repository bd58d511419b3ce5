// Health checks of the upstream nodes: one HTTP request to a node's health
// path, any answer meaning usable, within limits that keep a silent node
// from holding the check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "algo/algo.h"

namespace tarvex::controller {

inline constexpr std::string_view kHealthPath = "/tarvex_gate_health";

// Time limits of one health check. The connection set-up is bounded by the
// connect limit; the answer limit keeps a node that accepts and never
// answers from holding the check (and a request waiting on it) for ever.
struct HealthClient {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds answer = std::chrono::seconds(10);
};

// The health-check settings of the program.
extern HealthClient hc;

// The health URL of the node at `ip` ("host:port").
std::string HealthUrl(const std::string& ip);

// Asks the node at `ip` ("host:port") for its health path: any HTTP answer,
// whatever its status, means usable; no answer means not.
boost::asio::awaitable<bool> CheckIP(std::string ip);

// Checks `ips` one after another and starts the usable-address report
// without waiting for it. Returns the unusable and the usable entries, each
// in the order of `ips`.
boost::asio::awaitable<std::pair<algo::AuthIPS, algo::AuthIPS>> checkIPs(
    algo::AuthIPS ips);

}  // namespace tarvex::controller
