// Shared pieces of the proxy engine: the security token and the headers.
//
// A client puts a fresh token into every request it relays (header
// `security_auth`); an exit node serves a request only when that token
// decodes with the deployment's shared 16-byte key and names a moment within
// 300 seconds of the node's clock. `SecurityCodec` makes, decodes and checks
// tokens; it holds the key, the user name and the clock and is read-only once
// built, so request tasks share it without a lock.
//
// The header helpers read the local control headers an application may send
// (`duration`), and copy or add header fields without dropping values.
//
//   auto key = ResolveSecurityKey(cfg_key);      // env overrides the file
//   SecurityCodec codec(key.key, user);
//   req.insert(kSecurityHeader, codec.securityEncode());
//   if (!codec.securityFilter(req)) return;      // on the node
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tarvex::proxy {

namespace http = boost::beast::http;

// Request headers that carry the token and the client's size cap in MiB.
inline constexpr std::string_view kSecurityHeader = "security_auth";
inline constexpr std::string_view kFlowHeader = "max_flow";

// A token is good this many seconds either side of the moment it names.
inline constexpr int64_t kSecurityWindowSeconds = 300;
inline constexpr size_t kSecurityKeySize = 16;
inline constexpr const char* kSecurityKeyEnv = "TARVEX_SECURITY_KEY";

// Key resolution failures. Their texts never carry the key.
extern const Error SecurityKeyMissingErr;
extern const Error SecurityKeyLengthErr;

struct ResolvedKey {
  std::string key;
  Error err;
};

// Picks the shared token key: `env` when it is set and not empty, otherwise
// the configured value. A missing key or one that is not exactly 16 bytes is
// an error; the key is then empty, so no token can be made or accepted.
ResolvedKey ResolveSecurityKey(std::string_view configured,
                               std::optional<std::string_view> env);
// As above, reading `env` from the process environment (kSecurityKeyEnv).
ResolvedKey ResolveSecurityKey(std::string_view configured);

// Whole seconds since 1970-01-01 00:00:00 UTC.
using SecondsClock = std::function<int64_t()>;
int64_t SystemSeconds();

// Appends p bytes of value p, p = blockSize - len % blockSize (1..blockSize).
// `blockSize` must be 1..255; any other value returns the text unchanged.
std::string PKCS5Padding(std::string_view ciphertext, size_t blockSize);
// Cuts the padding off decrypted text. Returns an empty text when the
// padding is not well formed: a last byte of 0, one larger than the block
// size or the text, or pad bytes that disagree with it.
std::string PKCS5UnPadding(std::string_view origData);

class SecurityCodec {
 public:
  // `key` should be 16 bytes; with any other length every token operation
  // fails (and says so in the log) rather than using a weakened key.
  SecurityCodec(std::string key, std::string user,
                SecondsClock clock = SystemSeconds);

  // Makes a token for "user/now"; an empty text when encryption fails.
  // Within one second the token is the same, so it is made once a second.
  std::string securityEncode() const;
  // Returns the token's plaintext, or an empty text on any failure. A
  // client's token changes once a second: the last one decoded is kept.
  std::string securityDecode(std::string_view input) const;
  // Tests a plaintext: exactly "<11 bytes>/<decimal seconds>" within the
  // window of the clock.
  bool securityOk(std::string_view security) const;
  // Checks the first `security_auth` value of a request's headers. Leaves
  // the headers as they are.
  bool securityFilter(const http::fields& headers) const;
  // Whether tokens can be made and checked at all: the key is usable.
  bool HasKey() const { return key_.size() == kSecurityKeySize; }

 private:
  // The last token made and the last one decoded, shared by copies.
  struct Memo {
    std::mutex mu;
    int64_t made_at = 0;
    std::string made;  // empty: none yet
    std::string decoded_from;
    std::string decoded;
  };

  std::string key_;
  std::string user_;
  SecondsClock clock_;
  std::shared_ptr<Memo> memo_ = std::make_shared<Memo>();
};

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
