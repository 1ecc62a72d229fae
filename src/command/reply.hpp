#pragma once
// What every command body answers with.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova {

using Json = nlohmann::ordered_json;
// A command's outcome: the JSON answer, or the plain text the call is rejected with.
using Reply = std::expected<Json, std::string>;

}  // namespace kestrova
