/*
 * Checks the validation of secret entries and the in-memory store that stands in for the system
 * one. The memory store goes through the same contract check as any other store, then through
 * failures injected per operation and through stored bytes that are not text. Each test builds its
 * own store, so no state passes between them.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include "tests/platform/secret_store_contract.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace {

using kestrova::testing::MemorySecretStore;
using platform::SecretError;

TEST(SecretEntry, EmptyServiceOrAccountIsRefused) {
  struct Case {
    const char* service;
    const char* account;
    const char* text;
  } cases[] = {
      {"", "credentials", "the service is empty"},
      {"tech.morvane.kestrova.citius", "", "the account is empty"},
      {"", "", "the service is empty"},
  };
  for (const auto& c : cases) {
    auto entry = platform::open_secret_entry(c.service, c.account);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind, SecretError::Kind::invalid_entry);
    EXPECT_EQ(entry.error().status, platform::secret_status::invalid_entry);
    EXPECT_EQ(entry.error().text, c.text);
  }
  // An explicitly empty group is kept as it is, while leaving the argument out gives the default
  // group.
  auto ok = platform::open_secret_entry("s", "a", "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->group(), "");
  EXPECT_EQ(platform::open_secret_entry("s", "a")->group(), "tech.morvane.kestrova");
}

TEST(MemorySecretStore, MeetsTheStoreContract) {
  MemorySecretStore store;
  kestrova::testing::check_secret_store_contract(store);
  // The contract check has to remove whatever it stored.
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemorySecretStore, InjectedFailuresChangeNothing) {
  MemorySecretStore store;
  auto entry = kestrova::testing::entry_of("svc", "acc");
  ASSERT_TRUE(store.set(entry, "one").has_value());

  // The last argument limits the failure to one call, so the second set below goes through.
  store.fail(MemorySecretStore::Op::set, SecretError::Kind::locked, 1);
  auto failed = store.set(entry, "two");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SecretError::Kind::locked);
  EXPECT_EQ(failed.error().status, platform::secret_status::locked);
  EXPECT_EQ(store.peek(entry), "one");
  EXPECT_TRUE(store.set(entry, "two").has_value());  // only once

  // Without a count the failure lasts until clear_failures.
  store.fail(MemorySecretStore::Op::remove, SecretError::Kind::failed);
  EXPECT_FALSE(store.remove(entry).has_value());
  EXPECT_FALSE(store.remove(entry).has_value());
  EXPECT_EQ(store.peek(entry), "two");
  store.clear_failures();
  EXPECT_TRUE(store.remove(entry).has_value());
  // Refused calls are counted too: two failures and one success make 3.
  EXPECT_EQ(store.calls(MemorySecretStore::Op::remove), 3);
}

TEST(MemorySecretStore, DataThatIsNotUtf8FailsGet) {
  MemorySecretStore store;
  auto entry = kestrova::testing::entry_of("svc", "acc");
  // The byte 0xff cannot occur in UTF-8, so these two bytes can never decode.
  store.put_raw(entry, std::string("\xff\xfe", 2));
  auto got = store.get(entry);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SecretError::Kind::not_utf8);
}

}  // namespace
