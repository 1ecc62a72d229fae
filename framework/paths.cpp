#include "framework/paths.hpp"

#include <cstdlib>

namespace fw {

PathResolver::PathResolver(std::string identifier, Overrides overrides)
    : identifier_(std::move(identifier)), overrides_(std::move(overrides)) {}

std::expected<std::filesystem::path, std::string> PathResolver::home_dir() const {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return std::unexpected(std::string(unknown_path_text));
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> PathResolver::base(
    const char* variable, const char* fallback, const std::optional<std::filesystem::path>& over) const {
  if (identifier_.empty()) return std::unexpected(std::string(unknown_path_text));
  if (over) return *over / identifier_;
  // A relative XDG value is invalid and ignored, as the XDG rules say.
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value) / identifier_;
  }
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  return base("XDG_CACHE_HOME", ".cache", overrides_.cache_home);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  return base("XDG_DATA_HOME", ".local/share", overrides_.data_home);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_local_data_dir() const {
  return app_data_dir();
}
std::expected<std::filesystem::path, std::string> PathResolver::app_config_dir() const {
  return base("XDG_CONFIG_HOME", ".config", overrides_.config_home);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_log_dir() const {
  auto data = app_local_data_dir();
  if (!data) return data;
  return *data / "logs";
}

}  // namespace fw
