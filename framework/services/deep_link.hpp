#pragma once
// Deep links: the service "deep-link". Its settings name the URL schemes that
// belong to the application ({"desktop": {"schemes": [...]}}). The system
// hands a link to the application as an argument of a new start, so links
// of a start while the application runs arrive through the single-instance
// hand-over; this service answers "get_current" with the links of the first
// start.
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace fw::deep_link {

// The schemes in the service's settings; empty when absent or malformed.
std::vector<std::string> schemes(const Context& context);

// The arguments that begin with "<scheme>://" for one of `schemes`, compared
// byte for byte, in their order.
std::vector<std::string> links_among(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// `first_start_args` are the process's arguments (program first).
Plugin plugin(std::vector<std::string> first_start_args);

}  // namespace fw::deep_link
