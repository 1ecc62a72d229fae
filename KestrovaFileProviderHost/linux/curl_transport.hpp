#pragma once
// The host's one HTTP session on libcurl: nothing stored, no cookies, no
// cache, redirects never followed, https only, an inactivity time-out per
// request and a limit on the whole transfer.
#include <chrono>
#include <string>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::linux_layer {

struct TransportOptions {
  // Longest wait for more data (also for the connection).
  std::chrono::seconds inactivity{30};
  // Longest whole request, download included.
  std::chrono::seconds whole{180};
  // Extra trusted roots in PEM (tests); the system's trust always applies
  // when this is empty.
  std::string extra_ca_pem;
  // Answers larger than this are refused.
  size_t body_limit = 64u << 20;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TransportOptions options = {});
  Result<HttpResponse> send(const std::string& method, const std::string& url, const Headers& headers,
                            const std::string& body) override;
  Result<HttpResponse> download(const std::string& url, const std::filesystem::path& into) override;

 private:
  TransportOptions options_;
};

}  // namespace kestrova::host::linux_layer
