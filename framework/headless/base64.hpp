#pragma once
// Standard Base64 (with padding) for the driver's raw payloads.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fw::headless {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace fw::headless
