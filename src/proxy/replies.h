// What the entry proxy and the exit servers say themselves: the texts of
// their own replies, and the `Tarvex-Error` header that names on each of
// them whose fault it is. The README's table of `Tarvex-Error` tokens
// reads against this one.
#pragma once

#include <string>
#include <string_view>

#include "proxy/util.h"
#include "stats/stats.h"

namespace tarvex::proxy {

// What both proxies answer when a tunnel stands.
inline constexpr std::string_view kTunnelEstablished =
    "HTTP/1.0 200 OK\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Refusal texts of the entry proxy and the exit servers.
inline constexpr std::string_view kNoProxyText = "不能获取代理，请联系管理员";
inline constexpr std::string_view kNotSupportedText = "不支持该功能";
// The entry proxy's answer while it has no usable token key: no node would
// take what it sends.
inline constexpr std::string_view kNoKeyText =
    "tarvex has no usable security key, so no node would accept this "
    "request: set the 16-byte key the service provides as securityKey in "
    "the configuration file or in the environment variable "
    "TARVEX_SECURITY_KEY, then restart tarvex";
inline constexpr std::string_view kLocalAddressText =
    "代理失败（0x00002），请联系管理员";
inline constexpr std::string_view kFetchFailedText =
    "代理失败（0x00003），请联系管理员";
// An answer whose transfer codings an HTTP/1.0 client cannot be given.
inline constexpr std::string_view kUnframableText =
    "the answer's transfer coding cannot be passed on to an HTTP/1.0 client";
// An answer whose Transfer-Encoding is not a list of codings.
inline constexpr std::string_view kUnreadableCodingText =
    "the answer's transfer coding cannot be read";
// What the application hears instead of the node's empty answer to a token
// it refused: that answer would otherwise read as a site's empty success.
inline constexpr std::string_view kTokenRefusedText =
    "the node refused tarvex's security token: either the security key "
    "(securityKey) differs between this client and the node, or the clock of "
    "one of them is off by more than 300 seconds";

// ---------------------------------------------------------------------------
// Fault attribution

// Names, on every reply that the entry proxy or an exit server makes itself,
// whose fault it is: one token of those below. Relayed answers of targets
// never carry it, so a crawler tells a proxy failure from a site's answer.
inline constexpr std::string_view kErrorHeader = "Tarvex-Error";
// Names the node that served an answer to the application, relayed or not.
inline constexpr std::string_view kUpstreamHeader = "Tarvex-Upstream";

// The header line "Tarvex-Error: <token>\r\n" of a reason: every token is
// the label of a reason of the status page (stats::kReasons), so every
// reply that names a fault is counted there. It lives as long as the
// program.
std::string_view ErrorField(stats::Reason reason);
// The header line "Tarvex-Upstream: <addr>\r\n"; none for no address.
std::string UpstreamField(std::string_view addr);
// The token a message carries in `Tarvex-Error`, or an empty text.
std::string_view ErrorToken(const http::fields& fields);

}  // namespace tarvex::proxy
