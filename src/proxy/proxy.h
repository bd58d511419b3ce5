// The proxy engine: the local entry proxy and the exit servers.
//
// `StarHttpProxy` starts the local HTTP/HTTPS forward proxy on 127.0.0.1 at
// the configured port and, in the node modes, one exit server per configured
// server address. The entry proxy asks the controller for an upstream node
// for every request, adds the security token and the plan's size cap, and
// relays the request through the node: plain requests as proxy requests,
// CONNECT as a tunnel. An exit server answers the health path, serves only
// requests with a good token and makes every outbound connection from its
// own address.
//
// All connections run as coroutines on one io_context served by a thread
// per core; the function returns once the servers are under way.
//
//   proxy::SetSecurityCodec(proxy::SecurityCodec(key, user));
//   proxy::StarHttpProxy();  // from the running state's task
#pragma once

#include "proxy/token.h"

namespace tarvex::proxy {

// Installs the token codec shared by every relay and exit server. Call once
// at start-up, before `StarHttpProxy`; without it no token can be made or
// accepted.
void SetSecurityCodec(SecurityCodec codec);

// Starts the local entry proxy and, in the modes "Nod" and "Own", the exit
// servers, each in a task of its own, and returns. A server that cannot
// listen logs why and stays down; the others go on.
void StarHttpProxy();

}  // namespace tarvex::proxy
