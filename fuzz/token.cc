// The node's token check on whatever a client may put into `security_auth`,
// and the round trip of a token made for any user name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "proxy/token.h"

namespace {

using tarvex::proxy::SecurityCodec;

constexpr int64_t kNow = 1700000000;
const std::string kKey = "0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto clock = [] { return kNow; };

  // The input as a token: decoding twice gives the same text (the second
  // time from the kept last decode), and the filter agrees with the parts.
  const SecurityCodec node(kKey, "13800138000", clock);
  const std::string plain = node.securityDecode(input);
  FUZZ_CHECK(node.securityDecode(input) == plain);
  tarvex::proxy::http::fields headers;
  headers.insert(tarvex::proxy::kSecurityHeader, input);
  const std::string_view sent = headers[tarvex::proxy::kSecurityHeader];
  FUZZ_CHECK(node.securityFilter(headers) ==
             node.securityOk(node.securityDecode(sent)));
  node.securityOk(input);

  // Padding comes off as it went on.
  FUZZ_CHECK(tarvex::proxy::PKCS5UnPadding(
                 tarvex::proxy::PKCS5Padding(input, 16)) == input);

  // The input as a user name: its token decodes to "user/now", which passes
  // exactly when the name is 11 bytes without a "/".
  const SecurityCodec client(kKey, std::string(input), clock);
  const std::string token = client.securityEncode();
  FUZZ_CHECK(!token.empty());
  const std::string expected = std::string(input) + "/" + std::to_string(kNow);
  FUZZ_CHECK(node.securityDecode(token) == expected);
  FUZZ_CHECK(node.securityOk(expected) ==
             (input.size() == 11 && input.find('/') == std::string_view::npos));
  return 0;
}
