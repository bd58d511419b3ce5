/*
 * Builds a P-256 key and a certificate signed with that same key, whose subject is also written as
 * its issuer, with an optional subject alternative name. The destructor frees both, so the struct
 * owns them.
 */
#include "testing/self_signed.h"

#include <openssl/x509v3.h>

#include <string>

namespace tarvex::testing {

SelfSigned::SelfSigned(std::string_view common_name,
                       std::string_view alt_name)
    : key(EVP_EC_gen("P-256")), cert(X509_new()) {
  // Version value 2 means X.509 v3, which extensions such as the alternative name need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from one hour before creation to one hour after it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (!alt_name.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    const std::string san_text(alt_name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(
        nullptr, &v3, NID_subject_alt_name, san_text.c_str());
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  X509_sign(cert, key, EVP_sha256());
}

SelfSigned::~SelfSigned() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace tarvex::testing
