#pragma once
// A throwaway certificate authority for tests, made in memory at run time
// (nothing is written to disk or committed).
//
//   auto ca = kestrova::testing::TestCa::create();
//   auto leaf = ca.issue();             // for localhost and 127.0.0.1
//   base::http::Client client({}, base::http::ExtraRoots{ca.pem()});
//
// Keys are EC P-256; certificates are valid from an hour ago for two days.
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kestrova::testing {

// A certificate and its private key. Owns both.
class IssuedCert {
 public:
  IssuedCert(X509* cert, EVP_PKEY* key);
  ~IssuedCert();
  IssuedCert(IssuedCert&&) noexcept;
  IssuedCert& operator=(IssuedCert&&) noexcept;
  IssuedCert(const IssuedCert&) = delete;
  IssuedCert& operator=(const IssuedCert&) = delete;

  std::string cert_pem() const;
  std::string key_pem() const;  // PKCS#8, unencrypted
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

class TestCa {
 public:
  // A new self-signed CA with a fresh key. Aborts the test program when
  // OpenSSL fails (a broken test environment, not a test outcome).
  static TestCa create(const std::string& common_name = "Kestrova Test CA");

  // The CA certificate as PEM: what a client is given to trust.
  std::string pem() const { return ca_.cert_pem(); }

  // A server certificate signed by this CA for the given DNS names and IP
  // addresses (subjectAltName), with serverAuth usage.
  IssuedCert issue(const std::vector<std::string>& dns_names = {"localhost"},
                   const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

  const IssuedCert& certificate() const { return ca_; }

 private:
  explicit TestCa(IssuedCert ca) : ca_(std::move(ca)) {}
  IssuedCert ca_;
};

}  // namespace kestrova::testing
