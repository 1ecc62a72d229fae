/*
 * Stores, reads and deletes text secrets in the desktop keyring through libsecret's blocking
 * calls, turning GLib failures into SecretError values. Each operation takes the same path:
 * connect() obtains the service proxy, find() searches with the entry's three attributes and
 * refuses locked items, and only then is an item read, replaced, created or deleted. The store
 * object keeps no state between calls; what persists is libsecret's process-wide proxy, which
 * from_gerror() drops once the daemon behind it is gone. GLib objects, lists and errors are held
 * by small owners, so early returns release them.
 */
#include "platform/secret_store.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace platform {

// Derives the status from the kind, so callers cannot pair a kind with a foreign number. The
// starting value covers a kind outside the enumeration, which the switch would pass over.
SecretError make_secret_error(SecretError::Kind kind, std::string text) {
  std::int32_t status = secret_status::failed;
  switch (kind) {
    case SecretError::Kind::invalid_entry: status = secret_status::invalid_entry; break;
    case SecretError::Kind::unavailable: status = secret_status::unavailable; break;
    case SecretError::Kind::locked: status = secret_status::locked; break;
    case SecretError::Kind::not_utf8: status = secret_status::not_utf8; break;
    case SecretError::Kind::failed: status = secret_status::failed; break;
  }
  return SecretError{kind, status, std::move(text)};
}

// The service is tested first, so when both names are empty the error speaks of the service. The
// views are copied into the entry, which therefore outlives the caller's buffers.
std::expected<SecretEntry, SecretError> open_secret_entry(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view group) {
  if (service.empty())
    return std::unexpected(make_secret_error(SecretError::Kind::invalid_entry, "the service is empty"));
  if (account.empty())
    return std::unexpected(make_secret_error(SecretError::Kind::invalid_entry, "the account is empty"));
  return SecretEntry(std::string(service), std::string(account), std::string(group));
}

namespace {

using Kind = SecretError::Kind;

// One schema for every item. Matching its name keeps items of other
// applications with look-alike attributes out of every search.
const SecretSchema* schema() {
  // Static storage keeps the returned pointer valid for the life of the process. The entry with
  // the null name ends the attribute list; a further attribute has to go before it and also into
  // attributes_of().
  static const SecretSchema s = {
      "tech.morvane.kestrova.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"group", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes void* so that one deleter fits the service, collection and item pointers alike. unique_ptr
// skips its deleter for null, so a failed GLib call needs no check here.
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Owns a GError filled through out().
class ErrorPtr {
 public:
  // GLib expects the error pointer to be null when a call starts, so each fallible call gets an
  // ErrorPtr of its own instead of sharing one.
  GError** out() { return &raw_; }
  GError* get() const { return raw_; }
  ~ErrorPtr() {
    if (raw_) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;

// Owns both the list cells and one reference to each item. Copying is disabled because two owners
// would release the same list twice.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  // The returned pointers are borrowed: they stay valid only while this ItemList lives. An empty
  // search leaves the list null and gives an empty vector.
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list; l; l = l->next) out.push_back(static_cast<SecretItem*>(l->data));
    return out;
  }
};

HashPtr attributes_of(const SecretEntry& entry) {
  // Keys and values are copied by the table, so the entry may go away.
  HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  // The table frees keys and values with g_free, so even the literal keys must be duplicated on
  // the heap. find() and set() both build their attributes here, which is what lets a created item
  // be found again under the same entry.
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(entry.service().c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(entry.account().c_str()));
  g_hash_table_insert(table.get(), g_strdup("group"), g_strdup(entry.group().c_str()));
  return table;
}

// Tells a vanished or unstartable daemon from an ordinary failure. The domain is compared first
// because GLib error codes are unique only within their domain. A null error counts as not gone.
bool service_gone(const GError* error) {
  return error && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
          error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_NO_SERVER ||
          error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED);
}

// Accepts a null error and then reports "unknown error". The message is copied into text before
// anything else happens, so the result does not depend on the caller's GError living on.
SecretError from_gerror(const GError* error, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += error && error->message ? error->message : "unknown error";
  if (service_gone(error)) {
    // The shared service proxy stays bound to the daemon it first met; after
    // that daemon went away (a restarted keyring) every later call would
    // fail the same way. Dropping it lets the next call find the new one.
    secret_service_disconnect();
    return make_secret_error(Kind::unavailable, std::move(text));
  }
  // Locked gets its own kind and the same fixed text as locked_error(), so callers see one form of
  // it whether libsecret reported the lock or the code found it by looking at an item.
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return make_secret_error(Kind::locked, "the keyring is locked");
  return make_secret_error(Kind::failed, std::move(text));
}

SecretError locked_error() { return make_secret_error(Kind::locked, "the keyring is locked"); }

std::expected<ServicePtr, SecretError> connect() {
  ErrorPtr error;
  // The service proxy is shared by the process and survives between calls.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (!service.get()) {
    // Without a session bus or a secret service GLib reports many error
    // kinds; none of them is something a retry in this call would fix.
    std::string text = "no secret service is available";
    if (error.get() && error.get()->message) text += std::string(": ") + error.get()->message;
    return std::unexpected(make_secret_error(Kind::unavailable, std::move(text)));
  }
  // The caller owns one reference to the shared proxy; releasing it at the end of a call does not
  // by itself end the connection for others that hold one.
  return service;
}

// Every item of the entry, locked ones included, after asking the service to
// unlock them (the desktop may prompt the user). A simple lookup would answer
// "no item" for a locked keyring, and a simple clear would report success
// while leaving the item, so both read the items' locked state instead.
std::expected<void, SecretError> find(SecretService* service, const SecretEntry& entry, ItemList& found) {
  HashPtr attributes = attributes_of(entry);
  ErrorPtr error;
  // The caller's ItemList takes over the result, so it must arrive empty: a list already in it
  // would be overwritten and leaked. It also frees the items when this function returns an error.
  found.list = secret_service_search_sync(
      service, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, error.out());
  if (error.get()) return std::unexpected(from_gerror(error.get(), "searching the keyring failed"));
  // A search can succeed although the unlock prompt was dismissed. One item still locked fails the
  // whole call, so no operation works on part of the matches.
  for (SecretItem* item : found.items())
    if (secret_item_get_locked(item)) return std::unexpected(locked_error());
  return {};
}

std::expected<CollectionPtr, SecretError> default_collection(SecretService* service) {
  ErrorPtr error;
  CollectionPtr collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                       error.out()));
  if (error.get()) return std::unexpected(from_gerror(error.get(), "opening the default keyring failed"));
  // A null collection without an error means that the default alias points to nothing, which is a
  // different case from a failed call.
  if (!collection.get())
    return std::unexpected(make_secret_error(Kind::failed, "there is no default keyring to store the secret in"));
  if (secret_collection_get_locked(collection.get())) {
    // A one-element list on the stack is enough, since the call only reads it. It borrows the
    // collection and must not be freed.
    GList objects{};
    objects.data = collection.get();
    ErrorPtr unlock_error;
    secret_service_unlock_sync(service, &objects, nullptr, nullptr, unlock_error.out());
    if (unlock_error.get())
      return std::unexpected(from_gerror(unlock_error.get(), "unlocking the default keyring failed"));
    // The lack of an error does not prove that the user agreed to unlock, so the state is read
    // again before the collection is handed out.
    if (secret_collection_get_locked(collection.get())) return std::unexpected(locked_error());
  }
  return collection;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, SecretError> get(const SecretEntry& entry) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    ItemList found;
    if (auto ok = find(service->get(), entry, found); !ok) return std::unexpected(ok.error());
    auto items = found.items();
    // Success with an empty optional: "nothing stored" stays distinct from a failure. find() has
    // already ruled out locked items, so an empty list really means no match.
    if (items.empty()) return std::optional<std::string>{};
    SecretItem* item = items.front();
    ValuePtr value(secret_item_get_secret(item));
    // The search asked for the secrets to be loaded, yet an item may still come without one. It is
    // then loaded singly, which also yields a precise error.
    if (!value.get()) {
      ErrorPtr error;
      if (!secret_item_load_secret_sync(item, nullptr, error.out()))
        return std::unexpected(from_gerror(error.get(), "reading the secret failed"));
      value.reset(secret_item_get_secret(item));
    }
    // The load reported success but there is still no value; this is treated as a locked item.
    if (!value.get()) return std::unexpected(locked_error());
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // The explicit length makes the check cover the whole value. With a length given, GLib also
    // rejects zero bytes, so a value such as "ab", zero, "c" ends as not_utf8 instead of being cut
    // to "ab".
    if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr))
      return std::unexpected(make_secret_error(Kind::not_utf8, "the stored secret is not UTF-8 text"));
    // The bytes belong to value, so they are copied before it is released on return.
    return std::optional<std::string>(std::string(data, length));
  }

  std::expected<void, SecretError> set(const SecretEntry& entry, std::string_view secret) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    ItemList found;
    if (auto ok = find(service->get(), entry, found); !ok) return std::unexpected(ok.error());
    // An empty string_view may carry a null pointer, hence the literal. The size is passed along
    // because a view need not end in a zero byte.
    ValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto items = found.items();
    if (!items.empty()) {
      // Replace the data in place (wherever the item lives); stray duplicates
      // would make later reads ambiguous, so they go.
      ErrorPtr error;
      // The new value is written before any duplicate is deleted, so a failure here leaves the old
      // items in place. With three matches, item 0 is rewritten and items 1 and 2 are removed.
      if (!secret_item_set_secret_sync(items.front(), value.get(), nullptr, error.out()))
        return std::unexpected(from_gerror(error.get(), "replacing the secret failed"));
      for (std::size_t i = 1; i < items.size(); ++i) {
        // A failure at this point is reported although item 0 already holds the new value; another
        // set() repeats both steps.
        ErrorPtr delete_error;
        if (!secret_item_delete_sync(items[i], nullptr, delete_error.out()))
          return std::unexpected(from_gerror(delete_error.get(), "removing a duplicate secret failed"));
      }
      return {};
    }
    // Reached only when nothing matched, so the default keyring is opened, and perhaps unlocked,
    // only for a new item.
    auto collection = default_collection(service->get());
    if (!collection) return std::unexpected(collection.error());
    HashPtr attributes = attributes_of(entry);
    // The label is text for people browsing the keyring, for example "mail (ana)"; searches go by
    // the attributes and ignore it.
    std::string label = entry.service() + " (" + entry.account() + ")";
    ErrorPtr error;
    // The replace flag covers an item with the same attributes that appeared after the search: it
    // is overwritten instead of gaining a twin.
    ItemPtr created(
        secret_item_create_sync(collection->get(), schema(), attributes.get(), label.c_str(), value.get(),
                                SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!created.get()) return std::unexpected(from_gerror(error.get(), "storing the secret failed"));
    return {};
  }

  std::expected<void, SecretError> remove(const SecretEntry& entry) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    ItemList found;
    if (auto ok = find(service->get(), entry, found); !ok) return std::unexpected(ok.error());
    // Deletes duplicates as well, and an empty list falls through to success. The first failure
    // ends the loop; items deleted before it stay deleted.
    for (SecretItem* item : found.items()) {
      ErrorPtr error;
      if (!secret_item_delete_sync(item, nullptr, error.out()))
        return std::unexpected(from_gerror(error.get(), "removing the secret failed"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace platform
