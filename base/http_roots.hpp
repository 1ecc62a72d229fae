#pragma once
// Trust stores for TLS users that speak OpenSSL directly (IMAP): the same
// built-in roots the HTTP client uses, plus extra PEM roots for tests.
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace base::http {

// A new store holding the built-in roots and every certificate in
// `extra_pem`. The caller owns it (X509_STORE_free, or hand it to
// SSL_CTX_set_cert_store). nullptr when OpenSSL cannot build it or when
// `extra_pem` holds no certificate although it is not empty.
X509_STORE* new_builtin_store(std::string_view extra_pem = {});

}  // namespace base::http
