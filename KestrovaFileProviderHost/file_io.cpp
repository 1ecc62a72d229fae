#include "KestrovaFileProviderHost/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(HostError::cocoa(read_error_code(errno)));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(HostError::cocoa(read_error_code(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& data) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string tmpl = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  const bool written = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmpl.c_str());
    return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  }
  if (testing::before_rename) testing::before_rename();
  // rename replaces a planted symbolic link instead of following it.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  }
  sync_folder(folder);
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    sync_folder(path.parent_path());
    return {};
  }
  if (errno == ENOENT) return fail(HostError::cocoa(cocoa::fileNoSuchFile));
  return fail(HostError::cocoa(cocoa::fileWriteUnknown));
}

}  // namespace kestrova::host
