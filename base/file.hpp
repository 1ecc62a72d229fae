#pragma once
// Files: an owning descriptor, whole reads and writes that survive signals,
// and the one durable replacing write (unique temporary beside the target,
// flush, rename, flush of the folder).
//
// Errors are errno values; turn them into text with base::os_error_text.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace base::file {

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; the error of close(2) as errno, 0 when it closed cleanly.
  int close();
  void reset() { (void)close(); }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
std::expected<Fd, int> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying on EINTR and short writes.
std::expected<void, int> write_all(int fd, std::string_view data);
// Reads up to `out.size()` bytes (fewer only at the end of the file); with an
// offset it reads there (pread) without moving the file position.
std::expected<std::size_t, int> read_some(int fd, std::span<char> out, off_t offset = -1);
// Reads to the end of the file.
std::expected<std::string, int> read_all(int fd);
// The whole content of the file at `path`.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or an unlink in it).
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

struct DurableOptions {
  // Permission bits of the new file (subject to the umask).
  mode_t mode = 0600;
  // false: fail with EEXIST instead of replacing a file already at the target.
  bool replace = true;
  // Removes temporaries of this target that an earlier, interrupted write
  // left behind. Only when the caller holds the lock that every writer of
  // this target takes: another writer's live temporary would go too.
  bool remove_stale = false;
};

// A temporary file in the target's folder (created with O_EXCL, so never an
// existing file or a planted link), filled by the caller through fd() and
// then committed: fsync, rename onto the target, fsync of the folder. The
// temporary is removed when commit fails or is never reached.
class DurableFile {
 public:
  static std::expected<DurableFile, int> create(const std::filesystem::path& target, DurableOptions options = {});
  DurableFile(DurableFile&&) noexcept;
  DurableFile& operator=(DurableFile&&) = delete;
  ~DurableFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temporary() const { return temporary_; }
  std::expected<void, int> commit();

 private:
  DurableFile(std::filesystem::path target, std::filesystem::path temporary, Fd fd, DurableOptions options);
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  Fd fd_;
  DurableOptions options_;
  bool done_ = false;
};

// Replaces the file at `path` with `data`: a reader sees the old content or
// the new one whole, also after a crash.
std::expected<void, int> write_durably(const std::filesystem::path& path, std::string_view data,
                                       DurableOptions options = {});

namespace testing {
// Called between the flushed temporary and the rename; lets a test end the
// process at the worst moment.
inline void (*before_rename)() = nullptr;
}  // namespace testing

}  // namespace base::file
