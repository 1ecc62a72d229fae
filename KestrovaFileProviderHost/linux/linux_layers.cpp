#include "KestrovaFileProviderHost/linux/linux_layers.hpp"

#include <syslog.h>

#include <mutex>

#include "KestrovaFileProviderHost/linux/domain_registry.hpp"
#include "platform/paths.hpp"

namespace kestrova::host::linux_layer {

BuiltInBundle::BuiltInBundle()
    : values_{{kDomainKey, BundleValue::string("kestrova")},
              {kKeychainGroupKey, BundleValue::string(std::string(platform::app_group_identifier))},
              {kKeychainServiceKey, BundleValue::string("tech.morvane.kestrova.desktop-sync")},
              {kAppGroupKey, BundleValue::string(std::string(platform::app_group_identifier))}} {}

BundleValue BuiltInBundle::value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? BundleValue{} : it->second;
}

std::optional<std::filesystem::path> UserGroupContainers::container(const std::string& group) {
  auto dir = platform::UserDirs().group_container(group);
  if (!dir) return std::nullopt;
  return *dir;
}

void SyslogSink::error(std::string_view subsystem, std::string_view category, std::string_view message) {
  static std::once_flag once;
  static std::string ident;
  std::call_once(once, [&] {
    ident = std::string(subsystem);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  });
  const std::string line = std::string(category) + ": " + std::string(message);
  ::syslog(LOG_ERR, "%s", line.c_str());
}

std::shared_ptr<DomainManager> user_domain_registry() {
  // Without a data folder or a home folder the registry lives nowhere, and
  // every call on it fails rather than writing somewhere unexpected.
  const platform::UserDirs dirs;
  auto data = dirs.app_data_dir();
  auto home = platform::process_env("HOME");
  const std::filesystem::path nowhere = "/nonexistent/kestrova";
  return std::make_shared<DomainRegistry>(
      data ? *data / "file-provider-domains.json" : nowhere / "domains.json",
      home && home->starts_with('/') ? std::filesystem::path(*home) : nowhere);
}

}  // namespace kestrova::host::linux_layer
