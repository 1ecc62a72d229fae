/*
 * Reads a whole file, replaces one durably and removes one, turning failures into cocoa error
 * codes. Reads tell missing and forbidden files apart; a failed write has one general code, and
 * removal singles out only the missing file.
 */
#include "KestrovaFileProviderHost/file_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"

namespace kestrova::host {
namespace {

long read_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return cocoa::fileReadNoSuchFile;
    case EACCES:
    case EPERM:
      return cocoa::fileReadNoPermission;
    default:
      return cocoa::fileReadUnknown;
  }
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto data = base::file::read_file(path);
  if (!data) return fail(HostError::cocoa(read_error_code(data.error())));
  return std::move(*data);
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& data, Writers writers) {
  if (!base::file::write_durably(path, data, {.mode = 0600, .remove_stale = writers == Writers::store_lock})) {
    return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  }
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  // The folder sync makes the removal itself survive a crash; its result is dropped because the
  // name is already gone by then.
  if (::unlink(path.c_str()) == 0) {
    (void)base::file::sync_folder(path.parent_path());
    return {};
  }
  if (errno == ENOENT) return fail(HostError::cocoa(cocoa::fileNoSuchFile));
  return fail(HostError::cocoa(cocoa::fileWriteUnknown));
}

}  // namespace kestrova::host
