// A loopback HTTP peer that answers every request with fixed bytes, or never
// answers at all, and keeps what it received: for the admin replies that a
// real admin server would not give.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex::algo::testing {

class CannedServer {
 public:
  // An empty `response` holds each connection open without answering. With
  // `tls` the peer speaks TLS with a fresh self-signed certificate for
  // 127.0.0.1, which no system trusts.
  explicit CannedServer(std::string response, bool tls = false);
  ~CannedServer();

  uint16_t Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT/"
  // The request heads and bodies received so far, as raw text.
  std::vector<std::string> Received();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::algo::testing
