#pragma once
// The application's built configuration, assembled once for a test binary.
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/context.hpp"

namespace config_test {

inline const fw::Context& built_context() {
  static const fw::Context ctx = [] {
    auto built = config::build_context();
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    return std::move(*built);
  }();
  return ctx;
}

}  // namespace config_test
