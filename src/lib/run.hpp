#pragma once
// Start-up: creates the shared state, registers the services and handlers,
// assembles the built-in configuration, builds the application and runs it.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/paths.hpp"

namespace kestrova {

namespace email::graph {
struct Connection;
}

// Exit status of every start-up failure.
inline constexpr int startup_failure_status = 101;

struct RunOptions {
  // Makes the window backend; null means none is available in this build.
  std::function<std::unique_ptr<fw::Backend>()> backend;
  // Replacements for the XDG base folders.
  fw::PathResolver::Overrides paths;
  // Test hook: start-up behaves as if the courts' platform client could not be created.
  bool fail_citius_client = false;
  // The process's arguments, program first (deep links of the first start;
  // what a second start hands over). Empty: read from the process.
  std::vector<std::string> args;
  // A second start hands its arguments to the running instance and ends
  // (the windowed program; the headless driver runs side by side).
  bool single_instance = false;
  // Loads the development address even in a release build.
  bool development = false;
  // How the Microsoft services are reached, for test builds of a driver that
  // point them at a fake server; null: the build's settings.
  std::shared_ptr<const email::graph::Connection> graph;
};

// Returns the process's exit status once the event loop has ended.
int run(const RunOptions& options);

// The setup hook: starts desktop-sync polling; always succeeds.
std::expected<void, std::string> setup_app(fw::App& app);

}  // namespace kestrova
