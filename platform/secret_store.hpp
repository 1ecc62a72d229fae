#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Why a secret-store call failed. `status` is a stable 32-bit code for logs
// that record only a domain and a number; `text` is the store's own
// description, which callers append to their fixed prefixes. Neither ever
// holds any part of a secret.
struct SecretError {
  enum class Kind {
    invalid_entry,  // empty service or account: the entry cannot be opened
    unavailable,    // no secret service answers on the session bus
    locked,         // the keyring holding (or meant to hold) the item is locked
    not_utf8,       // the stored data is not UTF-8 text
    failed,         // any other failure of the store
  };
  Kind kind;
  std::int32_t status;
  std::string text;

  friend bool operator==(const SecretError&, const SecretError&) = default;
};

// Status codes of SecretError, one per kind. The numbers follow the
// conventional keychain numbering so host logs read the same everywhere.
namespace secret_status {
inline constexpr std::int32_t invalid_entry = -50;
inline constexpr std::int32_t unavailable = -25291;
inline constexpr std::int32_t locked = -25308;
inline constexpr std::int32_t not_utf8 = -26275;
inline constexpr std::int32_t failed = -26276;
}  // namespace secret_status

SecretError make_secret_error(SecretError::Kind kind, std::string text);

// The access group of items that belong to the application alone (the
// courts' platform and mailbox items); shared items name their own group.
inline constexpr std::string_view default_secret_group = "tech.morvane.kestrova";

// One item's identity. Every lookup matches all three attributes, so an item
// of another group is never seen, even with the same service and account.
// Made only through open_secret_entry, which refuses an empty service or
// account.
class SecretEntry {
 public:
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  const std::string& group() const { return group_; }

  friend bool operator==(const SecretEntry&, const SecretEntry&) = default;

 private:
  friend std::expected<SecretEntry, SecretError> open_secret_entry(std::string_view,
                                                                   std::string_view,
                                                                   std::string_view);
  SecretEntry(std::string s, std::string a, std::string g)
      : service_(std::move(s)), account_(std::move(a)), group_(std::move(g)) {}
  std::string service_;
  std::string account_;
  std::string group_;
};

// Fails with Kind::invalid_entry when service or account is empty (an empty
// group is accepted, like an empty access group).
std::expected<SecretEntry, SecretError> open_secret_entry(
    std::string_view service, std::string_view account,
    std::string_view group = default_secret_group);

// Generic-password store, one item per entry. Calls are synchronous, block
// the calling thread while the store answers and may come from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text, std::nullopt when no item exists ("no entry" is not a
  // failure), or the failure.
  virtual std::expected<std::optional<std::string>, SecretError> get(const SecretEntry& entry) = 0;

  // Creates the item, or replaces the data of the existing one.
  virtual std::expected<void, SecretError> set(const SecretEntry& entry, std::string_view secret) = 0;

  // Removes the item; an item that does not exist counts as removed.
  virtual std::expected<void, SecretError> remove(const SecretEntry& entry) = 0;
};

// The store on the desktop's Secret Service (gnome-keyring and its kin),
// through libsecret. There is no other backend in the product: when no
// secret service answers, every call fails with Kind::unavailable.
std::shared_ptr<SecretStore> make_system_secret_store();

}  // namespace platform
