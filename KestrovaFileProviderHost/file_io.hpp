#pragma once
// Whole-file reads and durable replacing writes, with the platform's file
// error codes.
#include <filesystem>
#include <string>

#include "KestrovaFileProviderHost/sync_failure.hpp"

namespace kestrova::host {

// Missing file: cocoa::fileReadNoSuchFile.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A temporary file in the same folder (mode 0600) is written, flushed and
// renamed over `path`, then the folder is flushed: a reader sees the old file
// or the new one whole, also after a crash.
Status write_file_atomically(const std::filesystem::path& path, const std::string& data);

// Flushes a folder's entries (after a rename into it); failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// Missing file: cocoa::fileNoSuchFile.
Status remove_file(const std::filesystem::path& path);

namespace testing {
// Called between the flushed temporary file and the rename; lets a test end
// the process at the worst moment.
inline void (*before_rename)() = nullptr;
}  // namespace testing

}  // namespace kestrova::host
