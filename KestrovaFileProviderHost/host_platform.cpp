/*
 * Keeps the process's HostPlatform in one slot behind a mutex and sets up the HTTP client.
 * platform() hands out shared ownership, so a replaced platform lives on until its last user lets
 * go.
 */
#include "KestrovaFileProviderHost/host_platform.hpp"

#include <mutex>

#include "KestrovaFileProviderHost/host.hpp"

namespace kestrova::host {
namespace {

std::mutex& platform_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Never destroyed: a background replay may still use it at exit.
std::shared_ptr<const HostPlatform>& platform_slot() {
  static auto* slot = new std::shared_ptr<const HostPlatform>;
  return *slot;
}

}  // namespace

base::http::ClientOptions host_http_options() {
  using namespace std::chrono_literals;
  base::http::ClientOptions options;
  options.trust = base::http::Trust::System;
  options.timeouts = {.connect = 30s, .total = 180s, .inactivity = 30s};
  options.default_accept = false;  // the credential is the one header of the host's own
  options.log_target = "kestrova::host";
  return options;
}

std::shared_ptr<const base::http::Client> make_host_http_client(std::string extra_roots_pem) {
  const base::http::ClientOptions options = host_http_options();
  if (extra_roots_pem.empty()) return std::make_shared<const base::http::Client>(options);
  return std::make_shared<const base::http::Client>(options, base::http::ExtraRoots{std::move(extra_roots_pem)});
}

HostPlatform linux_platform() { return with_system_layers({}); }

std::shared_ptr<const HostPlatform> platform() {
  std::lock_guard lock(platform_mutex());
  // Built under the lock, so concurrent first calls share one platform. with_system_layers() must
  // not call platform(), which would lock the same mutex again.
  if (!platform_slot()) platform_slot() = std::make_shared<const HostPlatform>(linux_platform());
  return platform_slot();
}

void install_platform(HostPlatform replacement) {
  auto next = std::make_shared<const HostPlatform>(with_system_layers(std::move(replacement)));
  {
    std::lock_guard lock(platform_mutex());
    platform_slot() = std::move(next);
  }
  // Runs after the platform mutex is released: syncDomain() takes the domain mutex and then the
  // platform one, so nesting them the other way could deadlock.
  forget_sync_domain();
}

}  // namespace kestrova::host
