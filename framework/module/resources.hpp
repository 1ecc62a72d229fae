#pragma once
// Resources the page holds by number: menus and menu items, images, open
// files and line readers, pending updates. One table per application, shared
// by every service that hands out numbers; "plugin:resources|close" ends any
// of them.
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace fw::core {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // Runs when the page closes the resource (not when the table goes away).
  virtual void close() {}
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    const ResourceId id = next_++;
    items_.emplace(id, std::move(resource));
    return id;
  }

  // The resource of type T under `id`; the error names the number.
  // Numbers come from the page as 64-bit values; one beyond the table's
  // range names nothing (it must not wrap onto another resource).
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get(std::uint64_t wide) const {
    if (wide > std::numeric_limits<ResourceId>::max()) return std::unexpected(missing(wide));
    const auto id = static_cast<ResourceId>(wide);
    std::shared_ptr<Resource> found;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(id);
      if (it != items_.end()) found = it->second;
    }
    if (!found) return std::unexpected(missing(id));
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed) return std::unexpected(fmt::format("resource id {} is not of the expected kind", id));
    return typed;
  }

  std::expected<void, std::string> close(std::uint64_t wide) {
    if (wide > std::numeric_limits<ResourceId>::max()) return std::unexpected(missing(wide));
    const auto id = static_cast<ResourceId>(wide);
    std::shared_ptr<Resource> found;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(id);
      if (it == items_.end()) return std::unexpected(missing(id));
      found = std::move(it->second);
      items_.erase(it);
    }
    found->close();
    return {};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  static std::string missing(std::uint64_t id) { return fmt::format("resource id {} is invalid", id); }

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> items_;
};

}  // namespace fw::core
