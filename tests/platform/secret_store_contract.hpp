#pragma once
// What every SecretStore must do, run against the in-memory store and the
// real keyring alike, so the fake cannot drift from the product.
#include <gtest/gtest.h>

#include <string>

#include "platform/secret_store.hpp"

namespace kestrova::testing {

inline platform::SecretEntry entry_of(std::string_view service, std::string_view account,
                                      std::string_view group = platform::default_secret_group) {
  auto entry = platform::open_secret_entry(service, account, group);
  EXPECT_TRUE(entry.has_value());
  return *entry;
}

inline std::optional<std::string> must_get(platform::SecretStore& store, const platform::SecretEntry& entry) {
  auto got = store.get(entry);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text);
  return got ? *got : std::nullopt;
}

inline void check_secret_store_contract(platform::SecretStore& store) {
  auto creds = entry_of("tech.morvane.kestrova.citius", "credentials");
  auto other_group = entry_of("tech.morvane.kestrova.citius", "credentials", "group.tech.morvane.kestrova");
  auto other_account = entry_of("tech.morvane.kestrova.citius", "preferences");

  // Nothing stored: "no entry", not a failure; removing it succeeds.
  EXPECT_EQ(must_get(store, creds), std::nullopt);
  EXPECT_TRUE(store.remove(creds).has_value());

  ASSERT_TRUE(store.set(creds, R"({"username":"ana","password":"p\u00e1ss"})").has_value());
  EXPECT_EQ(must_get(store, creds), R"({"username":"ana","password":"p\u00e1ss"})");

  // Replacing keeps one item with the new text (UTF-8 passes unchanged).
  ASSERT_TRUE(store.set(creds, "segredo \xc3\xa7").has_value());
  EXPECT_EQ(must_get(store, creds), "segredo \xc3\xa7");

  // Each of the three attributes takes part in every lookup.
  EXPECT_EQ(must_get(store, other_group), std::nullopt);
  EXPECT_EQ(must_get(store, other_account), std::nullopt);
  ASSERT_TRUE(store.set(other_group, "shared").has_value());
  EXPECT_EQ(must_get(store, creds), "segredo \xc3\xa7");
  EXPECT_EQ(must_get(store, other_group), "shared");

  // An empty secret is a stored value, not a missing one.
  ASSERT_TRUE(store.set(other_account, "").has_value());
  EXPECT_EQ(must_get(store, other_account), std::string());

  // Removing one item leaves its neighbours.
  ASSERT_TRUE(store.remove(creds).has_value());
  EXPECT_EQ(must_get(store, creds), std::nullopt);
  EXPECT_EQ(must_get(store, other_group), "shared");
  EXPECT_TRUE(store.remove(creds).has_value());

  ASSERT_TRUE(store.remove(other_group).has_value());
  ASSERT_TRUE(store.remove(other_account).has_value());
}

}  // namespace kestrova::testing
