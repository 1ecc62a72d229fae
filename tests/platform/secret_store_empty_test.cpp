// Runs under tests/support/with-keyring --no-keyring: a secret service that
// holds no keyring at all (a fresh account that never made one).
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "tests/platform/secret_store_contract.hpp"

namespace {

TEST(ServiceWithoutKeyring, ReadsFindNothingAndWritesFailClearly) {
  auto store = platform::make_system_secret_store();
  auto entry = kestrova::testing::entry_of("tech.morvane.kestrova.citius", "credentials");
  auto got = store->get(entry);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, std::nullopt);

  auto set = store->set(entry, "secret");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, platform::SecretError::Kind::failed);
  EXPECT_EQ(set.error().text, "there is no default keyring to store the secret in");

  EXPECT_TRUE(store->remove(entry).has_value());
}

}  // namespace
