/*
 * Checks that bundle settings are found by exact key name, and that a key without a setting gives
 * nullopt.
 */
#include "platform/bundle_info.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BundleInfo, BuiltInSettingsAnswerByKeyName) {
  const auto& info = platform::built_in_bundle_info();
  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"KestrovaSyncDomain", "kestrova"},
      {"KestrovaSyncKeychainGroup", "group.tech.morvane.kestrova"},
      {"KestrovaSyncKeychainService", "tech.morvane.kestrova.desktop-sync"},
      {"KestrovaSyncAppGroup", "group.tech.morvane.kestrova"},
      {"kestrovasyncdomain", std::nullopt},  // keys are case-sensitive
      {"CFBundleIdentifier", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(info.value(c.key), c.value) << c.key;
}

TEST(BundleInfo, AbsentAndEmptySettingsStayApart) {
  // The domain is set but empty and must come back as an empty string; the group was never set and
  // must come back as nullopt. A lookup that took empty for absent would fail here.
  platform::BundleInfo info{.sync_domain = "", .sync_keychain_group = std::nullopt, .sync_keychain_service = std::nullopt, .sync_app_group = std::nullopt};
  EXPECT_EQ(info.value("KestrovaSyncDomain"), std::string());
  EXPECT_EQ(info.value("KestrovaSyncKeychainGroup"), std::nullopt);
}

}  // namespace
