#pragma once
// The base directories the page may name: by name in path and file commands
// ("AppCache", "Download", ...) and by variable in scope entries
// ("$APPCACHE", "$DOWNLOAD", ...).
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"

namespace fw::core {

struct BaseDirName {
  std::string_view name;      // as the page names it
  std::string_view variable;  // as scope entries name it, without "$"
};

// Every base directory, in a fixed order.
const std::vector<BaseDirName>& base_dir_names();

class BaseDirs {
 public:
  BaseDirs() = default;
  // The application's folders from `paths`; the user's folders from the XDG
  // user-dirs file (or $HOME/Downloads, ...), the temporary folder from
  // $TMPDIR (or /tmp). Folders that cannot be determined stay absent.
  static BaseDirs from(const PathResolver& paths);

  void set(std::string_view name, std::filesystem::path dir) { dirs_[std::string(name)] = std::move(dir); }
  // By page name ("AppCache").
  std::expected<std::filesystem::path, std::string> by_name(std::string_view name) const;
  // By scope variable ("APPCACHE").
  std::expected<std::filesystem::path, std::string> by_variable(std::string_view variable) const;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> dirs_;  // by page name
};

}  // namespace fw::core
