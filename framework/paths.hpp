#pragma once
// The per-user application folders, named after the application identifier.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace fw {

// Resolution error text when a base folder cannot be determined.
inline constexpr std::string_view unknown_path_text = "unknown path";

class PathResolver {
 public:
  // Folders follow the XDG variables (falling back to $HOME), each joined
  // with `identifier`. Overrides replace the base folders (tests, tools).
  struct Overrides {
    std::optional<std::filesystem::path> cache_home;
    std::optional<std::filesystem::path> data_home;
    std::optional<std::filesystem::path> config_home;
  };
  explicit PathResolver(std::string identifier = {}, Overrides overrides = {});

  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::string& identifier() const { return identifier_; }

  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  std::expected<std::filesystem::path, std::string> home_dir() const;

 private:
  std::expected<std::filesystem::path, std::string> base(const char* variable, const char* fallback,
                                                         const std::optional<std::filesystem::path>& over) const;
  std::string identifier_;
  Overrides overrides_;
};

}  // namespace fw
