#pragma once
// The public root certificates embedded at build time (PEM text), defined in a
// file the build generates from the system's CA bundle.
#include <cstddef>

namespace base::http::detail {
extern const char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
}  // namespace base::http::detail
