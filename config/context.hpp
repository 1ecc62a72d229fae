#pragma once
// The built-in configuration: everything the application knows about itself
// before it runs, assembled into the framework's context.
#include <expected>
#include <string>

#include "framework/context.hpp"

namespace config {

inline constexpr std::string_view product_name = "Kestrova";
inline constexpr std::string_view version = "0.7.10";
inline constexpr std::string_view identifier = "tech.morvane.kestrova";
inline constexpr std::string_view main_window_label = "main";

// "https://" + the web application's host + "/".
std::string frontend_address();
// The development server's origin + "/".
std::string development_address();

// The service settings map: exactly "deep-link" and "updater".
std::map<std::string, fw::Json> service_settings();

// The window record of the one window "main".
fw::WindowConfig main_window();

// Assembles the whole context. Every value is fixed, so this fails only when
// a build setting holds a URL or pattern that does not parse.
std::expected<fw::Context, std::string> build_context();

}  // namespace config
