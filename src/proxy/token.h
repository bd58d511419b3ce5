// The security token between a client and its exit nodes.
//
// A client puts a fresh token into every request it relays (header
// `security_auth`); an exit node serves a request only when that token
// decodes with the deployment's shared 16-byte key and names a moment within
// 300 seconds of the node's clock. `SecurityCodec` makes, decodes and checks
// tokens; it holds the key, the user name and the clock and is read-only once
// built, so request tasks share it without a lock.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace tarvex::proxy {

namespace http = boost::beast::http;

// Request header that carries the token.
inline constexpr std::string_view kSecurityHeader = "security_auth";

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

}  // namespace tarvex::proxy
