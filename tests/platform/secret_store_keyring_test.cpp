// Runs under tests/support/with-keyring: a private session bus holding a
// throwaway gnome-keyring daemon with an unlocked login keyring.
#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "tests/platform/keyring_items.hpp"
#include "tests/platform/secret_store_contract.hpp"

namespace {

using kestrova::testing::count_items;
using kestrova::testing::entry_of;
using kestrova::testing::product_schema;
using platform::SecretError;

// The contract removes every item it stores, so the tests after it, which share this keyring, do
// not find them.
TEST(KeyringSecretStore, MeetsTheStoreContract) {
  auto store = platform::make_system_secret_store();
  kestrova::testing::check_secret_store_contract(*store);
}

TEST(KeyringSecretStore, ReplacingLeavesOneItem) {
  auto store = platform::make_system_secret_store();
  auto entry = entry_of("tech.morvane.kestrova.email", "0b1e5c9e-8f6a-4c1d-9a2b-3c4d5e6f7a8b");
  ASSERT_TRUE(store->set(entry, "first").has_value());
  ASSERT_TRUE(store->set(entry, "second").has_value());
  // Counted in the keyring itself, because reading back "second" would not show whether the first
  // item is still there beside it.
  EXPECT_EQ(count_items(entry), 1);
  EXPECT_EQ(store->get(entry).value(), "second");
  ASSERT_TRUE(store->remove(entry).has_value());
  EXPECT_EQ(count_items(entry), 0);
}

TEST(KeyringSecretStore, StoredDataThatIsNotUtf8IsAFailureNotAnEntry) {
  auto entry = entry_of("tech.morvane.kestrova.citius", "credentials");
  // Neither byte can occur in UTF-8. The value is written with libsecret directly, under the
  // attributes the product uses, so the store finds it as its own entry.
  SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
  GHashTable* attrs = secret_attributes_build(product_schema(), "service", entry.service().c_str(), "account",
                                              entry.account().c_str(), "group", entry.group().c_str(), nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(secret_service_store_sync(nullptr, product_schema(), attrs, SECRET_COLLECTION_DEFAULT, "raw", value,
                                        nullptr, &error))
      << (error ? error->message : "");
  // The store call does not take over the table or the value, so both are released here.
  g_hash_table_unref(attrs);
  secret_value_unref(value);

  auto store = platform::make_system_secret_store();
  auto got = store->get(entry);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SecretError::Kind::not_utf8);
  EXPECT_EQ(got.error().text, "the stored secret is not UTF-8 text");
  // Removal does not need readable text, so an entry that get refuses can still be cleared.
  ASSERT_TRUE(store->remove(entry).has_value());
}

// Four threads share one store, each with an account of its own, so a mix-up between calls would
// show as a wrong value.
TEST(KeyringSecretStore, CallsFromSeveralThreadsKeepTheirOwnItems) {
  auto store = platform::make_system_secret_store();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto entry = entry_of("tech.morvane.kestrova.email", "account-" + std::to_string(t));
      for (int i = 0; i < 5; ++i) {
        std::string value = std::to_string(t) + ":" + std::to_string(i);
        // A failed get and a missing entry both become nullopt here, which never equals the value
        // just written, so either one counts. Thread 2 in pass 3 must read back "2:3".
        if (!store->set(entry, value) || store->get(entry).value_or(std::nullopt) != value) ++failures;
      }
      if (!store->remove(entry)) ++failures;
    });
  for (auto& th : threads) th.join();
  // Threads only count failures; the check waits until all have been joined.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
