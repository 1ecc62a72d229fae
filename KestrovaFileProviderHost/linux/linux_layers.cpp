/*
 * Supplies the Linux implementations of the host's platform layers and puts them where the caller
 * left a gap. with_system_layers is the entry point; the small adapters translate between the
 * shared platform code and the host's interfaces, turning a missing value into an empty one.
 */
#include "KestrovaFileProviderHost/linux/linux_layers.hpp"

#include "KestrovaFileProviderHost/linux/domain_registry.hpp"
#include "platform/bundle_info.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"

namespace kestrova::host::linux_layer {

BundleValue BuiltInBundle::value(std::string_view key) const {
  auto v = platform::built_in_bundle_info().value(key);
  return v ? BundleValue::string(*v) : BundleValue{};
}

std::optional<std::filesystem::path> UserGroupContainers::container(const std::string& group) {
  auto dir = platform::UserDirs().group_container(group);
  if (!dir) return std::nullopt;
  return *dir;
}

std::shared_ptr<DomainManager> user_domain_registry() {
  // Without a data folder or a home folder the registry lives nowhere, and
  // every call on it fails rather than writing somewhere unexpected.
  const platform::UserDirs dirs;
  auto data = dirs.app_data_dir();
  auto home = platform::process_env("HOME");
  const std::filesystem::path nowhere = "/nonexistent/kestrova";
  // The two places are chosen independently: without a usable HOME the registry file can still be
  // in the data folder. An empty or relative HOME counts as missing, so roots never depend on the
  // working directory.
  return std::make_shared<DomainRegistry>(
      data ? *data / "file-provider-domains.json" : nowhere / "domains.json",
      home && home->starts_with('/') ? std::filesystem::path(*home) : nowhere);
}

}  // namespace kestrova::host::linux_layer

namespace kestrova::host {

// Only null layers are filled, so one set by the caller, such as a test's clock, is kept.
HostPlatform with_system_layers(HostPlatform p) {
  if (!p.bundle) p.bundle = std::make_shared<linux_layer::BuiltInBundle>();
  if (!p.secrets) p.secrets = platform::make_system_secret_store();
  if (!p.containers) p.containers = std::make_shared<linux_layer::UserGroupContainers>();
  if (!p.domains) p.domains = linux_layer::user_domain_registry();
  if (!p.http) p.http = make_host_http_client();
  if (!p.log) p.log = std::make_shared<const platform::SystemLog>(std::string(platform::system_log_host_category));
  if (!p.clock) p.clock = std::make_shared<linux_layer::SystemClock>();
  return p;
}

}  // namespace kestrova::host
