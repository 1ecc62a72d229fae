/*
 * Resolves one application's per-user folders by combining the stored identifier with the
 * platform's base folder lookup. The application folders depend on check, so an empty identifier
 * gives the unknown-path error rather than a folder, while the home folder needs no identifier and
 * skips it.
 */
#include "framework/paths.hpp"

namespace fw {

PathResolver::PathResolver(std::string identifier, Overrides overrides, platform::EnvLookup env)
    : identifier_(std::move(identifier)), dirs_(std::move(overrides), std::move(env)) {}

std::expected<void, std::string> PathResolver::check() const {
  if (identifier_.empty()) return std::unexpected(std::string(unknown_path_text));
  return {};
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return dirs_.app_cache_dir(identifier_);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return dirs_.app_data_dir(identifier_);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_local_data_dir() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return dirs_.app_local_data_dir(identifier_);
}
std::expected<std::filesystem::path, std::string> PathResolver::app_config_dir() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return dirs_.app_config_dir(identifier_);
}
// Needs no check of its own, since app_local_data_dir makes it and its error is passed on. A local
// data folder /x/app gives /x/app/logs.
std::expected<std::filesystem::path, std::string> PathResolver::app_log_dir() const {
  auto data = app_local_data_dir();
  if (!data) return data;
  return *data / "logs";
}
std::expected<std::filesystem::path, std::string> PathResolver::home_dir() const {
  return dirs_.home_dir();
}

}  // namespace fw
