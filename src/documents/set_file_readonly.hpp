#pragma once
// Marks a local copy of a document version read-only, or writable again, by
// its permission bits. Only files inside the cache's "document_versions"
// folder may be changed.
#include <expected>
#include <filesystem>
#include <string>

#include "src/command/args.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::documents {

inline constexpr const char* outside_text = "Path is outside the document versions folder";

// `cache_dir` is the application's cache directory, or the path resolver's
// error text. `readonly` true clears the three write bits, false sets all
// three; no other bit changes.
std::expected<void, std::string> set_file_readonly(
    const std::expected<std::filesystem::path, std::string>& cache_dir, const std::string& path,
    bool readonly);

// The command body: answers null on success.
Reply set_file_readonly_command(CommandContext& ctx, std::string path, bool readonly);

}  // namespace kestrova::documents
