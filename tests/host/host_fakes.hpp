/*
 * Stands in for the platform with in-memory state that tests set and read directly through public
 * fields. A RecordingDomains hands out RecordingHandle objects that write into their owner's call
 * list and obey its failure switches under its mutex, so one list shows the order of calls across
 * both. A handle keeps a plain reference to its owner, so the owner must outlive it.
 */
#pragma once
// Fakes of the host's platform layers: bundle settings, group containers, a
// recording domain manager and a clock that moves only when told. Free of the
// test framework, so benchmarks use them too.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::test {

class MapBundle final : public BundleSettings {
 public:
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // string first.
  std::map<std::string, BundleValue, std::less<>> values;
  BundleValue value(std::string_view key) const override {
    auto it = values.find(key);
    return it == values.end() ? BundleValue{} : it->second;
  }
};

class FixedContainers final : public GroupContainers {
 public:
  // Leaving this empty makes even the known group "group.test" answer that it has no container.
  std::optional<std::filesystem::path> dir;
  std::optional<std::filesystem::path> container(const std::string& group) override {
    if (group != "group.test") return std::nullopt;
    return dir;
  }
};

// Records every call; failures and the missing manager are switches.
class RecordingDomains final : public DomainManager {
 public:
  // Entries are words joined by spaces, such as "add kestrova Kestrova" or "signal " followed by
  // the container.
  std::vector<std::string> calls;
  // Adding does not look for duplicates: the same domain added twice is held twice, and one remove
  // erases both.
  std::vector<Domain> registered;
  // A switch stays on until the test resets it. The call is recorded before its switch is checked,
  // so failed calls are counted too, but a failed add or remove leaves `registered` unchanged.
  std::optional<HostError> fail_domains, fail_add, fail_remove, fail_signal, fail_visible;
  bool no_manager = false;
  std::map<std::string, std::filesystem::path> visible;  // item -> user-visible path
  std::mutex mutex;

  Result<std::vector<Domain>> domains() override {
    std::lock_guard l(mutex);
    calls.push_back("domains");
    if (fail_domains) return fail(*fail_domains);
    return registered;
  }
  Status add(const Domain& d) override {
    std::lock_guard l(mutex);
    calls.push_back("add " + d.identifier + " " + d.displayName);
    if (fail_add) return fail(*fail_add);
    registered.push_back(d);
    return {};
  }
  Status remove(const Domain& d) override {
    std::lock_guard l(mutex);
    calls.push_back("remove " + d.identifier);
    if (fail_remove) return fail(*fail_remove);
    std::erase(registered, d);
    return {};
  }
  std::shared_ptr<DomainHandle> manager(const Domain& d) override;
  // Compares whole entries, so "signal" alone does not match an entry that also names a container.
  size_t count(const std::string& call) {
    std::lock_guard l(mutex);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

class RecordingHandle final : public DomainHandle {
 public:
  explicit RecordingHandle(RecordingDomains& owner) : owner_(owner) {}
  Status signal(const std::string& container) override {
    std::lock_guard l(owner_.mutex);
    owner_.calls.push_back("signal " + container);
    if (owner_.fail_signal) return fail(*owner_.fail_signal);
    return {};
  }
  Result<std::filesystem::path> userVisiblePath(const std::string& item) override {
    std::lock_guard l(owner_.mutex);
    owner_.calls.push_back("visible " + item);
    if (owner_.fail_visible) return fail(*owner_.fail_visible);
    auto it = owner_.visible.find(item);
    if (it == owner_.visible.end()) return fail(HostError{kFileProviderDomain, -1005, 0});
    return it->second;
  }

 private:
  RecordingDomains& owner_;
};

// Defined here because it needs the complete RecordingHandle type. With `no_manager` set the call
// is still recorded, but the caller gets a null handle and no error.
inline std::shared_ptr<DomainHandle> RecordingDomains::manager(const Domain& d) {
  {
    std::lock_guard l(mutex);
    calls.push_back("manager " + d.identifier);
    if (no_manager) return nullptr;
  }
  return std::make_shared<RecordingHandle>(*this);
}

// Wall-clock time that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard l(mutex_);
    return now_;
  }
  void advance(std::chrono::duration<double> by) {
    std::lock_guard l(mutex_);
    // The cast is required because a duration in double does not convert implicitly to the clock's
    // integer ticks; parts smaller than a tick are cut off.
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  std::mutex mutex_;
  // A fixed start keeps computed times the same in every run, whatever the real date.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1767000000)};
};

}  // namespace kestrova::host::test
