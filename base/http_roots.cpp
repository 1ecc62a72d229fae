#include "base/http_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/http.hpp"

namespace base::http {
namespace {

// Adds every certificate of a PEM text; the number added, or -1 on failure.
int add_pem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return -1;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) {
      BIO_free(bio);
      return -1;
    }
    ++added;
  }
  BIO_free(bio);
  // The read that ends the loop leaves "no start line" queued; later TLS
  // error reports must not see it.
  ERR_clear_error();
  return added;
}

}  // namespace

X509_STORE* new_builtin_store(std::string_view extra_pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (add_pem(store, builtin_roots_pem()) <= 0 || (!extra_pem.empty() && add_pem(store, extra_pem) <= 0)) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace base::http
