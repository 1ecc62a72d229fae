#pragma once
// A fake file-provider host behind the bridge's function table: scripted
// answers, every call recorded, and a check that each returned text is given
// back exactly once.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/desktop_sync/macos.hpp"

namespace kestrova::desktop_sync::test {

class FakeHost {
 public:
  // The one instance the function table reaches; reset() between tests.
  static FakeHost& instance() {
    static FakeHost host;
    return host;
  }
  static const macos::HostFunctions& functions() {
    static const macos::HostFunctions f{&load_, &start_, &stop_, &refresh_, &location_,
                                        &path_, &recoveries_, &finish_, &free_};
    return f;
  }

  void reset() {
    std::lock_guard l(mutex_);
    kept.reset();
    start_status = stop_status = refresh_status = finish_status = 0;
    location_text.reset();
    path_text.reset();
    recoveries_text = "[]";
    calls_.clear();
    bad_frees_ = 0;
  }

  // Scripted answers (null optional: the host answers NULL). A successful
  // start keeps the grant it was given and a successful stop drops it, as
  // the real host does.
  std::optional<std::string> kept;
  int start_status = 0, stop_status = 0, refresh_status = 0, finish_status = 0;
  std::optional<std::string> location_text, path_text;
  std::optional<std::string> recoveries_text = "[]";

  std::vector<std::string> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Texts handed out and not yet given back, plus frees of unknown pointers.
  size_t outstanding() const {
    std::lock_guard l(mutex_);
    return live_.size() + bad_frees_;
  }

 private:
  char* give(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    char* p = static_cast<char*>(std::malloc(text->size() + 1));
    std::memcpy(p, text->c_str(), text->size() + 1);
    live_.insert(p);
    return p;
  }
  void record(std::string call) { calls_.push_back(std::move(call)); }

  static char* load_() {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record("load");
    return h.give(h.kept);
  }
  static std::int32_t start_(const char* json) {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record(std::string("start ") + json);
    if (h.start_status == 0) h.kept = json;
    return h.start_status;
  }
  static std::int32_t stop_() {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record("stop");
    if (h.stop_status == 0) h.kept.reset();
    return h.stop_status;
  }
  static std::int32_t refresh_() {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record("refresh");
    return h.refresh_status;
  }
  static char* location_() {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record("location");
    return h.give(h.location_text);
  }
  static char* path_(const char* document) {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record(std::string("path ") + document);
    return h.give(h.path_text);
  }
  static char* recoveries_() {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record("recoveries");
    return h.give(h.recoveries_text);
  }
  static std::int32_t finish_(const char* json) {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    h.record(std::string("finish ") + json);
    return h.finish_status;
  }
  static void free_(char* text) {
    auto& h = instance();
    std::lock_guard l(h.mutex_);
    if (h.live_.erase(text) == 0) {
      ++h.bad_frees_;
      return;
    }
    std::free(text);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<char*> live_;
  size_t bad_frees_ = 0;
};

}  // namespace kestrova::desktop_sync::test
