/*
 * Makes and checks the time-stamped tokens that exit nodes require. Encoding pads "user/seconds"
 * in PKCS5 style, runs it through OpenSSL AES-128-CBC with OpenSSL's own padding turned off, and
 * writes strict base64. Decoding runs the same steps backwards, and securityOk then checks the
 * plaintext's shape and clock window. Key, user and clock are fixed at construction, while the
 * last token made and the last token decoded live in a mutex-guarded memo that copies share.
 */
#include "proxy/token.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "log/log.h"
#include "proxy/util.h"

namespace tarvex::proxy {

const Error SecurityKeyMissingErr = Error::New(
    "security key is not set: give securityKey in the configuration or "
    "TARVEX_SECURITY_KEY in the environment");
const Error SecurityKeyLengthErr =
    Error::New("security key must be exactly 16 bytes");

namespace {

constexpr size_t kBlock = 16;

// Takes the oldest queued OpenSSL error and empties the queue, so a stale entry cannot be reported
// for a later failure. An empty queue gives a generic text.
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
  // Update may write up to one block more than its input, hence the 16 spare bytes. With padding
  // off, Final writes nothing and fails on a partial block, and the resize trims the output to
  // what was written.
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
  // A one-byte tail gives two characters and "==", a two-byte tail three characters and "=". For
  // example, 5 bytes encode to 8 characters ending in one "=".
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
      // Outside the last quantum, or in its first two places, "=" falls through to Base64Value and
      // is rejected as illegal.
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
    // One pad leaves 16 data bits, so the low 8 bits of q must be zero; two pads leave 8 data
    // bits, so the low 16 must be zero. "QQ==" gives q 0x410000 and decodes to 'A', while "QR=="
    // gives 0x411000 and is refused.
    if ((pad == 1 && (q & 0xff) != 0) || (pad == 2 && (q & 0xffff) != 0)) {
      return Base64Illegal(i + 3 - pad);
    }
    out += static_cast<char>(q >> 16);
    if (pad < 2) out += static_cast<char>((q >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(q & 0xff);
  }
  return {};
}

// Difference of two seconds counts without signed overflow, however far
// apart a hostile token puts them.
bool WithinWindow(int64_t now, int64_t t) {
  // Subtracting in unsigned arithmetic gives the exact distance even for values at opposite ends
  // of int64_t. For now 1000, t 1300 gives 300 and is inside the window, while t 1301 is one
  // second out.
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
  // The pad count is stored in one byte, which caps blockSize at 255; a blockSize of zero would
  // divide by zero.
  if (blockSize == 0 || blockSize > 255) return out;
  // A text that is already whole blocks gets a full extra block. With block 16, a 16-byte text
  // gains 16 bytes of value 16, and a 20-byte text gains 12 bytes of value 12.
  const size_t pad = blockSize - ciphertext.size() % blockSize;
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::string PKCS5UnPadding(std::string_view origData) {
  if (origData.empty()) return {};
  const size_t pad = static_cast<unsigned char>(origData.back());
  // The limit is kBlock whatever block size was used to pad, so text padded with a larger block is
  // refused.
  if (pad == 0 || pad > kBlock || pad > origData.size()) return {};
  for (size_t i = origData.size() - pad; i < origData.size(); ++i) {
    if (static_cast<unsigned char>(origData[i]) != pad) return {};
  }
  return std::string(origData.substr(0, origData.size() - pad));
}

SecurityCodec::SecurityCodec(std::string key, std::string user,
                             SecondsClock clock)
    : key_(std::move(key)), user_(std::move(user)), clock_(std::move(clock)) {}

std::string SecurityCodec::securityEncode() const {
  const int64_t now = clock_();
  {
    std::lock_guard l(memo_->mu);
    // Within one second the plaintext, key and IV are the same, so the cached token equals a fresh
    // one. Two threads that miss at once both encrypt and store identical results.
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
    // Only one input is remembered, and the check runs before any decoding, so a repeated token
    // costs one string compare.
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
  // Checked after key setup, so a bad key is logged even for malformed input. An empty or
  // partial-block ciphertext returns empty without a log line.
  if (cipher.empty() || cipher.size() % kBlock != 0) return {};
  std::string plain;
  if (Error err = RunCipher(ctx.get(), cipher, plain)) {
    log::Error("securityDecode fail : ", err);
    return {};
  }
  std::string text = PKCS5UnPadding(plain);
  // Failed decodes are not cached, so a bad token is decoded again each time it arrives.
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
  // A missing header yields an empty value, which decodes to empty text and fails securityOk for
  // lack of a slash.
  if (!securityOk(securityDecode(FirstValue(headers, kSecurityHeader)))) {
    log::Errorln("securityTimeOut false");
    return false;
  }
  return true;
}

}  // namespace tarvex::proxy
