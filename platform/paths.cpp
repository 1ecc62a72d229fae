/*
 * Works out the per-user folders from overrides, the environment and the home folder. The three
 * base folders share one lookup in base, and the application and group folders add a single
 * checked name to its result through join. A failure in any step is passed on unchanged. Only
 * group_container touches the folders on disk; the rest compute paths.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.hpp"

namespace platform {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // Other variables are returned as they are, even when empty; absolute_dir sorts out unusable
  // values later.
  if (std::string_view(name) != "HOME") return value ? std::optional<std::string>(value) : std::nullopt;
  if (value && *value) return std::string(value);
  // sysconf gives -1 when the system names no limit, so a fixed size is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir)
    return std::nullopt;
  // pw_dir points into buf, so the text is copied before buf goes away.
  return std::string(result->pw_dir);
}

namespace {

std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// The name must stay one level below its root: ".." would climb out, and a leading "/" would make
// the path operator drop the root altogether.
bool valid_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::unexpected<std::string> unknown() { return std::unexpected(std::string(unknown_path_text)); }

std::optional<fs::path> made_absolute(std::optional<fs::path> p) {
  if (!p || p->empty() || p->is_absolute()) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(*p, ec);
  if (ec) return std::nullopt;
  return abs;
}

}  // namespace

// Fixing relative overrides here means a later change of the current folder does not move them.
UserDirs::UserDirs(BaseDirOverrides overrides, EnvLookup env) : env_(std::move(env)) {
  overrides_.cache_home = made_absolute(std::move(overrides.cache_home));
  overrides_.data_home = made_absolute(std::move(overrides.data_home));
  overrides_.config_home = made_absolute(std::move(overrides.config_home));
}

std::expected<fs::path, std::string> UserDirs::base(const char* variable, const char* fallback,
                                                     const std::optional<fs::path>& over) const {
  // The override wins, then the variable, then the home folder. With XDG_CACHE_HOME set to "cache"
  // and HOME to "/home/u", the relative value is passed over and the result is "/home/u/.cache".
  if (over && !over->empty()) return *over;
  if (auto dir = absolute_dir(env_(variable))) return *dir;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

std::expected<fs::path, std::string> UserDirs::home_dir() const {
  if (auto home = absolute_dir(env_("HOME"))) return *home;
  return unknown();
}

std::expected<fs::path, std::string> UserDirs::cache_home() const {
  return base("XDG_CACHE_HOME", ".cache", overrides_.cache_home);
}
std::expected<fs::path, std::string> UserDirs::data_home() const {
  return base("XDG_DATA_HOME", ".local/share", overrides_.data_home);
}
std::expected<fs::path, std::string> UserDirs::config_home() const {
  return base("XDG_CONFIG_HOME", ".config", overrides_.config_home);
}

static std::expected<fs::path, std::string> join(std::expected<fs::path, std::string> root, std::string_view id) {
  if (!root) return root;
  if (!valid_component(id)) return unknown();
  return *root / std::string(id);
}

std::expected<fs::path, std::string> UserDirs::app_cache_dir(std::string_view id) const {
  return join(cache_home(), id);
}
std::expected<fs::path, std::string> UserDirs::app_data_dir(std::string_view id) const {
  return join(data_home(), id);
}
std::expected<fs::path, std::string> UserDirs::app_local_data_dir(std::string_view id) const {
  return join(data_home(), id);
}
std::expected<fs::path, std::string> UserDirs::app_config_dir(std::string_view id) const {
  return join(config_home(), id);
}

std::expected<fs::path, std::string> UserDirs::group_container_path(std::string_view group) const {
  return join(data_home(), group);
}

std::expected<fs::path, std::string> UserDirs::group_container(std::string_view group) const {
  auto dir = group_container_path(group);
  if (!dir) return dir;
  // Make each missing level, top down, private to the user.
  fs::path partial;
  for (const auto& part : *dir) {
    partial /= part;
    // The first part of an absolute path is the root itself, which needs no creating.
    if (partial == partial.root_path()) continue;
    // Trying mkdir without looking first means another process may create the level in between
    // without causing a failure. Existing levels keep their mode. EEXIST also covers a plain file,
    // which for the last level is caught by the check below.
    if (mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected("cannot create " + partial.string() + ": " + base::last_os_error_text());
  }
  struct stat st {};
  // lstat looks at the last level itself, so a symbolic link there is refused even when it leads
  // to a directory.
  if (lstat(dir->c_str(), &st) != 0)
    return std::unexpected("cannot read " + dir->string() + ": " + base::last_os_error_text());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(dir->string() + " is not a directory: " + base::os_error_text(ENOTDIR));
  return dir;
}

}  // namespace platform
