#include "tests/support/api_fake.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kestrova::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FakeHeaders split_query(const std::string& target) {
  FakeHeaders out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      out.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, CertDeleter> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                              bool ca, long serial) {
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

bool ApiRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

std::string ApiRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

TestCertificates make_test_certificates() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> ca_key(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, KeyDeleter> leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) throw std::runtime_error("key generation");
  auto ca = make_cert(ca_key.get(), "Kestrova test CA", nullptr, nullptr, true, 1);
  auto leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
  return {pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

struct ApiFake::Server {
  std::unique_ptr<httplib::SSLServer> http;
};

ApiFake::ApiFake() : server_(std::make_unique<Server>()) {
  const TestCertificates certs = make_test_certificates();
  ca_pem_ = certs.ca_pem;
  BIO* cb = BIO_new_mem_buf(certs.leaf_pem.data(), static_cast<int>(certs.leaf_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(certs.leaf_key_pem.data(), static_cast<int>(certs.leaf_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  server_->http = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server_->http->is_valid()) throw std::runtime_error("fake API server: TLS setup failed");

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.query = split_query(req.target);
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    {
      std::lock_guard l(mutex_);
      log_.push_back(r);
    }
    ApiAnswer a = answer(r);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.fault == ApiAnswer::Fault::close_mid_body) {
      const std::string body = a.body.empty() ? std::string(64, 'x') : a.body;
      res.set_content_provider(body.size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return offset == 0;
                               });
      return;
    }
    res.set_content(a.body, "application/json");
  };
  server_->http->Get(".*", handle);
  server_->http->Post(".*", handle);
  server_->http->Put(".*", handle);
  server_->http->Delete(".*", handle);
  port_ = server_->http->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake API server: bind failed");
  thread_ = std::thread([this] { server_->http->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ApiFake::~ApiFake() {
  server_->http->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ApiFake::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void ApiFake::script(const std::string& path, ApiAnswer answer) {
  std::lock_guard l(mutex_);
  scripts_[path].push_back(std::move(answer));
}

void ApiFake::on(const std::string& path, std::function<ApiAnswer(const ApiRequest&)> handler) {
  std::lock_guard l(mutex_);
  handlers_[path] = std::move(handler);
}

void ApiFake::tree(std::map<std::string, std::vector<std::string>> items_by_container) {
  std::lock_guard l(mutex_);
  tree_ = std::move(items_by_container);
}

std::vector<ApiRequest> ApiFake::requests() const {
  std::lock_guard l(mutex_);
  return log_;
}

std::vector<ApiRequest> ApiFake::requests(const std::string& path) const {
  std::lock_guard l(mutex_);
  std::vector<ApiRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void ApiFake::clear_requests() {
  std::lock_guard l(mutex_);
  log_.clear();
}

ApiAnswer ApiFake::answer(const ApiRequest& r) {
  std::function<ApiAnswer(const ApiRequest&)> handler;
  std::map<std::string, std::vector<std::string>> tree;
  std::string content;
  {
    std::lock_guard l(mutex_);
    if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
      ApiAnswer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = handlers_.find(r.path); it != handlers_.end()) handler = it->second;
    tree = tree_;
    content = content_;
  }
  if (handler) return handler(r);

  auto query = [&](const std::string& name) -> std::string {
    for (const auto& [k, v] : r.query)
      if (k == name) return v;
    return {};
  };
  using nlohmann::json;
  if (r.path == "/desktop/v1/children") {
    const std::string container = query("container");
    json items = json::array();
    if (auto it = tree.find(container); it != tree.end())
      for (const auto& item : it->second) items.push_back(json::parse(item));
    return ApiAnswer::json(json{{"items", items}, {"removed", json::array()}, {"checkpoint", "k-" + container}}.dump());
  }
  if (r.path == "/desktop/v1/path") {
    // Walk up from the document through the items' parents.
    std::map<std::string, std::string> parent_of;
    for (const auto& [container, items] : tree)
      for (const auto& item : items) {
        const json j = json::parse(item);
        parent_of[j.at("id").get<std::string>()] = j.at("parent").get<std::string>();
      }
    std::string at = "document:" + query("document");
    if (!parent_of.contains(at)) return ApiAnswer::json("{}", 404);
    std::vector<std::string> up;
    while (parent_of.contains(at) && up.size() < 64) {
      at = parent_of[at];
      up.push_back(at);
    }
    return ApiAnswer::json(json{{"ancestors", json(std::vector<std::string>(up.rbegin(), up.rend()))}}.dump());
  }
  if (r.path == "/desktop/v1/download") return ApiAnswer::json(json{{"url", origin() + "/blob/1"}}.dump());
  if (r.path.starts_with("/blob/")) return {200, content, {}, ApiAnswer::Fault::none, {}};
  return ApiAnswer::json("{}", 404);
}

}  // namespace kestrova::testing
