#pragma once
// Which paths a file command may touch. A path is first made safe to test:
// it must be absolute, hold no NUL byte and no ".." component, and every
// symbolic link along the part that exists is resolved (so a link cannot lead
// out of a scoped folder). The resolved path is then matched against glob
// patterns whose "*" stays within one component and whose "**" spans any
// number of components (none included).
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.hpp"
#include "framework/module/base_dirs.hpp"

namespace fw::services {

// The refusal text of the file-system service.
std::string forbidden_path_text(std::string_view path);

// The real path behind `path`: symbolic links of the existing part resolved,
// the rest appended as written. Fails with the forbidden-path text for a
// relative path, a NUL byte or a ".." component, and with the system's text
// when the links loop.
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path);

// One path pattern, its base folder already resolved.
class PathPattern {
 public:
  // "$VAR/rest" (the variable from `dirs`) or an absolute path pattern.
  static std::expected<PathPattern, std::string> parse(std::string_view text, const core::BaseDirs& dirs);
  // A literal path (and, with `recursive`, everything below it).
  static PathPattern literal(const std::filesystem::path& real_path, bool recursive);
  bool matches(const std::filesystem::path& real_path) const;

 private:
  std::vector<std::string> components_;
  bool literal_ = false;
};

// Allow and deny patterns out of scope entries; entries without "path" (the
// opener's "url" entries) are skipped.
struct PathRules {
  std::vector<PathPattern> allow;
  std::vector<PathPattern> deny;
  static PathRules from(const Scope& scope, const core::BaseDirs& dirs);
  bool allows(const std::filesystem::path& p) const;
  bool denies(const std::filesystem::path& p) const;
};

// The scope that grows while the application runs (save-dialog picks).
class RuntimeScope {
 public:
  void allow_file(const std::filesystem::path& p);
  void allow_tree(const std::filesystem::path& p);
  bool allows(const std::filesystem::path& real_path) const;
  bool denies(const std::filesystem::path& real_path) const;

 private:
  mutable std::mutex mutex_;
  PathRules rules_;
};

// The decision for one call: admitted when neither the run-time scope nor the
// call's scopes (its command scopes and the service's global scope) deny the
// path and at least one of them allows it. Answers the real path to use.
std::expected<std::filesystem::path, std::string> check_path(std::string_view path, const RuntimeScope& runtime,
                                                             const PathRules& call_rules);

}  // namespace fw::services
