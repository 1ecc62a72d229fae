/*
 * Builds the table that maps base directory names to folders and answers lookups in it.
 * BaseDirs::from() fills the table from the application's paths, the home folder and the
 * environment, leaving out what it cannot determine. Lookups by scope variable are translated to a
 * page name through base_dir_names() and then take the same route as lookups by name, so both
 * report an absent folder alike.
 */
#include "framework/module/base_dirs.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace fw::core {
namespace {

// An empty variable counts as unset, so callers may read the first character of the result without
// checking its length.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// One folder of the XDG user-dirs file (lines such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads"); empty when the file does not say.
std::filesystem::path user_dir(const std::filesystem::path& home, std::string_view key) {
  std::filesystem::path config = home / ".config";
  // A relative value is ignored and ~/.config stays in use.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && (*xdg)[0] == '/') config = *xdg;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string prefix = fmt::format("XDG_{}_DIR=\"", key);
  while (std::getline(in, line)) {
    // The prefix ends with the opening quote. Requiring one more character keeps that quote from
    // also serving as the closing one, which would make the length computed below wrap around.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // For "$HOME/Downloads" the remainder is "/Downloads". Its leading slash must go, since
    // appending an absolute path would replace the home folder instead of extending it.
    if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return value;
  }
  return {};
}

}  // namespace

const std::vector<BaseDirName>& base_dir_names() {
  static const std::vector<BaseDirName> names = {
      {"AppCache", "APPCACHE"}, {"AppConfig", "APPCONFIG"}, {"AppData", "APPDATA"},
      {"AppLocalData", "APPLOCALDATA"}, {"AppLog", "APPLOG"}, {"Cache", "CACHE"},
      {"Config", "CONFIG"}, {"Data", "DATA"}, {"LocalData", "LOCALDATA"},
      {"Home", "HOME"}, {"Download", "DOWNLOAD"}, {"Document", "DOCUMENT"},
      {"Desktop", "DESKTOP"}, {"Temp", "TEMP"},
  };
  return names;
}

BaseDirs BaseDirs::from(const PathResolver& paths) {
  BaseDirs d;
  // A failed lookup is dropped here and surfaces later, when by_name() is asked for that folder.
  auto put = [&](std::string_view name, const std::expected<std::filesystem::path, std::string>& p) {
    if (p) d.set(name, *p);
  };
  put("AppCache", paths.app_cache_dir());
  put("AppConfig", paths.app_config_dir());
  put("AppData", paths.app_data_dir());
  put("AppLocalData", paths.app_local_data_dir());
  put("AppLog", paths.app_log_dir());
  // The shared base folders are the application folders' parents.
  if (auto p = paths.app_cache_dir()) d.set("Cache", p->parent_path());
  if (auto p = paths.app_config_dir()) d.set("Config", p->parent_path());
  if (auto p = paths.app_data_dir()) {
    d.set("Data", p->parent_path());
    d.set("LocalData", p->parent_path());
  }
  if (auto home = paths.home_dir()) {
    d.set("Home", *home);
    // The first of each pair is the page name, the second the key in the user-dirs file; note
    // "Document" against "DOCUMENTS". The fallback array below runs parallel to this one, so their
    // order must agree.
    const std::pair<std::string_view, std::string_view> user[] = {
        {"Download", "DOWNLOAD"}, {"Document", "DOCUMENTS"}, {"Desktop", "DESKTOP"}};
    const std::string_view fallback[] = {"Downloads", "Documents", "Desktop"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto dir = user_dir(*home, user[i].second);
      d.set(user[i].first, dir.empty() ? *home / fallback[i] : dir);
    }
  }
  auto tmp = env("TMPDIR");
  d.set("Temp", tmp && (*tmp)[0] == '/' ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp"));
  return d;
}

std::expected<std::filesystem::path, std::string> BaseDirs::by_name(std::string_view name) const {
  auto it = dirs_.find(name);
  if (it == dirs_.end()) {
    // Separates two failures: a name in the table whose folder could not be determined, and a name
    // that does not exist at all.
    for (const auto& n : base_dir_names()) {
      if (n.name == name) return std::unexpected(std::string(unknown_path_text));
    }
    return std::unexpected(fmt::format("unknown base directory {}", name));
  }
  return it->second;
}

std::expected<std::filesystem::path, std::string> BaseDirs::by_variable(std::string_view variable) const {
  for (const auto& n : base_dir_names()) {
    if (n.variable == variable) return by_name(n.name);
  }
  return std::unexpected(fmt::format("unknown base directory variable ${}", variable));
}

}  // namespace fw::core
