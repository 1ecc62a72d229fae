/*
 * Supplies the addresses, clock, waits and HTTP clients that the Graph requests run on. A
 * Connection's fields are read at each call, so a changed timeout or root applies from the next
 * client on.
 */
#include "src/email/graph/settings.hpp"

#include <thread>

namespace kestrova::email::graph {

Settings Settings::product() {
  return for_servers(KESTROVA_GRAPH_IDENTITY_URL, KESTROVA_GRAPH_BASE_URL, KESTROVA_GRAPH_CLIENT_ID);
}

Settings Settings::for_servers(std::string identity_base_url, std::string graph_base_url, std::string client_id) {
  std::string origin = graph_base_url;
  if (origin.ends_with("/v1.0")) origin.resize(origin.size() - 5);
  return Settings{std::move(identity_base_url), std::move(graph_base_url), std::move(client_id),
                  origin + "/Mail.Read offline_access"};
}

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

base::http::Client Connection::client() const {
  base::http::ClientOptions options;
  options.trust = base::http::Trust::BuiltIn;
  options.timeouts.connect = connect_timeout;
  options.timeouts.inactivity = inactivity_timeout;
  options.log_target = "app_lib::email::graph";
  if (extra_roots_pem.empty()) return base::http::Client(std::move(options));
  return base::http::Client(std::move(options), base::http::ExtraRoots{extra_roots_pem});
}

void Connection::wait(std::chrono::seconds s) const {
  // An injected sleeper replaces the real sleep entirely, so a retry need not block the thread.
  if (sleep) return sleep(s);
  std::this_thread::sleep_for(s);
}

}  // namespace kestrova::email::graph
