#include "src/documents/set_file_readonly.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/os_error.hpp"

namespace kestrova::documents {
namespace {

// realpath(3): absolute, every link and every "." and ".." resolved.
std::expected<std::string, std::string> canonical(const std::string& path) {
  // The C call would stop at a NUL and resolve a shorter path than the one given.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(base::last_os_error_text());
  return std::string(resolved.get());
}

// Whole components from the start: the root itself is inside, "document_versions2" is not.
bool lies_under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

std::expected<void, std::string> set_file_readonly(
    const std::expected<std::filesystem::path, std::string>& cache_dir, const std::string& path,
    bool readonly) {
  if (!cache_dir) return std::unexpected(cache_dir.error());
  auto root = canonical((*cache_dir / "document_versions").string());
  if (!root) return std::unexpected(root.error());
  auto target = canonical(path);
  if (!target) return std::unexpected(target.error());
  if (!lies_under(*target, *root)) return std::unexpected(std::string(outside_text));

  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return std::unexpected(base::last_os_error_text());
  mode_t mode = st.st_mode & 07777;
  mode = readonly ? (mode & ~mode_t{0222}) : (mode | mode_t{0222});
  if (::chmod(target->c_str(), mode) != 0) return std::unexpected(base::last_os_error_text());
  return {};
}

}  // namespace kestrova::documents

#include "src/command/context.hpp"

namespace kestrova::documents {

Reply set_file_readonly_command(CommandContext& ctx, std::string path, bool readonly) {
  auto done = set_file_readonly(ctx.app().path().app_cache_dir(), path, readonly);
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

}  // namespace kestrova::documents
