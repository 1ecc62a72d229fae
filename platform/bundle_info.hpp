#pragma once
// The application's bundle settings, fixed at build time (CMake cache
// variables KESTROVA_SYNC_DOMAIN, KESTROVA_SYNC_KEYCHAIN_GROUP,
// KESTROVA_SYNC_KEYCHAIN_SERVICE and KESTROVA_SYNC_APP_GROUP). A setting may
// be absent in a BundleInfo that a test builds; readers treat an absent
// setting as their own failure or default.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct BundleInfo {
  std::optional<std::string> sync_domain;            // "KestrovaSyncDomain"
  std::optional<std::string> sync_keychain_group;    // "KestrovaSyncKeychainGroup"
  std::optional<std::string> sync_keychain_service;  // "KestrovaSyncKeychainService"
  std::optional<std::string> sync_app_group;         // "KestrovaSyncAppGroup"

  // The setting stored under a bundle key, by the key's name; std::nullopt
  // for an absent setting or an unknown key.
  std::optional<std::string> value(std::string_view key) const;

  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// The settings this build was made with; every one is present.
const BundleInfo& built_in_bundle_info();

}  // namespace platform
