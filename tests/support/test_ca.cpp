/*
 * Builds X.509 certificates in memory with OpenSSL: a self-signed root, and server certificates
 * signed with the root's key. Both kinds start from the same unsigned template (key, serial,
 * validity, subject), then get an issuer name and extensions, and are signed last because the
 * signature covers all of these. Failures caught by the checks abort the process, so callers have
 * no error to handle.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kestrova::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EC key generation");
  return key;
}

// The context lets value refer to other data: "hash" is computed from cert's public key, and
// "keyid" is read from issuer's subject key identifier. The key must therefore be set on cert
// beforehand. X509_add_ext stores a copy, so the local extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // With the top bit clear, the DER integer needs no leading zero byte: a first byte of 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrova tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Takes ownership of bio. The data pointer refers to the BIO's own buffer, so the text is copied
// before the free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(len));
  BIO_free(bio);
  return out;
}

}  // namespace

IssuedCert::IssuedCert(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {}
IssuedCert::~IssuedCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}
IssuedCert::IssuedCert(IssuedCert&& o) noexcept
    : cert_(std::exchange(o.cert_, nullptr)), key_(std::exchange(o.key_, nullptr)) {}
// After the swap, the pair held before is freed by o's destructor; moving an object onto itself
// changes nothing.
IssuedCert& IssuedCert::operator=(IssuedCert&& o) noexcept {
  std::swap(cert_, o.cert_);
  std::swap(key_, o.key_);
  return *this;
}

std::string IssuedCert::cert_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert_) == 1, "PEM_write_bio_X509");
  return bio_text(bio);
}

std::string IssuedCert::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  return bio_text(bio);
}

TestCa TestCa::create(const std::string& common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the authority identifier, which is copied from the issuer's subject
  // identifier, and here the issuer is this same certificate.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  add_ext(cert, cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing the CA");
  return TestCa(IssuedCert(cert, key));
}

IssuedCert TestCa::issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = new_key();
  std::string cn = !dns_names.empty() ? dns_names.front()
                   : !ip_addresses.empty() ? ip_addresses.front() : std::string("test server");
  X509* cert = new_cert(key, cn);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_.cert()));
  std::string san;
  for (auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert, ca_.cert(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_.cert(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca_.cert(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert, ca_.cert(), NID_subject_alt_name, san.c_str());
  add_ext(cert, ca_.cert(), NID_subject_key_identifier, "hash");
  add_ext(cert, ca_.cert(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, while the certificate carries the new key; the returned object owns
  // that new key.
  check(X509_sign(cert, ca_.key(), EVP_sha256()) > 0, "signing the certificate");
  return IssuedCert(cert, key);
}

}  // namespace kestrova::testing
