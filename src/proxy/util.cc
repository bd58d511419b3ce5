#include "proxy/util.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "log/log.h"

namespace tarvex::proxy {

const Error SecurityKeyMissingErr = Error::New(
    "security key is not set: give securityKey in the configuration or "
    "TARVEX_SECURITY_KEY in the environment");
const Error SecurityKeyLengthErr =
    Error::New("security key must be exactly 16 bytes");

const std::map<std::string, handerHeader, std::less<>> headerFilterList = {
    {"duration", &HeaderDurationTimeHander},
};

namespace {

constexpr size_t kBlock = 16;
// Parse errors echo what they could not read; these texts come from the
// network, so they are cut short and made printable before they reach a log.
constexpr size_t kMaxEchoed = 64;

std::string Echo(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxEchoed; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += text.size() > kMaxEchoed ? "\"..." : "\"";
  return out;
}

Error CryptoError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New("cipher failure");
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error::New(text.data());
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Sets up AES-128-CBC with the key as its own initialisation vector, the
// form every client and node of the service speaks. Padding is ours.
Error SetUpCipher(const std::string& key, bool encrypt, CipherCtx& ctx) {
  if (key.size() != kSecurityKeySize) {
    return Error::New("invalid key size " + std::to_string(key.size()));
  }
  ctx.reset(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return CryptoError();
  }
  return {};
}

// Runs whole blocks through the cipher; `in` is a multiple of 16 bytes.
Error RunCipher(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  out.assign(in.size() + kBlock, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx, o, &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, o + n, &tail) != 1) {
    return CryptoError();
  }
  out.resize(static_cast<size_t>(n + tail));
  return {};
}

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Base64Illegal(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// Strict standard base64: whole quanta of four, "=" only as the final
// padding, and unused bits zero, so one token has exactly one spelling.
Error Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return Base64Illegal(in.size() / 4 * 4);
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && last && j >= 2) {
        // "=" may only be followed by "=".
        if (j == 2 && in[i + 3] != '=') return Base64Illegal(i + 2);
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = Base64Value(c);
      if (v[j] < 0) return Base64Illegal(i + j);
    }
    const uint32_t q =
        static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
        static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    if ((pad == 1 && (q & 0xff) != 0) || (pad == 2 && (q & 0xffff) != 0)) {
      return Base64Illegal(i + 3 - pad);
    }
    out += static_cast<char>(q >> 16);
    if (pad < 2) out += static_cast<char>((q >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(q & 0xff);
  }
  return {};
}

// The first value of a field, or an empty text when there is none.
std::string_view FirstValue(const http::fields& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string_view()
                            : std::string_view(it->value());
}

// Difference of two seconds counts without signed overflow, however far
// apart a hostile token puts them.
bool WithinWindow(int64_t now, int64_t t) {
  const uint64_t d =
      now >= t ? static_cast<uint64_t>(now) - static_cast<uint64_t>(t)
               : static_cast<uint64_t>(t) - static_cast<uint64_t>(now);
  return d <= static_cast<uint64_t>(kSecurityWindowSeconds);
}

}  // namespace

ResolvedKey ResolveSecurityKey(std::string_view configured,
                               std::optional<std::string_view> env) {
  const std::string_view key =
      env.has_value() && !env->empty() ? *env : configured;
  if (key.empty()) return {{}, SecurityKeyMissingErr};
  if (key.size() != kSecurityKeySize) return {{}, SecurityKeyLengthErr};
  return {std::string(key), {}};
}

ResolvedKey ResolveSecurityKey(std::string_view configured) {
  // Read once at start-up, before any other task runs.
  const char* env = std::getenv(kSecurityKeyEnv);
  return ResolveSecurityKey(
      configured, env ? std::optional<std::string_view>(env) : std::nullopt);
}

int64_t SystemSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PKCS5Padding(std::string_view ciphertext, size_t blockSize) {
  std::string out(ciphertext);
  if (blockSize == 0 || blockSize > 255) return out;
  const size_t pad = blockSize - ciphertext.size() % blockSize;
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::string PKCS5UnPadding(std::string_view origData) {
  if (origData.empty()) return {};
  const size_t pad = static_cast<unsigned char>(origData.back());
  if (pad == 0 || pad > kBlock || pad > origData.size()) return {};
  for (size_t i = origData.size() - pad; i < origData.size(); ++i) {
    if (static_cast<unsigned char>(origData[i]) != pad) return {};
  }
  return std::string(origData.substr(0, origData.size() - pad));
}

Error ParseInt64(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  // from_chars takes a minus but not a plus; a plus must still be followed
  // by a digit ("+-5" is not a number).
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) {
    return Error::New("parsing " + Echo(text) + ": invalid syntax");
  }
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    // Only a full run of digits is "out of range"; "9x..." is bad syntax.
    const char* p = digits.data() + (digits.front() == '-' ? 1 : 0);
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (p == end)
      return Error::New("parsing " + Echo(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end) {
    return Error::New("parsing " + Echo(text) + ": invalid syntax");
  }
  out = v;
  return {};
}

SecurityCodec::SecurityCodec(std::string key, std::string user,
                             SecondsClock clock)
    : key_(std::move(key)), user_(std::move(user)), clock_(std::move(clock)) {}

std::string SecurityCodec::securityEncode() const {
  const int64_t now = clock_();
  {
    std::lock_guard l(memo_->mu);
    if (!memo_->made.empty() && memo_->made_at == now) return memo_->made;
  }
  const std::string plain = user_ + "/" + std::to_string(now);
  CipherCtx ctx;
  if (Error err = SetUpCipher(key_, true, ctx)) {
    log::Error("securityEncode fail : ", err);
    return {};
  }
  std::string cipher;
  if (Error err = RunCipher(ctx.get(), PKCS5Padding(plain, kBlock), cipher)) {
    log::Error("securityEncode fail : ", err);
    return {};
  }
  std::string token = Base64Encode(cipher);
  std::lock_guard l(memo_->mu);
  memo_->made_at = now;
  memo_->made = token;
  return token;
}

std::string SecurityCodec::securityDecode(std::string_view input) const {
  if (input.empty()) return {};
  {
    std::lock_guard l(memo_->mu);
    if (memo_->decoded_from == input) return memo_->decoded;
  }
  std::string cipher;
  if (Error err = Base64Decode(input, cipher)) {
    log::Error("base64 decode fail : ", err);
    return {};
  }
  CipherCtx ctx;
  if (Error err = SetUpCipher(key_, false, ctx)) {
    log::Error("securityDecode fail : ", err);
    return {};
  }
  if (cipher.empty() || cipher.size() % kBlock != 0) return {};
  std::string plain;
  if (Error err = RunCipher(ctx.get(), cipher, plain)) {
    log::Error("securityDecode fail : ", err);
    return {};
  }
  std::string text = PKCS5UnPadding(plain);
  if (!text.empty()) {
    std::lock_guard l(memo_->mu);
    memo_->decoded_from.assign(input);
    memo_->decoded = text;
  }
  return text;
}

bool SecurityCodec::securityOk(std::string_view security) const {
  const int64_t now = clock_();
  const size_t slash = security.find('/');
  if (slash == std::string_view::npos ||
      security.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  // User names of the service are 11-digit mobile numbers.
  if (slash != 11) return false;
  int64_t t = 0;
  if (Error err = ParseInt64(security.substr(slash + 1), t)) {
    log::Errorln(err);
    return false;
  }
  return WithinWindow(now, t);
}

bool SecurityCodec::securityFilter(const http::fields& headers) const {
  if (!securityOk(securityDecode(FirstValue(headers, kSecurityHeader)))) {
    log::Errorln("securityTimeOut false");
    return false;
  }
  return true;
}

Error HeaderDurationTimeHander(LocalHeaderInfo& hi, std::string_view value,
                               const LocalHeaderDefaults& defaults) {
  int64_t fallback = 0;
  if (!defaults.duration.empty() && ParseInt64(defaults.duration, fallback)) {
    fallback = 0;  // a bad configured default counts as none, silently
  }
  hi.Duration = fallback;
  if (value.empty()) return {};
  int64_t v = 0;
  if (Error err = ParseInt64(value, v)) return err;
  hi.Duration = v;
  return {};
}

LocalHeaderInfo LocalHeaderFilter(const http::fields& src,
                                  std::string_view default_duration) {
  LocalHeaderInfo hi;
  const LocalHeaderDefaults defaults{default_duration};
  for (const auto& [name, handler] : headerFilterList) {
    if (Error err = handler(hi, FirstValue(src, name), defaults)) {
      log::Errorln(err);
    }
  }
  return hi;
}

void copyHttpHeader(http::fields& dst, const http::fields& src) {
  if (&dst == &src) {
    // Appending to the set being walked would walk the new fields too.
    const http::fields snapshot = src;
    copyHttpHeader(dst, snapshot);
    return;
  }
  for (const auto& field : src) {
    dst.insert(field.name_string(), field.value());
  }
}

void addControlHeader(
    http::fields& r,
    const std::vector<std::pair<std::string, std::string>>& kv) {
  for (const auto& [name, value] : kv) r.insert(name, value);
}

namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void RemoveHopByHop(http::fields& f) {
  // The names are collected first: erasing while walking the Connection
  // values would pull the ground from under the walk.
  std::vector<std::string> named;
  for (auto [it, end] = f.equal_range(http::field::connection); it != end;
       ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view token = TrimOws(list.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : named) {
    // The length frames the body the relay passes on, whoever names it:
    // without it the next hop would read the body as a request or answer
    // of its own.
    if (http::string_to_field(name) == http::field::content_length) continue;
    f.erase(name);
  }
  // One walk over the fields: a lookup by name for each of these costs a
  // search of its own, on every head of both relays.
  for (auto it = f.begin(); it != f.end();) {
    switch (it->name()) {
      case http::field::connection:
      case http::field::proxy_connection:
      case http::field::keep_alive:
      case http::field::te:
      case http::field::transfer_encoding:
      case http::field::upgrade:
        it = f.erase(it);
        break;
      default:
        ++it;
    }
  }
}

void AddClientDefaults(http::fields& f, std::string_view method) {
  if (f.find(http::field::user_agent) == f.end()) {
    f.insert(http::field::user_agent, kDefaultUserAgent);
  }
  if (f.find(http::field::accept_encoding) == f.end() &&
      f.find(http::field::range) == f.end() && method != "HEAD") {
    f.insert(http::field::accept_encoding, "gzip");
  }
}

Error SplitHostPort(std::string_view text, std::string_view default_port,
                    HostPort& out, bool allow_zero) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Error::New("address " + Echo(text) + ": missing ']'");
    }
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Error::New("address " + Echo(text) +
                          ": unexpected text after ']'");
      }
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.rfind(':');
             colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error::New("address " + Echo(text) + ": too many colons");
    }
  }
  if (port.empty()) port = default_port;
  unsigned number = 0;
  bool ok = IsDigits(port) && port.size() <= 5;
  if (ok) {
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    ok = number <= 65535 && (number > 0 || allow_zero);
  }
  if (!ok) return Error::New("address " + Echo(text) + ": invalid port");
  out.host.assign(host);
  out.port = std::to_string(number);
  return {};
}

Error ParseTarget(std::string_view target, Target& out) {
  out = Target{};
  if (!target.empty() && target.front() == '/') {
    out.path.assign(target);
    return {};
  }
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Error::New("parse " + Echo(target) + ": not a URL");
  }
  for (char c : target.substr(0, sep)) {
    const char l = Lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' ||
          l == '-' || l == '.')) {
      return Error::New("parse " + Echo(target) + ": invalid scheme");
    }
    out.scheme += l;
  }
  std::string_view rest = target.substr(sep + 3);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  // User information is never passed on to the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A scheme the relays do not speak still parses; fetching it fails later.
  const bool known = out.scheme == "https" || out.scheme == "http";
  const std::string_view default_port = out.scheme == "https"  ? "443"
                                        : out.scheme == "http" ? "80"
                                                               : "0";
  if (Error err = SplitHostPort(authority, default_port, out.host_port,
                                /*allow_zero=*/!known)) {
    return err;
  }
  if (out.host_port.host.empty()) {
    return Error::New("parse " + Echo(target) + ": missing host");
  }
  out.authority.assign(authority);
  if (path_at == std::string_view::npos) {
    out.path = "/";
  } else {
    std::string_view path = rest.substr(path_at);
    // A fragment is the application's own business, never sent.
    path = path.substr(0, path.find('#'));
    out.path = path.empty() || path.front() != '/' ? "/" + std::string(path)
                                                   : std::string(path);
  }
  return {};
}

std::string_view TargetPath(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    const size_t sep = target.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string_view rest = target.substr(sep + 3);
    const size_t path_at = rest.find_first_of("/?");
    if (path_at == std::string_view::npos) return {};
    target = rest.substr(path_at);
  }
  return target.substr(0, target.find('?'));
}

std::string LastErrorPiece(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return "!";
  return std::string(text.substr(colon + 1));
}

}  // namespace tarvex::proxy
