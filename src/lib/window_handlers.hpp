#pragma once
// How the one window behaves: a close while desktop sync is at work only
// hides it; activating the application brings it back; a second start of
// the application shows it and forwards the deep links among its arguments
// to the page.
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace kestrova {

inline constexpr std::string_view deep_link_prefix = "kestrova://";
inline constexpr std::string_view background_switch = "--background";
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// Every event of every window, on the main thread.
void handle_window_event(const fw::Window& window, fw::WindowEvent& event);

// Every event of the run loop, on the main thread.
void handle_run_event(const fw::App& app, fw::RunEvent& event);

// A second start's full argument list (program first) and working folder
// (unused), on the single-instance listener's thread.
void handle_second_instance(const fw::App& app, std::vector<std::string> arguments,
                            std::string working_directory);

// The arguments that begin with the bytes of "kestrova://", in their order;
// the rest are dropped.
std::vector<std::string> deep_link_args(std::vector<std::string> arguments);

}  // namespace kestrova
