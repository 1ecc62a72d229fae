#pragma once
// The JSON value type every framework interface speaks.
#include <optional>

#include <nlohmann/json.hpp>

namespace fw {

using Json = nlohmann::ordered_json;

// An optional value as JSON: null when it is absent.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace fw
