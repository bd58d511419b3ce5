// Trusted roots for TLS clients.
//
// The program verifies every server certificate it meets (an https admin
// server, an https target fetched by a node) against the host system's
// trusted roots: the default OpenSSL locations on POSIX hosts, the system
// certificate store on Windows.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvex::utils {

// Adds the system's trusted root certificates to `ctx`'s verify store.
// Returns false when none could be loaded.
bool LoadTrustRoots(SSL_CTX* ctx);

}  // namespace tarvex::utils
