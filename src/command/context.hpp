#pragma once
// What a command body receives besides its page arguments: the application
// handle, through which it reaches the shared state, the runtime, the paths
// and the events.
#include <utility>

#include "framework/app.hpp"

namespace kestrova {

class CommandContext {
 public:
  explicit CommandContext(fw::App app) : app_(std::move(app)) {}

  const fw::App& app() const { return app_; }
  template <class T>
  T& state() const {
    return app_.state<T>();
  }

 private:
  fw::App app_;
};

}  // namespace kestrova
