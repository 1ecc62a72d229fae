#pragma once
// The per-user folders of the application, after the XDG base-directory
// rules: a variable counts only when it holds an absolute path, otherwise the
// folder falls back to one below $HOME.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view app_identifier = "tech.morvane.kestrova";
inline constexpr std::string_view app_group_identifier = "group.tech.morvane.kestrova";

// The error text when a folder cannot be determined (no usable XDG variable
// and no home folder).
inline constexpr std::string_view unknown_path_text = "unknown path";

// Replace the base folders ($XDG_CACHE_HOME, $XDG_DATA_HOME,
// $XDG_CONFIG_HOME) wholesale, e.g. from --cache-dir, --data-dir and
// --config-dir. A relative override is made absolute against the current
// folder when the resolver is built.
struct BaseDirOverrides {
  std::optional<std::filesystem::path> cache_home;
  std::optional<std::filesystem::path> data_home;
  std::optional<std::filesystem::path> config_home;
};

// Reads one environment variable; std::nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. A missing or empty HOME falls back to the
// password database, as a login shell would give it.
std::optional<std::string> process_env(const char* name);

class UserDirs {
 public:
  explicit UserDirs(BaseDirOverrides overrides = {}, EnvLookup env = process_env);

  // $HOME when it is absolute.
  std::expected<std::filesystem::path, std::string> home_dir() const;
  std::expected<std::filesystem::path, std::string> cache_home() const;
  std::expected<std::filesystem::path, std::string> data_home() const;
  std::expected<std::filesystem::path, std::string> config_home() const;

  // The application's own folders. Nothing is created: callers make the
  // subfolders they write into. Local data shares the data folder on Linux.
  std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view id = app_identifier) const;
  std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view id = app_identifier) const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir(std::string_view id = app_identifier) const;
  std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view id = app_identifier) const;

  // Where the container of an application group lies (below the data base
  // folder), without touching the disk. A group name that is empty, ".",
  // "..", or holds "/" or NUL resolves to nothing ("unknown path").
  std::expected<std::filesystem::path, std::string> group_container_path(std::string_view group) const;

  // The same folder, created when missing (each missing level with mode
  // 0700) and checked to be a real directory, not a symbolic link. Errors
  // carry the system's text.
  std::expected<std::filesystem::path, std::string> group_container(std::string_view group) const;

 private:
  std::expected<std::filesystem::path, std::string> base(const char* variable, const char* fallback,
                                                         const std::optional<std::filesystem::path>& over) const;
  BaseDirOverrides overrides_;
  EnvLookup env_;
};

}  // namespace platform
