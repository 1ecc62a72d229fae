// Runs under tests/support/with-keyring, in a session of its own: it locks
// the keyring, which cannot be unlocked again without a prompt.
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "tests/platform/keyring_items.hpp"
#include "tests/platform/secret_store_contract.hpp"

namespace {

using kestrova::testing::count_items;
using kestrova::testing::entry_of;
using kestrova::testing::lock_default_keyring;
using platform::SecretError;

TEST(KeyringSecretStore, LockedKeyringIsReportedAsLocked) {
  auto store = platform::make_system_secret_store();
  auto entry = entry_of("tech.morvane.kestrova.citius", "credentials");
  ASSERT_TRUE(store->set(entry, "kept").has_value());
  lock_default_keyring();

  auto got = store->get(entry);
  ASSERT_FALSE(got.has_value()) << "a locked item must not read as missing";
  EXPECT_EQ(got.error().kind, SecretError::Kind::locked);
  EXPECT_EQ(got.error().status, platform::secret_status::locked);
  EXPECT_EQ(got.error().text, "the keyring is locked");

  auto removed = store->remove(entry);
  ASSERT_FALSE(removed.has_value()) << "a locked item must not be reported as removed";
  EXPECT_EQ(removed.error().kind, SecretError::Kind::locked);
  EXPECT_EQ(count_items(entry), 1);

  auto replaced = store->set(entry, "new");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind, SecretError::Kind::locked);

  // A new item cannot go into the locked keyring either.
  auto created = store->set(entry_of("tech.morvane.kestrova.email", "new-account"), "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, SecretError::Kind::locked);
}

}  // namespace
