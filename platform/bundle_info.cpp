/*
 * Looks up bundle settings by key name and holds the one shared record filled from the included
 * constants.
 */
#include "platform/bundle_info.hpp"

#include "platform/bundle_settings.inc"

namespace platform {

std::optional<std::string> BundleInfo::value(std::string_view key) const {
  if (key == "KestrovaSyncDomain") return sync_domain;
  if (key == "KestrovaSyncKeychainGroup") return sync_keychain_group;
  if (key == "KestrovaSyncKeychainService") return sync_keychain_service;
  if (key == "KestrovaSyncAppGroup") return sync_app_group;
  return std::nullopt;
}

const BundleInfo& built_in_bundle_info() {
  // Built on the first call and kept until the program ends. The explicit lengths leave out only
  // the last byte of each array, so a NUL inside a setting would not cut it short.
  static const BundleInfo info{
      std::string(kestrova_bundle_sync_domain, sizeof kestrova_bundle_sync_domain - 1),
      std::string(kestrova_bundle_sync_keychain_group, sizeof kestrova_bundle_sync_keychain_group - 1),
      std::string(kestrova_bundle_sync_keychain_service, sizeof kestrova_bundle_sync_keychain_service - 1),
      std::string(kestrova_bundle_sync_app_group, sizeof kestrova_bundle_sync_app_group - 1),
  };
  return info;
}

}  // namespace platform
