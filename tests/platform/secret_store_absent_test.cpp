// Runs with a session bus address that leads nowhere: no secret service.
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "tests/platform/secret_store_contract.hpp"

namespace {

using platform::SecretError;

TEST(AbsentSecretService, EveryCallFailsAsUnavailable) {
  // Making the store works even without a service; the failure shows only in the calls.
  auto store = platform::make_system_secret_store();
  auto entry = kestrova::testing::entry_of("tech.morvane.kestrova.citius", "credentials");

  // A get can end in a value, in nullopt for no entry, or in an error, and only the last fits
  // here.
  auto got = store->get(entry);
  ASSERT_FALSE(got.has_value()) << "no service must not read as \"no entry\"";
  auto set = store->set(entry, "secret");
  ASSERT_FALSE(set.has_value());
  auto removed = store->remove(entry);
  ASSERT_FALSE(removed.has_value()) << "no service must not count as removed";
  for (const SecretError& e : {got.error(), set.error(), removed.error()}) {
    EXPECT_EQ(e.kind, SecretError::Kind::unavailable);
    EXPECT_EQ(e.status, platform::secret_status::unavailable);
    // Only the start of the text is fixed; what follows may vary.
    EXPECT_TRUE(e.text.starts_with("no secret service is available")) << e.text;
  }
}

}  // namespace
