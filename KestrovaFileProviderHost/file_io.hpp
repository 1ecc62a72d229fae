#pragma once
// Whole-file reads and durable replacing writes, with the platform's file
// error codes.
#include <filesystem>
#include <string>

#include "KestrovaFileProviderHost/sync_failure.hpp"

namespace kestrova::host {

// Missing file: cocoa::fileReadNoSuchFile.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// base::file::write_durably with mode 0600. A caller that holds the store
// lock (every writer of the file takes it) also has the temporaries an
// interrupted write left behind removed.
enum class Writers { store_lock, unlocked };
Status write_file_atomically(const std::filesystem::path& path, const std::string& data,
                             Writers writers = Writers::store_lock);

// Missing file: cocoa::fileNoSuchFile.
Status remove_file(const std::filesystem::path& path);

}  // namespace kestrova::host
