// Shared pieces of the proxy engine: the headers.
//
// The header helpers read the local control headers an application may send
// (`duration`), and copy or add header fields without dropping values. The
// token that travels in a header of its own is proxy/token.h's.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tarvex::proxy {

namespace http = boost::beast::http;

// Request header that carries the client's size cap in MiB.
inline constexpr std::string_view kFlowHeader = "max_flow";

// The first value of a field, or an empty text when there is none.
std::string_view FirstValue(const http::fields& fields, std::string_view name);

// Reads a signed decimal 64-bit integer with an optional leading sign; the
// whole text must be the number.
Error ParseInt64(std::string_view text, int64_t& out);

// Settings a local application may give per request through headers.
struct LocalHeaderInfo {
  int64_t Duration = 0;  // holding time in seconds; 0 asks for dynamic
};

// What applies when a request gives no local header: the configured
// options, as text.
struct LocalHeaderDefaults {
  std::string_view duration;
};

// One local header handler: fills `hi` from the header's value (empty when
// the request lacks the header).
using handerHeader = Error (*)(LocalHeaderInfo& hi, std::string_view value,
                               const LocalHeaderDefaults& defaults);

// Local control header name to its handler; fixed at program start.
extern const std::map<std::string, handerHeader, std::less<>> headerFilterList;

// Sets `Duration` to the configured default (0 when that is empty or not a
// number), then to the header's value when there is one. A value that is not
// a number is returned as an error and the default stays.
Error HeaderDurationTimeHander(LocalHeaderInfo& hi, std::string_view value,
                               const LocalHeaderDefaults& defaults);

// Reads the local control headers of a request; a bad one is logged and its
// default kept. The headers stay on the request.
LocalHeaderInfo LocalHeaderFilter(const http::fields& src,
                                  std::string_view default_duration);

// Appends every value of every field of `src` to `dst`, after any values
// `dst` already holds under the same name.
void copyHttpHeader(http::fields& dst, const http::fields& src);

// Appends each name/value pair to a request's headers (a request is a
// field set, so `r` may be the request itself).
void addControlHeader(
    http::fields& r,
    const std::vector<std::pair<std::string, std::string>>& kv);

// The User-Agent a relayed request carries when the application sent none.
inline constexpr std::string_view kDefaultUserAgent = "tarvex/v1.1.0526";

// Removes the fields that concern one connection only (RFC 9110 7.6.1):
// every field the Connection header names, then Connection,
// Proxy-Connection, Keep-Alive, TE, Transfer-Encoding and Upgrade. The
// relays frame each body afresh for the next hop.
void RemoveHopByHop(http::fields& f);

// Adds what the relays' HTTP client adds to every request it sends: the
// default User-Agent when there is none, and "Accept-Encoding: gzip" when
// there is no Accept-Encoding and no Range and the method is not HEAD.
void AddClientDefaults(http::fields& f, std::string_view method);

struct HostPort {
  std::string host;  // without brackets for IPv6
  std::string port;
};

// Splits "host:port" or "[v6]:port"; a missing port is `default_port`. The
// port must be a number from 1 to 65535 (0 when `allow_zero`). An empty host
// is allowed (any local address).
Error SplitHostPort(std::string_view text, std::string_view default_port,
                    HostPort& out, bool allow_zero = false);

// A request-target taken apart.
struct Target {
  std::string scheme;     // lower case; empty for origin-form
  std::string authority;  // host[:port] as written; empty for origin-form
  HostPort host_port;     // the scheme's port when the URL names none
  std::string path;       // path and query; "/" when the URL has none
};

// Parses an absolute-form target ("scheme://authority[/path][?query]") or
// an origin-form one ("/path[?query]"). Anything else, an authority without
// a host or with a bad port included, is an error.
Error ParseTarget(std::string_view target, Target& out);

// The path of a target without its query ("/a" for "http://h/a?b").
std::string_view TargetPath(std::string_view target);

// The last ":"-separated piece of an error text, or "!" when it has no
// colon: what the plain relay's failure line shows.
std::string LastErrorPiece(std::string_view text);

}  // namespace tarvex::proxy
