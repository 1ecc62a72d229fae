#pragma once
// The state every service module shares: the options the application gives,
// the resource table, the file-system service's run-time scope and the base
// directories.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "framework/module/base_dirs.hpp"
#include "framework/module/fs_scope.hpp"
#include "framework/module/resources.hpp"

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

}  // namespace fw::services
