/*
 * Lists, exports and re-applies the writes that the host has kept. Each command first calls
 * entries, which checks the identity and copies the session and file list under the lock, then
 * does its network and file work on the blocking pool from that copy. Because the lock is free
 * meanwhile, check_generation is repeated between the slow steps. A re-apply also keeps a small
 * marker file beside the preserved copy, so that a repeated attempt writes on the same base under
 * the same operation id, and it ends with a second locked step that tells the host the result.
 */
#include "src/desktop_sync/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kestrova::desktop_sync::recovery {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

api::Error os_error(int code) { return api::Error::local(base::os_error_text(code)); }
// Reads errno, so it must come directly after the failed call, before anything else can change the
// value.
api::Error last_os_error() { return os_error(errno); }

using base::file::Fd;

api::Result<void> os_result(std::expected<void, int> r) {
  if (!r) return std::unexpected(os_error(r.error()));
  return {};
}

api::Result<void> copy_all(int from, int to) {
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = base::file::read_some(from, buffer);
    if (!n) return std::unexpected(os_error(n.error()));
    // A read of zero bytes is the end of the file, the only way out of the loop without an error.
    if (*n == 0) return {};
    if (auto s = os_result(base::file::write_all(to, std::string_view(buffer.data(), *n))); !s) return s;
  }
}

// Forces the copied bytes to disk, so that export_copy learns of a late write error while the
// user's existing target is still untouched.
api::Result<void> flush(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

// The preserved copy, opened for reading: a regular file, never through a
// symbolic link.
api::Result<Fd> snapshot(const RecoveryFile& file) {
  struct stat st {};
  // Tested before the open, because opening a FIFO for reading would wait until a writer appears.
  // lstat looks at a link itself, so a symbolic link fails the regular-file test.
  if (::lstat(file.bytes.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(api::Error::invalid_data());
  auto fd = base::file::open(file.bytes, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // O_NOFOLLOW reports a link in the last path component as ELOOP, which gets the same answer as
    // the lstat test above.
    if (fd.error() == ELOOP) return std::unexpected(api::Error::invalid_data());
    return std::unexpected(os_error(fd.error()));
  }
  // The path may have been replaced between lstat and open, so the type is tested again on the
  // descriptor that will really be read.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(api::Error::invalid_data());
  return std::move(*fd);
}

// The marker's base, or none when there is no marker.
api::Result<std::optional<base::Uuid>> read_marker(const fs::path& marker, bool missing_is_error) {
  auto fd = base::file::open(marker, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // Only the first look may find no marker; reapply_base passes true once it knows that one was
    // made.
    if (fd.error() == ENOENT && !missing_is_error) return std::optional<base::Uuid>{};
    return std::unexpected(os_error(fd.error()));
  }
  auto text = base::file::read_all(fd->get());
  if (!text) return std::unexpected(os_error(text.error()));
  if (!base::text::is_valid_utf8(*text))
    return std::unexpected(api::Error::local("stream did not contain valid UTF-8"));
  auto id = base::Uuid::parse(*text);
  if (!id) return std::unexpected(api::Error::invalid_data());
  return std::optional<base::Uuid>{*id};
}

// The default name offered by the dialog: one path component at most.
std::string suggested_name(const std::string& name) {
  // Both names mean directories. The empty result makes the dialog callback set no default name.
  if (name == "." || name == "..") return {};
  std::string out = name;
  // A name such as "a/b.txt" becomes "a_b.txt", so it cannot lead into another folder.
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

template <class T>
std::expected<T, std::string> as_text(api::Result<T> r) {
  if (!r) return std::unexpected(r.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The second step of a command: on the blocking pool, without the lock; a
// step that ends without an outcome answers the InvalidData text.
template <class F>
auto off_thread(fw::Runtime& runtime, F work) {
  return blocking(runtime, std::move(work), api::invalid_data_text);
}

}  // namespace

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Identity& out) {
  return d.record(v, "struct RecoveryIdentity")
      .field("origin", out.origin)
      .field("tenantId", out.tenant_id)
      .field("userId", out.user_id)
      .finish();
}

// Every mismatch gives the same session-expired error, whether there is no session, the origin is
// off the allow-list or the account differs. The session is returned as a copy, so it can be used
// after the lock is released.
api::Result<Session> active(const Coordinator& c, const Identity& identity) {
  if (!c.active) return std::unexpected(api::Error::session_expired());
  const std::string_view origin = trim_slashes(identity.origin);
  if (!c.configured(origin)) return std::unexpected(api::Error::session_expired());
  const Session& s = c.active->session;
  if (origin != trim_slashes(s.origin) || identity.tenant_id != s.tenant_id || identity.user_id != s.user_id)
    return std::unexpected(api::Error::session_expired());
  return s;
}

std::expected<Captured, std::string> entries(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity) {
  return blocking(runtime, [&] {
    return sync.locked([&](Coordinator& c) -> api::Result<Captured> {
      auto session = active(c, identity);
      if (!session) return std::unexpected(session.error());
      // The list is taken in the same locked step as the identity check, so session and files
      // belong together.
      auto files = c.active->worker.recoveries();
      if (!files) return std::unexpected(files.error());
      return Captured{std::move(*session), std::move(*files)};
    });
  });
}

// Takes the lock itself, so it is called outside locked steps. It compares the credential and not
// the account: signing in again as the same user with a new credential also ends a running
// command.
api::Result<void> check_generation(const DesktopSync& sync, const std::string& credential) {
  auto guard = sync.mutex().lock();
  if (!guard) return std::unexpected(api::Error::invalid_data());
  const Coordinator& c = **guard;
  if (!c.active || c.active->session.credential != credential) return std::unexpected(api::Error::session_expired());
  return {};
}

// Asks by document id when there is one, otherwise by parent with the case id if present; a file
// with neither is invalid data. Success can still hold no revision, which list shows as null and
// reapply treats as a 404.
api::Result<std::optional<base::Uuid>> revision(const RecoveryFile& file, const api::Api& api, const Session& session) {
  api::QueryPairs query;
  if (file.document_id) {
    query.emplace_back("document", file.document_id->to_lower());
  } else if (file.parent) {
    query.emplace_back("parent", *file.parent);
    if (file.case_id) query.emplace_back("caseId", file.case_id->to_lower());
  } else {
    return std::unexpected(api::Error::invalid_data());
  }
  auto access = api.recovery_revision(session.credential, query);
  if (!access) return std::unexpected(access.error());
  return access->revision;
}

// The result points into `files`, so the vector must stay alive and unchanged while it is used. No
// match is invalid data.
api::Result<const RecoveryFile*> find(const std::vector<RecoveryFile>& files, const base::Uuid& operation,
                                      bool blocked_only) {
  for (const auto& f : files)
    if (f.operation == operation && (f.blocked || !blocked_only)) return &f;
  return std::unexpected(api::Error::invalid_data());
}

api::Result<fs::path> chosen_path(const std::string& location) {
  const auto raw = base::url::split_raw(location);
  // Anything without the file scheme is taken literally: "/tmp/a%20b" keeps its percent sign,
  // while a file URL with that same path becomes "/tmp/a b".
  if (!raw.scheme || *raw.scheme != "file") return fs::path(location);
  if (raw.authority && !(raw.host.empty() || raw.host == "localhost"))
    return std::unexpected(api::Error::invalid_data());
  if (raw.userinfo || raw.port || !raw.path.starts_with("/")) return std::unexpected(api::Error::invalid_data());
  return fs::path(base::url::percent_decode(raw.path));
}

// Bytes 0 to 15 hold the operation and 16 to 31 the base. The same pair always gives the same id,
// so a retry repeats it, while another base gives a different one. Swapping the halves would
// change the ids of attempts already begun.
base::Uuid reapply_operation(const base::Uuid& operation, const base::Uuid& base) {
  std::array<std::uint8_t, 32> bytes{};
  std::copy(operation.bytes().begin(), operation.bytes().end(), bytes.begin());
  std::copy(base.bytes().begin(), base.bytes().end(), bytes.begin() + 16);
  return base::Uuid::v8_from_sha256(base::sha256(bytes));
}

// The name depends only on the operation and the folder of the copy, so a later attempt finds the
// marker of an earlier one.
fs::path marker_path(const RecoveryFile& file, const base::Uuid& operation) {
  return fs::path(file.bytes).parent_path() / ("." + operation.to_lower() + ".reapply");
}

api::Result<base::Uuid> reapply_base(const fs::path& marker, const base::Uuid& requested) {
  auto stored = read_marker(marker, false);
  if (!stored) return std::unexpected(stored.error());
  // A stored base overrides the requested one, even if the page has since seen a newer revision;
  // this keeps the operation id unchanged across retries.
  if (*stored) return **stored;
  if (marker.parent_path().empty()) return std::unexpected(api::Error::invalid_data());
  // Never over an existing marker: the first one made wins.
  auto tmp = base::file::DurableFile::create(marker, {.mode = 0600, .replace = false});
  if (!tmp) return std::unexpected(os_error(tmp.error()));
  if (auto s = os_result(base::file::write_all(tmp->fd(), requested.to_lower())); !s) return std::unexpected(s.error());
  auto made = tmp->commit();
  if (made) return requested;
  // EEXIST means that another attempt committed its marker after the first look. Its base is read
  // and used, so both attempts write with the same id.
  if (made.error() != EEXIST) return std::unexpected(os_error(made.error()));
  auto theirs = read_marker(marker, true);
  if (!theirs) return std::unexpected(theirs.error());
  return **theirs;
}

Answer list(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity) {
  auto captured = entries(sync, runtime, identity);
  if (!captured) return std::unexpected(captured.error());
  return off_thread(runtime, [&]() -> Answer {
    return as_text([&]() -> api::Result<Json> {
      const Session& session = captured->session;
      auto api = api::Api::create(session.origin, sync.env().api);
      if (!api) return std::unexpected(api.error());
      Json out = Json::array();
      for (const auto& f : captured->files) {
        // Repeated for each file, so that a long listing stops soon after the session changes.
        if (auto s = check_generation(sync, session.credential); !s) return std::unexpected(s.error());
        auto current = revision(f, *api, session);
        if (!current) {
          // The server no longer answers for this target, so the entry is left out; any other
          // error fails the whole listing.
          if (current.error() == api::Error::http_status(404)) continue;
          return std::unexpected(current.error());
        }
        Json entry;
        entry["operation"] = f.operation.to_lower();
        entry["name"] = f.name;
        entry["documentId"] = f.document_id ? Json(f.document_id->to_lower()) : Json(nullptr);
        entry["currentRevision"] = *current ? Json((*current)->to_lower()) : Json(nullptr);
        entry["blocked"] = f.blocked;
        out.push_back(std::move(entry));
      }
      // Covers a change during the last request, and is the only check when the list is empty.
      if (auto s = check_generation(sync, session.credential); !s) return std::unexpected(s.error());
      return out;
    }());
  });
}

Answer export_copy(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity,
                   const base::Uuid& operation, const SaveDialog& dialog) {
  auto captured = entries(sync, runtime, identity);
  if (!captured) return std::unexpected(captured.error());
  auto found = find(captured->files, operation, false);
  if (!found) return std::unexpected(found.error().text());
  const RecoveryFile& file = **found;
  return off_thread(runtime, [&]() -> Answer {
    return as_text([&]() -> api::Result<Json> {
      const Session& session = captured->session;
      auto api = api::Api::create(session.origin, sync.env().api);
      if (!api) return std::unexpected(api.error());
      // The server must still answer for the target, and the session be the same.
      auto still_current = [&]() -> api::Result<void> {
        if (auto r = revision(file, *api, session); !r) return std::unexpected(r.error());
        return check_generation(sync, session.credential);
      };
      // Tested before the dialog opens, so the user is not asked for a place when the export
      // cannot go ahead.
      if (auto s = still_current(); !s) return std::unexpected(s.error());
      auto picked = dialog(suggested_name(file.name));
      if (!picked) return std::unexpected(api::Error::local(picked.error()));
      if (!*picked) return Json(false);
      auto target = chosen_path(**picked);
      if (!target) return std::unexpected(target.error());
      // The dialog can stay open for a long time, so the target and the session are tested again.
      if (auto s = still_current(); !s) return std::unexpected(s.error());
      auto source = snapshot(file);
      if (!source) return std::unexpected(source.error());
      // Both parts are needed: "a.txt" has no folder and "/tmp/" has no file name, so either is
      // refused.
      if (target->parent_path().empty() || target->filename().empty())
        return std::unexpected(api::Error::invalid_data());
      // A private temporary beside the target, replaced onto it at the end;
      // every failure before that removes it.
      auto tmp = base::file::DurableFile::create(*target, {.mode = 0600});
      if (!tmp) return std::unexpected(os_error(tmp.error()));
      if (auto s = copy_all(source->get(), tmp->fd()); !s) return std::unexpected(s.error());
      if (auto s = flush(tmp->fd()); !s) return std::unexpected(s.error());
      // The last test comes after the copy and directly before the commit; a failure here leaves
      // the target as it was.
      if (auto s = still_current(); !s) return std::unexpected(s.error());
      if (auto s = os_result(tmp->commit()); !s) return std::unexpected(s.error());
      return Json(true);
    }());
  });
}

Answer reapply(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity, const base::Uuid& operation,
               const base::Uuid& base_revision) {
  auto captured = entries(sync, runtime, identity);
  if (!captured) return std::unexpected(captured.error());
  // Only a blocked write can be re-applied, whereas the export accepts any kept one.
  auto found = find(captured->files, operation, true);
  if (!found) return std::unexpected(found.error().text());
  const RecoveryFile& file = **found;
  const fs::path marker = marker_path(file, operation);
  const std::string& credential = captured->session.credential;
  auto generation = [&] { return check_generation(sync, credential); };

  auto written = off_thread(runtime, [&]() -> std::expected<api::WriteResult, std::string> {
    return as_text([&]() -> api::Result<api::WriteResult> {
      if (!file.document_id) return std::unexpected(api::Error::invalid_data());
      auto api = api::Api::create(captured->session.origin, sync.env().api);
      if (!api) return std::unexpected(api.error());
      // This revision only proves that the document still exists. The write is based on the marker
      // or on the page's base_revision, not on this value.
      auto current = revision(file, *api, captured->session);
      if (!current) return std::unexpected(current.error());
      if (!*current) return std::unexpected(api::Error::http_status(404));
      if (auto s = generation(); !s) return std::unexpected(s.error());
      // Opened before the marker is made, so a missing or invalid copy leaves no new marker
      // behind.
      auto source = snapshot(file);
      if (!source) return std::unexpected(source.error());
      auto base = reapply_base(marker, base_revision);
      if (!base) return std::unexpected(base.error());
      struct stat st {};
      if (::fstat(source->get(), &st) != 0) return std::unexpected(last_os_error());
      const api::WriteTarget target{api::WriteTarget::Document{base->to_lower(), file.document_id->to_lower()}};
      // The id comes from the base actually chosen, not from the requested one. The generation
      // check is handed over with the write.
      auto result = api->write(credential, reapply_operation(operation, *base), target,
                               static_cast<std::uint64_t>(st.st_size), file.bytes, generation);
      // Only a 409 drops the marker. After other errors it stays, and the next attempt repeats the
      // same base and operation id.
      if (!result && result.error() == api::Error::http_status(409)) {
        // The server refuses that base: the next attempt starts afresh, unless
        // the session changed meanwhile.
        if (auto s = generation(); !s) return std::unexpected(s.error());
        std::error_code ignored;
        fs::remove(marker, ignored);
      }
      return result;
    }());
  });
  if (!written) return std::unexpected(written.error());

  // The lock was free during the upload, so identity and credential are checked again before the
  // host's state is changed.
  auto finished = blocking(runtime, [&] {
    return sync.locked([&](Coordinator& c) -> api::Result<void> {
      auto session = active(c, identity);
      if (!session) return std::unexpected(session.error());
      if (session->credential != credential) return std::unexpected(api::Error::session_expired());
      if (auto s = c.active->worker.finish_recovery(operation, *written); !s) return s;
      std::error_code ignored;
      // Removed only once the host has recorded the result. If finish_recovery fails, the marker
      // remains and a retry sends the same operation id.
      fs::remove(marker, ignored);
      return {};
    });
  });
  if (!finished) return std::unexpected(finished.error());
  return Json(nullptr);
}

}  // namespace kestrova::desktop_sync::recovery
