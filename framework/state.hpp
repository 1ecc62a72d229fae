#pragma once
// Shared state by type: each type is registered once, before the application
// runs, and looked up by any handler afterwards.
#include <any>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace fw {

class StateRegistry {
 public:
  // False (and the value is dropped) when a value of the type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  bool manage(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }

  // The registered value. Asking for a type that was never registered is a
  // programming fault: the process stops with a message naming the type.
  template <class T>
  T& get() const {
    return *shared<T>();
  }
  template <class T>
  std::shared_ptr<T> shared() const {
    auto found = find(std::type_index(typeid(T)));
    if (!found) missing(typeid(T).name());
    return std::static_pointer_cast<T>(found);
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

 private:
  std::shared_ptr<void> find(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
  }
  [[noreturn]] static void missing(const char* type_name) {
    std::fprintf(stderr, "state of type %s requested but never registered\n", type_name);
    std::abort();
  }

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace fw
