#pragma once
// The service modules and core services the page calls as
// "plugin:<service>|<command>": registered on a builder in one go, sharing
// one resource table, the file-system service's run-time scope and the base
// directories.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "framework/app.hpp"
#include "framework/core/base_dirs.hpp"
#include "framework/core/resources.hpp"
#include "framework/services/fs_scope.hpp"

namespace fw::services {

// The version of this framework layer ("plugin:app|fw_version").
inline constexpr std::string_view framework_version = "1.0.0";
inline constexpr std::string_view framework_version_command = "fw_version";

struct ServiceOptions {
  // Base directories; by default those of the application's path resolver.
  std::optional<core::BaseDirs> dirs;
  // Command scopes (by number) that hold where upload|download may write
  // and where upload|upload may read, besides the global "fs" scope and the
  // run-time scope.
  std::vector<std::uint64_t> transfer_write_scopes{3};
  std::vector<std::uint64_t> transfer_read_scopes{4};
  // The HTTP client of upload and download (tests pass their own roots).
  std::function<base::http::Client()> http_client;
  // Plain http origins upload and download may also reach ("http://localhost:3001").
  std::vector<std::string> http_origins;
  // Replaces the running program for "plugin:process|restart"; by default
  // the executable of this process is executed again with its arguments.
  std::function<std::expected<void, std::string>()> restart;
};

// The state the services share; registered as application state, so other
// code (the desktop-sync export's dialog) reaches it.
class Services {
 public:
  std::shared_ptr<core::ResourceTable> resources = std::make_shared<core::ResourceTable>();
  RuntimeScope fs_runtime;
  core::BaseDirs dirs;
  ServiceOptions options;
};

// Registers the service modules and the core services (tray excepted: there
// is none, so its commands are not found) and the shared state. Deep links
// and the single-instance hand-over are registered by their own service,
// which reads the command line.
std::shared_ptr<Services> install(Builder& builder, ServiceOptions options = {});

// The save dialog, from any thread but the main thread's own call stack of
// a running loop (it waits for the main thread). A picked path joins the
// file-system service's run-time scope.
std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const App& app,
                                                                             SaveDialogRequest request);

}  // namespace fw::services
