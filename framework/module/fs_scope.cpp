/*
 * Decides whether a file path may be used. check_path() sends the path through resolve_path(),
 * which walks it component by component and replaces links by their targets, then asks the
 * run-time scope and the call's rules about the result. Patterns are split into components when
 * they are created, so matching compares lists of components instead of raw text. RuntimeScope
 * keeps its rules behind a mutex because they can change while other threads read them.
 */
#include "framework/module/fs_scope.hpp"

#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "framework/glob.hpp"

namespace fw::services {
namespace {

constexpr int max_links = 40;

// Empty components vanish, so "/a//b/" gives a and b, and "/" gives an empty list. join() turns
// the empty list back into "/".
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::filesystem::path join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
}

bool component_matches(const std::string& pattern, const std::string& name) {
  // Without "*" or "?" the component is compared exactly, so other glob characters on their own
  // have no special meaning. A component that fails to parse as a glob matches nothing.
  if (pattern.find_first_of("*?") == std::string::npos) return pattern == name;
  auto glob = Glob::parse(pattern);
  return glob && glob->matches(name);
}

bool match_from(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& path,
                std::size_t qi) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // Zero or more whole components.
      for (std::size_t k = qi; k <= path.size(); ++k) {
        if (match_from(pat, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (qi >= path.size() || !component_matches(pat[pi], path[qi])) return false;
    ++pi;
    ++qi;
  }
  // The pattern is used up here, so leftover path components mean no match: /a does not cover
  // /a/b.
  return qi == path.size();
}

}  // namespace

std::string forbidden_path_text(std::string_view path) {
  std::string shown;
  for (char c : path) {
    // A NUL is written out as two visible characters, so the text does not appear cut off there.
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return "forbidden path: " + shown;
}

std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return std::unexpected(forbidden_path_text(path));
  }
  // Components still to be walked. A queue open at the front is needed because the components of a
  // link's target must be handled before the rest of the path.
  std::deque<std::string> todo;
  for (auto& c : split(path)) {
    if (c == "..") return std::unexpected(forbidden_path_text(path));
    if (c != ".") todo.push_back(std::move(c));
  }
  std::vector<std::string> out;
  bool missing = false;  // below a missing component nothing exists
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {  // only from link targets, resolved against a real prefix
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (missing) {
      out.push_back(std::move(c));
      continue;
    }
    std::vector<std::string> probe = out;
    probe.push_back(c);
    const std::string candidate = join(probe).string();
    struct stat st {};
    // lstat reports on the link itself, where stat would follow it and hide that a link is there.
    // A failure is not an error for the caller, so a file about to be created can still be
    // resolved.
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing = true;
      out.push_back(std::move(c));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out.push_back(std::move(c));
      continue;
    }
    // Bounds the walk when links point at one another; the 41st link followed ends it with the
    // system's loop error.
    if (++links > max_links) return std::unexpected(base::os_error_text(ELOOP));
    // Some file systems report size 0 for links, hence the fallback of 4096. readlink adds no
    // terminator and returns the length, to which the buffer is then cut.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(base::last_os_error_text());
    target.resize(static_cast<std::size_t>(n));
    // An absolute target starts again from the root. A relative one continues from the link's
    // folder, which is what `out` holds, because the link's own name was not added to it.
    if (!target.empty() && target[0] == '/') out.clear();
    auto parts = split(target);
    // Pushing in reverse keeps the target's order. With /a/l/f and l pointing to ../b, the queue
    // becomes "..", b, f and the result is /b/f.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
  }
  return join(out);
}

std::expected<PathPattern, std::string> PathPattern::parse(std::string_view text, const core::BaseDirs& dirs) {
  std::string_view rest = text;
  std::filesystem::path base = "/";
  if (rest.starts_with("$")) {
    const auto slash = rest.find('/');
    const std::string_view variable = rest.substr(1, slash == std::string_view::npos ? rest.npos : slash - 1);
    auto dir = dirs.by_variable(variable);
    if (!dir) return std::unexpected(dir.error());
    // The folder itself may lie behind a link (a cache home on another
    // disk); compare like with like.
    auto real = resolve_path(dir->string());
    if (!real) return std::unexpected(real.error());
    base = *real;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!rest.starts_with("/")) {
    return std::unexpected(fmt::format("path pattern {} is neither absolute nor on a base directory", text));
  }
  PathPattern p;
  p.components_ = split(base.string());
  for (auto& c : split(rest)) {
    if (c == "..") return std::unexpected(fmt::format("path pattern {} holds \"..\"", text));
    if (c != ".") p.components_.push_back(std::move(c));
  }
  return p;
}

PathPattern PathPattern::literal(const std::filesystem::path& real_path, bool recursive) {
  PathPattern p;
  p.components_ = split(real_path.string());
  // Tells matches() to compare exactly, so a real file name containing "*" does not admit other
  // files. The "**" added below then serves as a marker for a whole tree.
  p.literal_ = true;
  if (recursive) p.components_.push_back("**");
  return p;
}

bool PathPattern::matches(const std::filesystem::path& real_path) const {
  const auto path = split(real_path.string());
  if (literal_) {
    // Literal components compare exactly, even when they hold "*".
    const bool tree = !components_.empty() && components_.back() == "**";
    // The marker is not compared. For the tree /a/b, n is 2: /a/b and /a/b/c match, while /a/bc
    // fails because whole components are compared.
    const std::size_t n = components_.size() - (tree ? 1 : 0);
    if (path.size() < n || (!tree && path.size() != n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (components_[i] != path[i]) return false;
    }
    return true;
  }
  return match_from(components_, 0, path, 0);
}

PathRules PathRules::from(const Scope& scope, const core::BaseDirs& dirs) {
  PathRules rules;
  auto add = [&](const std::vector<Json>& entries, std::vector<PathPattern>& into) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      // A base folder that cannot be determined admits nothing.
      if (auto p = PathPattern::parse(e["path"].get<std::string>(), dirs)) into.push_back(std::move(*p));
    }
  };
  add(scope.allow, rules.allow);
  add(scope.deny, rules.deny);
  return rules;
}

// One matching pattern is enough, and an empty list allows nothing.
bool PathRules::allows(const std::filesystem::path& p) const {
  for (const auto& a : allow) {
    if (a.matches(p)) return true;
  }
  return false;
}

bool PathRules::denies(const std::filesystem::path& p) const {
  for (const auto& d : deny) {
    if (d.matches(p)) return true;
  }
  return false;
}

// The path should already be resolved, since it is later compared with the output of
// resolve_path().
void RuntimeScope::allow_file(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  rules_.allow.push_back(PathPattern::literal(p, false));
}

void RuntimeScope::allow_tree(const std::filesystem::path& p) {
  std::lock_guard lock(mutex_);
  rules_.allow.push_back(PathPattern::literal(p, false));
  rules_.allow.push_back(PathPattern::literal(p, true));
}

bool RuntimeScope::allows(const std::filesystem::path& real_path) const {
  std::lock_guard lock(mutex_);
  return rules_.allows(real_path);
}

bool RuntimeScope::denies(const std::filesystem::path& real_path) const {
  std::lock_guard lock(mutex_);
  return rules_.denies(real_path);
}

std::expected<std::filesystem::path, std::string> check_path(std::string_view path, const RuntimeScope& runtime,
                                                             const PathRules& call_rules) {
  auto real = resolve_path(path);
  if (!real) return real;
  // Denial is tested first and wins over an allow from either side. The error shows the path as
  // the caller wrote it, not where its links lead.
  if (runtime.denies(*real) || call_rules.denies(*real)) return std::unexpected(forbidden_path_text(path));
  if (!runtime.allows(*real) && !call_rules.allows(*real)) return std::unexpected(forbidden_path_text(path));
  // Callers should open this path and not the one they passed in, because this is the one that was
  // tested.
  return real;
}

}  // namespace fw::services
