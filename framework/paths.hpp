#pragma once
// The per-user application folders, named after the application identifier,
// as the framework hands them to commands and services.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace fw {

// Resolution error text when a base folder cannot be determined.
inline constexpr std::string_view unknown_path_text = platform::unknown_path_text;

class PathResolver {
 public:
  // Overrides replace the XDG base folders (tests, tools).
  using Overrides = platform::BaseDirOverrides;
  explicit PathResolver(std::string identifier = {}, Overrides overrides = {},
                        platform::EnvLookup env = platform::process_env);

  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::string& identifier() const { return identifier_; }
  const platform::UserDirs& user_dirs() const { return dirs_; }

  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  // Below the local data folder, "logs".
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  std::expected<std::filesystem::path, std::string> home_dir() const;

 private:
  std::expected<void, std::string> check() const;
  std::string identifier_;
  platform::UserDirs dirs_;
};

}  // namespace fw
