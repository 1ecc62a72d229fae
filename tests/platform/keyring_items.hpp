/*
 * Reaches the keyring through libsecret itself instead of the product's store, so a test can check
 * what the store really left behind. The schema selects the product's items, and both the counting
 * and the locking helper start from the same service connection. Failures are reported through
 * gtest, so the helpers belong inside a running test.
 */
#pragma once
// Direct access to the keyring items the product writes, for tests that run
// under tests/support/with-keyring.
#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/secret_store.hpp"

namespace kestrova::testing {

// The attributes the product writes, so the test can reach items directly.
inline const SecretSchema* product_schema() {
  // Static, so the returned pointer stays valid. With these flags libsecret matches the schema
  // name as well as the attributes, so a name that differs from the product's finds nothing. The
  // null name ends the attribute list.
  static const SecretSchema s = {"tech.morvane.kestrova.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The caller owns the returned reference and must release it.
inline SecretService* keyring_service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  EXPECT_NE(s, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return s;
}

// How many items of the entry the keyring holds, locked ones included,
// without unlocking anything.
inline int count_items(const platform::SecretEntry& e) {
  SecretService* s = keyring_service();
  GHashTable* attrs = secret_attributes_build(product_schema(), "service", e.service().c_str(), "account",
                                              e.account().c_str(), "group", e.group().c_str(), nullptr);
  GError* error = nullptr;
  // Without the ALL flag the search returns only the first match, and a duplicate would never show
  // in the count.
  GList* items = secret_service_search_sync(s, product_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  return n;
}

inline void lock_default_keyring() {
  SecretService* s = keyring_service();
  GError* error = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(c, nullptr) << (error ? error->message : "");
  // A list of one node on the stack: its links are null, so there is nothing to free.
  GList objects{};
  objects.data = c;
  secret_service_lock_sync(s, &objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(secret_collection_get_locked(c));
  g_object_unref(c);
  g_object_unref(s);
}

}  // namespace kestrova::testing
