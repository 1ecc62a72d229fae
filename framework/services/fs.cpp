// The file-system service: every path is checked against the call's scopes
// and the run-time scope before anything touches the disk, and the checked
// (real) path is the one used.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "framework/services/handlers.hpp"

namespace fw::services {
namespace {

namespace fsys = std::filesystem;

// `code` is an errno value. Callers pass the path as the page gave it, so the message does not
// show the resolved one.
std::string os_fail(std::string_view what, std::string_view path, int code) {
  return fmt::format("failed to {} at path: {} with error: {}", what, path, base::os_error_text(code));
}

// One file the page opened for writing ("create").
class FileResource : public core::Resource {
 public:
  // Takes over the descriptor; the caller must not close it.
  explicit FileResource(int fd) : fd_(fd) {}
  ~FileResource() override { close(); }
  // Runs when the page closes the resource and again from the destructor. Setting the descriptor
  // to -1 keeps the second run from closing a number the system may have given to another file
  // meanwhile. The lock lets a write or truncate in progress finish first.
  void close() override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The lock is held for the whole block, so two calls on one resource do not mix their bytes.
  std::expected<std::size_t, std::string> write(const Bytes& data) {
    std::lock_guard lock(mutex_);
    auto written = base::file::write_all(
        fd_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!written) return std::unexpected(base::os_error_text(written.error()));
    return data.size();
  }
  // ftruncate leaves the file offset alone: at offset 10, cutting the file to 4 bytes keeps the
  // offset at 10. A length past the end extends the file with zero bytes.
  std::expected<void, std::string> truncate(std::uint64_t len) {
    std::lock_guard lock(mutex_);
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return std::unexpected(base::last_os_error_text());
    return {};
  }

 private:
  std::mutex mutex_;
  int fd_;
};

// A text file read line by line ("read_text_file_lines").
class LineReader : public core::Resource {
 public:
  explicit LineReader(std::ifstream in) : in_(std::move(in)) {}
  std::expected<std::optional<std::string>, std::string> next() {
    std::lock_guard lock(mutex_);
    std::string line;
    // The empty optional marks the end and differs from an empty string, which is a blank line. A
    // last line without a newline is still returned, because getline fails only when it extracts
    // nothing.
    if (!std::getline(in_, line)) return std::optional<std::string>();
    // The file is opened in binary mode, so a line ending in CR LF still carries its CR here;
    // "abc\r" becomes "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The faulty line has already been consumed, so the next call goes on with the line after it.
    if (auto bad = base::text::utf8_error(line)) return std::unexpected("stream did not contain valid UTF-8: " + *bad);
    return std::optional<std::string>(std::move(line));
  }

 private:
  // Calls run on pool threads, so two requests for the next line may overlap; the lock gives each
  // its own line.
  std::mutex mutex_;
  std::ifstream in_;
};

// Keeps both forms of a path together: `shown` goes into error texts, `real` is what the system
// calls get. Passing `shown` to a system call would use a path other than the checked one.
struct Checked {
  std::string shown;  // the path as the page gave it (with its base folder)
  fsys::path real;
};

// The gate for commands that take a path. path_arg makes the argument absolute, then check_path
// tests it against the run-time scope and the call's rules; an error from either step must end the
// command. Commands with two paths name their own keys and call this once for each.
std::expected<Checked, std::string> checked(const Invoke& call, const Services& s, const core::Args& args,
                                            std::string_view key = "path", std::string_view base_key = "baseDir") {
  auto text = path_arg(args, s, key, base_key);
  if (!text) return std::unexpected(text.error());
  auto real = check_path(*text, s.fs_runtime, call_rules(call, s));
  if (!real) return std::unexpected(real.error());
  return Checked{*text, *real};
}

std::expected<std::string, std::string> read_all(const Checked& p) {
  auto fd = base::file::open(p.real, O_RDONLY);
  if (!fd) return std::unexpected(os_fail("open file", p.shown, fd.error()));
  auto out = base::file::read_all(fd->get());
  if (!out) return std::unexpected(os_fail("read file", p.shown, out.error()));
  // Dereferencing yields a reference, so without the move the whole file content would be copied.
  return std::move(*out);
}

// With no options given, the file is created if absent and emptied if present. The options change
// that one by one.
std::expected<void, std::string> write_all(const Checked& p, const Json& options, std::string_view data) {
  // A value that is not a boolean counts as absent and gives the fallback.
  auto flag = [&](const char* key, bool fallback) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
  // put there after the check is not followed.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  flags |= flag("append", false) ? O_APPEND : O_TRUNC;
  if (flag("create", true)) flags |= O_CREAT;
  // O_EXCL turns an existing file into an error. O_CREAT is added again so that createNew also
  // works when create is false.
  if (flag("createNew", false)) flags |= O_CREAT | O_EXCL;
  mode_t mode = 0666;
  // JSON has no octal numbers, so 0644 arrives as 420. The mode matters only when the file is
  // created, and the process's umask still clears bits from it; a negative or non-numeric value
  // leaves the default.
  if (auto it = options.find("mode"); it != options.end() && it->is_number_unsigned()) {
    mode = static_cast<mode_t>(it->get<std::uint64_t>() & 07777);
  }
  auto fd = base::file::open(p.real, flags, mode);
  if (!fd) return std::unexpected(os_fail("open file", p.shown, fd.error()));
  if (auto written = base::file::write_all(fd->get(), data); !written) {
    return std::unexpected(os_fail("write file", p.shown, written.error()));
  }
  // Some file systems report a failed write only on close, so the result is checked here, where it
  // can still reach the page.
  if (const int err = fd->close(); err != 0) return std::unexpected(os_fail("write file", p.shown, err));
  return {};
}

// JSON strings hold UTF-8, so other bytes are answered with an error instead of being put into the
// reply.
Reply text_of(std::string bytes) {
  if (auto bad = base::text::utf8_error(bytes)) return std::unexpected("stream did not contain valid UTF-8: " + *bad);
  return Json(std::move(bytes));
}

}  // namespace

// Each handler holds its own shared pointer to the services, which keeps them alive while a call
// runs on the blocking pool. Commands that take a path go through checked; those that take a `rid`
// do not, since the path was checked when the resource was opened.
Plugin fs_plugin(std::shared_ptr<Services> s) {
  Plugin p;
  p.name = "fs";
  auto& c = p.commands;

  c["read_file"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    // Declared outside the block so that the string read from disk is freed before the answer is
    // built, and a large file is not held in both forms longer than needed.
    Bytes bytes;
    {
      auto data = read_all(*path);
      if (!data) return std::unexpected(data.error());
      bytes.assign(data->begin(), data->end());
    }
    return byte_array(std::move(bytes));
  });

  c["read_text_file"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto data = read_all(*path);
    if (!data) return std::unexpected(data.error());
    return text_of(std::move(*data));
  });

  c["read_text_file_lines"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    std::ifstream in(path->real, std::ios::binary);
    // A failed stream need not set errno, so ENOENT fills in when it is zero.
    if (!in) return std::unexpected(os_fail("open file", path->shown, errno ? errno : ENOENT));
    // The page gets the number only; the file stays open until the resource is closed or the table
    // goes away.
    return Json(s->resources->add(std::make_shared<LineReader>(std::move(in))));
  });

  c["read_text_file_lines_next"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto rid = args.u64("rid");
    if (!rid) return std::unexpected(rid.error());
    // Fails for a number that belongs to another kind of resource, such as a file from "create".
    // The shared pointer keeps the reader alive if the page closes it during this call.
    auto reader = s->resources->get<LineReader>(*rid);
    if (!reader) return std::unexpected(reader.error());
    auto line = (*reader)->next();
    if (!line) return std::unexpected(line.error());
    return or_null(*line);
  });

  c["read_dir"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fsys::directory_iterator it(path->real, ec);
    if (ec) return std::unexpected(os_fail("read directory", path->shown, ec.value()));
    std::vector<Json> entries;
    for (const auto& entry : it) {
      std::error_code e;
      // symlink_status describes the link itself, status what it points to. A link to a folder is
      // thus both isSymlink and isDirectory, and a dangling link is neither folder nor file.
      const auto status = entry.symlink_status(e);
      const bool link = fsys::is_symlink(status);
      const auto target = link ? entry.status(e) : status;
      entries.push_back(Json{{"name", entry.path().filename().string()},
                             {"isDirectory", fsys::is_directory(target)},
                             {"isFile", fsys::is_regular_file(target)},
                             {"isSymlink", link}});
    }
    // Directory order is unspecified, so entries are sorted by name, byte by byte: "B" comes
    // before "a".
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
    return Json(entries);
  });

  c["exists"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // lstat does not follow a final link, so a dangling one would count as existing. Any failure
    // gives false, while a path refused by the scopes is an error.
    return Json(::lstat(path->real.c_str(), &st) == 0);
  });

  c["mkdir"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    const bool recursive = options->value("recursive", false);
    std::error_code ec;
    // An existing folder is no error in the recursive case, whereas plain mkdir fails on it with
    // EEXIST.
    if (recursive) {
      fsys::create_directories(path->real, ec);
    } else if (::mkdir(path->real.c_str(), 0777) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return std::unexpected(os_fail("create directory", path->shown, ec.value()));
    return Json(nullptr);
  });

  c["create"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    // O_TRUNC empties an existing file right here, before the page writes anything.
    const int fd = ::open(path->real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(os_fail("create file", path->shown, errno));
    return Json(s->resources->add(std::make_shared<FileResource>(fd)));
  });

  c["write"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto rid = args.u64("rid");
    if (!rid) return std::unexpected(rid.error());
    auto data = args.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto file = s->resources->get<FileResource>(*rid);
    if (!file) return std::unexpected(file.error());
    auto n = (*file)->write(*data);
    if (!n) return std::unexpected(n.error());
    return Json(*n);
  });

  c["ftruncate"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto rid = args.u64("rid");
    if (!rid) return std::unexpected(rid.error());
    auto len = args.opt_u64("len");
    if (!len) return std::unexpected(len.error());
    auto file = s->resources->get<FileResource>(*rid);
    if (!file) return std::unexpected(file.error());
    // A call without `len` empties the file.
    if (auto done = (*file)->truncate(len->value_or(0)); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });

  c["write_file"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto data = args.bytes("data");
    if (!data) return std::unexpected(data.error());
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    // A view, not a copy: `data` must outlive the write. The explicit length keeps zero bytes in
    // the content.
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (auto done = write_all(*path, *options, text); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });

  c["write_text_file"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto data = args.string("data");
    if (!data) return std::unexpected(data.error());
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    if (auto done = write_all(*path, *options, *data); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });

  c["copy_file"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto from = checked(call, *s, args, "fromPath", "fromPathBaseDir");
    if (!from) return std::unexpected(from.error());
    auto to = checked(call, *s, args, "toPath", "toPathBaseDir");
    if (!to) return std::unexpected(to.error());
    std::error_code ec;
    // Without this option, an existing destination would be an error.
    fsys::copy_file(from->real, to->real, fsys::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_fail("copy file", from->shown, ec.value()));
    return Json(nullptr);
  });

  c["rename"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto from = checked(call, *s, args, "oldPath", "oldPathBaseDir");
    if (!from) return std::unexpected(from.error());
    auto to = checked(call, *s, args, "newPath", "newPathBaseDir");
    if (!to) return std::unexpected(to.error());
    // An existing file at the new path is replaced. A move to another file system fails with
    // EXDEV; there is no fallback to copying.
    if (::rename(from->real.c_str(), to->real.c_str()) != 0) {
      return std::unexpected(os_fail("rename", from->shown, errno));
    }
    return Json(nullptr);
  });

  c["remove"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    std::error_code ec;
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder is not taken for a folder: unlink
    // removes the link and leaves its target.
    if (::lstat(path->real.c_str(), &st) != 0) return std::unexpected(os_fail("remove", path->shown, errno));
    if (S_ISDIR(st.st_mode) && options->value("recursive", false)) {
      // Without `recursive`, a folder goes through rmdir, which refuses one that is not empty. For
      // a file the option changes nothing.
      fsys::remove_all(path->real, ec);
    } else if (S_ISDIR(st.st_mode) ? ::rmdir(path->real.c_str()) != 0 : ::unlink(path->real.c_str()) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return std::unexpected(os_fail("remove", path->shown, ec.value()));
    return Json(nullptr);
  });

  c["truncate"] = blocking([s](const Invoke& call) -> Reply {
    core::Args args(call);
    auto path = checked(call, *s, args);
    if (!path) return std::unexpected(path.error());
    auto len = args.opt_u64("len");
    if (!len) return std::unexpected(len.error());
    // An absent `len` means 0 here too. Unlike "create", this does not make a file that is absent.
    if (::truncate(path->real.c_str(), static_cast<off_t>(len->value_or(0))) != 0) {
      return std::unexpected(os_fail("truncate file", path->shown, errno));
    }
    return Json(nullptr);
  });
  // "scope-app-index" and "scope-app-recursive" name permissions, not
  // commands: calls under them are not found.
  return p;
}

}  // namespace fw::services
