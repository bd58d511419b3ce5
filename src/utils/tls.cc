/*
 * Fills a TLS context's trust store with root certificates: on Windows each certificate of the
 * system's ROOT store is decoded and added one at a time, elsewhere OpenSSL's default verify paths
 * are used.
 */
#include "utils/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace tarvex::utils {

#ifdef _WIN32
bool LoadTrustRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* x509_store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A certificate that does not decode is skipped rather than failing the whole load.
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(x509_store, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  // False when the store gave no certificate that the context took.
  return added > 0;
}
#else
bool LoadTrustRoots(SSL_CTX* ctx) {
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}
#endif

}  // namespace tarvex::utils
