// A key and a self-signed certificate made at run time, for the TLS peers
// of the tests: nothing secret sits in the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string_view>

namespace tarvex::testing {

struct SelfSigned {
  // `common_name` names the subject; `alt_name`, when given, is a subject
  // alternative name as OpenSSL writes it ("IP:127.0.0.1"), which a client
  // that checks the host needs.
  explicit SelfSigned(std::string_view common_name,
                      std::string_view alt_name = {});
  ~SelfSigned();
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  EVP_PKEY* key;
  X509* cert;
};

}  // namespace tarvex::testing
