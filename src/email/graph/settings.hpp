#pragma once
// How the Microsoft connection is reached: the service addresses, the
// application's client identifier and scope, and the transport's trust,
// waits and clock. The product uses Connection{} (the build's settings and
// the built-in public roots); tests construct one that points at a fake
// server on 127.0.0.1 and trusts its CA. Nothing here is read from the
// environment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/http.hpp"

namespace kestrova::email::graph {

struct Settings {
  // HTTPS origin of the identity platform, no trailing slash.
  std::string identity_base_url;
  // HTTPS origin of Graph followed by "/v1.0", no trailing slash.
  std::string graph_base_url;
  // The application's OAuth client identifier (a lower-case GUID).
  std::string client_id;
  // The Graph origin + "/Mail.Read offline_access".
  std::string scope;

  // The values this build was configured with (src/email/graph/settings.cmake).
  static Settings product();
  // Settings for the two base URLs, with the scope derived from the Graph one.
  static Settings for_servers(std::string identity_base_url, std::string graph_base_url, std::string client_id);
};

// Waits between throttled retries; the product sleeps the calling thread.
using Sleeper = std::function<void(std::chrono::seconds)>;
// Unix seconds, 0 before 1970.
using SecondsClock = std::function<std::int64_t()>;

std::int64_t now_secs();

struct Connection {
  Settings settings = Settings::product();
  // PEM roots trusted besides the built-in ones (tests only).
  std::string extra_roots_pem;
  // A hung service must not hold a run for ever.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds inactivity_timeout = std::chrono::seconds(120);
  Sleeper sleep;         // empty: std::this_thread::sleep_for
  SecondsClock clock;    // empty: now_secs

  // A new client for one request: nothing is shared between requests.
  base::http::Client client() const;
  void wait(std::chrono::seconds s) const;
  std::int64_t now() const { return clock ? clock() : now_secs(); }
};

}  // namespace kestrova::email::graph
