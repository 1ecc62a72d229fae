/*
 * Wraps POSIX descriptors so that interrupted and short calls are carried on, and replaces whole
 * files by way of a temporary. write_durably creates a DurableFile, writes through its descriptor
 * and commits it: flush, close, rename, then a flush of the folder. That order matters, because
 * the target's name must not move to content that is not yet on disk. Until the commit goes
 * through, the DurableFile is responsible for the temporary and removes it on failure or
 * destruction.
 */
#include "base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/crypto.hpp"

namespace base::file {

namespace fsys = std::filesystem;

// Closes the descriptor held so far before taking the other one. Without the self-check, reset()
// would close the very descriptor that is being moved.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// May be called again: an empty Fd answers 0. fd_ is cleared before close(2) runs, so the
// destructor cannot later close a number that the kernel has given to another file.
int Fd::close() {
  if (fd_ < 0) return 0;
  // No retry on EINTR: Linux has closed the descriptor already.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

std::expected<Fd, int> open(const fsys::path& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is set in the same call as the open, so a program started by another thread
    // meanwhile does not inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Nothing written and no error would make this loop spin forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, int> read_some(int fd, std::span<char> out, off_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A negative offset means the current file position, which read advances by itself. pread
    // leaves the position alone, so `done` has to be added each round.
    const ssize_t n = offset < 0 ? ::read(fd, out.data() + done, out.size() - done)
                                 : ::pread(fd, out.data() + done, out.size() - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = read_some(fd, buffer);
    if (!n) return std::unexpected(n.error());
    out.append(buffer.data(), *n);
    // read_some comes back short only at the end of the file, so a short block is the last one. A
    // file of exactly 65536 bytes takes a second round that reads 0.
    if (*n < buffer.size()) return out;
  }
}

std::expected<std::string, int> read_file(const fsys::path& path) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get());
}

std::expected<void, int> sync_folder(const fsys::path& folder) {
  // The parent path of a bare name such as "a.txt" is empty and stands for the current folder.
  auto fd = open(folder.empty() ? fsys::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return std::unexpected(errno);
  return {};
}

namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kRandomHex = 12;
constexpr std::size_t kNameMax = 255;

// ".<name>." : what every temporary of a target starts with. Long names are
// cut so the whole temporary name still fits a folder entry.
std::string temporary_prefix(const fsys::path& target) {
  std::string name = target.filename().string();
  // 255 - 2 - 12 - 4 leaves 237 bytes for the name. With its two dots, the random digits and the
  // suffix the longest temporary name is 255 bytes again.
  const std::size_t room = kNameMax - 2 - kRandomHex - kSuffix.size();
  if (name.size() > room) name.resize(room);
  return "." + name + ".";
}

// Checks the exact length and the hexadecimal digits as well as both ends, so that other files are
// spared. For the target "a" the prefix ".a." also starts ".a.b.0123456789ab.tmp", a temporary of
// "a.b", but that entry has 21 characters instead of 19.
bool is_temporary_of(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kRandomHex + kSuffix.size()) return false;
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return false;
  for (char c : entry.substr(prefix.size(), kRandomHex)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_stale(const fsys::path& folder, std::string_view prefix) {
  DIR* dir = ::opendir(folder.c_str());
  // Clearing up is best effort: if the folder cannot be opened, create goes on and reports its own
  // error.
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_of(entry->d_name, prefix)) (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

std::expected<std::string, int> random_hex() {
  std::array<std::uint8_t, kRandomHex / 2> bytes;
  // random_bytes describes its error as text, while callers here expect an errno value, so EIO
  // stands in.
  if (!base::random_bytes(bytes)) return std::unexpected(EIO);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Moves without ever replacing what is at `to`.
int rename_no_replace(const fsys::path& from, const fsys::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors, flag or call not supported, lead to the fallback. Others, EEXIST among
  // them, are the answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  // A failed removal of the old name is not reported, because the file is in place at `to` by
  // then.
  return 0;
}

}  // namespace

DurableFile::DurableFile(fsys::path target, fsys::path temporary, Fd fd, DurableOptions options)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(fd)), options_(options) {}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::move(other.fd_)),
      options_(other.options_), done_(other.done_) {
  // Keeps the destructor of the moved-from object from unlinking a temporary that now belongs to
  // this one.
  other.done_ = true;
}

DurableFile::~DurableFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

std::expected<DurableFile, int> DurableFile::create(const fsys::path& target, DurableOptions options) {
  // A path that ends in a slash has no file name and so can only mean a folder.
  if (target.filename().empty()) return std::unexpected(EISDIR);
  const fsys::path folder = target.parent_path().empty() ? fsys::path(".") : target.parent_path();
  const std::string prefix = temporary_prefix(target);
  // Must come before the new temporary is created, which would match the same pattern and be
  // removed as well.
  if (options.remove_stale) remove_stale(folder, prefix);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto hex = random_hex();
    if (!hex) return std::unexpected(hex.error());
    fsys::path temporary = folder / (prefix + *hex + std::string(kSuffix));
    auto fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (fd) return DurableFile(target, std::move(temporary), std::move(*fd), options);
    // EEXIST means the random name is taken, and another draw may help. Other errors would only
    // repeat, so they end the loop at once.
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> DurableFile::commit() {
  // Refuses a second commit, and a commit of an object that was moved from.
  if (done_) return std::unexpected(EBADF);
  // Takes the error as an argument, so errno is read before the close and unlink in here can
  // change it.
  auto fail = [&](int err) -> std::expected<void, int> {
    done_ = true;
    fd_.reset();
    ::unlink(temporary_.c_str());
    return std::unexpected(err);
  };
  // Must precede the rename. Otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd_.get()) != 0) return fail(errno);
  // Some file systems report a failed write only on close, so the result is checked while the old
  // target is still untouched.
  if (const int err = fd_.close(); err != 0) return fail(err);
  if (testing::before_rename) testing::before_rename();
  // rename replaces a link planted at the target instead of following it.
  if (options_.replace) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  } else if (const int err = rename_no_replace(temporary_, target_); err != 0) {
    return fail(err);
  }
  done_ = true;
  // The new file is in place; a failed folder flush only weakens durability
  // across a power loss, and the write itself must not be reported lost.
  (void)sync_folder(target_.parent_path());
  return {};
}

std::expected<void, int> write_durably(const fsys::path& path, std::string_view data, DurableOptions options) {
  auto file = DurableFile::create(path, options);
  if (!file) return std::unexpected(file.error());
  // Returning here destroys `file`, which removes the half-written temporary; the target keeps its
  // old content.
  if (auto written = write_all(file->fd(), data); !written) return std::unexpected(written.error());
  return file->commit();
}

}  // namespace base::file
