#pragma once
// The JSON value type every framework interface speaks.
#include <nlohmann/json.hpp>

namespace fw {

using Json = nlohmann::ordered_json;

}  // namespace fw
