#pragma once
// An in-memory secret store for tests, shared across threads, with failure
// injection. Header-only, so any test that links kestrova_platform can use it.
//
//   auto store = std::make_shared<kestrova::testing::MemorySecretStore>();
//   store->fail(MemorySecretStore::Op::get, platform::SecretError::Kind::locked);
//   store->put_raw(entry, "\xff");   // data that is not UTF-8
//
// It behaves as the system store does: "no entry" is not a failure, set
// replaces, removing a missing item succeeds, and data that is not UTF-8
// fails get with Kind::not_utf8.
#include <glib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/secret_store.hpp"

namespace kestrova::testing {

class MemorySecretStore final : public platform::SecretStore {
 public:
  enum class Op { get, set, remove };
  using Key = std::tuple<std::string, std::string, std::string>;  // service, account, group

  // The next `times` calls of `op` fail with `error` (times < 0: every call
  // until clear_failures). A failing call changes nothing.
  void fail(Op op, platform::SecretError error, int times = -1) {
    std::lock_guard lock(mutex_);
    if (times == 0)
      failures_.erase(op);
    else
      failures_[op] = Failure{std::move(error), times};
  }
  void fail(Op op, platform::SecretError::Kind kind, int times = -1) {
    fail(op, platform::make_secret_error(kind, "injected failure"), times);
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  // Stores bytes as they are, bypassing set (and its failures).
  void put_raw(const platform::SecretEntry& entry, std::string bytes) {
    std::lock_guard lock(mutex_);
    items_[key(entry)] = std::move(bytes);
  }
  // The stored bytes, without going through get.
  std::optional<std::string> peek(const platform::SecretEntry& entry) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(entry));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  int calls(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  std::expected<std::optional<std::string>, platform::SecretError> get(
      const platform::SecretEntry& entry) override {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Op::get)) return std::unexpected(*error);
    auto it = items_.find(key(entry));
    if (it == items_.end()) return std::optional<std::string>{};
    if (!g_utf8_validate(it->second.data(), static_cast<gssize>(it->second.size()), nullptr))
      return std::unexpected(
          platform::make_secret_error(platform::SecretError::Kind::not_utf8, "the stored secret is not UTF-8 text"));
    return std::optional<std::string>(it->second);
  }

  std::expected<void, platform::SecretError> set(const platform::SecretEntry& entry,
                                                 std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Op::set)) return std::unexpected(*error);
    items_[key(entry)] = std::string(secret);
    return {};
  }

  std::expected<void, platform::SecretError> remove(const platform::SecretEntry& entry) override {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Op::remove)) return std::unexpected(*error);
    items_.erase(key(entry));
    return {};
  }

 private:
  struct Failure {
    platform::SecretError error;
    int times;
  };

  static Key key(const platform::SecretEntry& e) { return {e.service(), e.account(), e.group()}; }

  // Counts the call and hands out an injected failure, if one is armed.
  std::optional<platform::SecretError> take_failure(Op op) {
    ++calls_[op];
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    platform::SecretError error = it->second.error;
    if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
    return error;
  }

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Op, Failure> failures_;
  std::map<Op, int> calls_;
};

}  // namespace kestrova::testing
