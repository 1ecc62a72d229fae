/*
 * Wraps the file-provider host's C functions in typed results. Text going in is checked for NUL
 * bytes, and text coming out is copied, freed and checked as UTF-8 by read_string before anything
 * parses it. Status codes go through process_status, which keeps only success or failure. Calls
 * use the HostFunctions table they are given, and a Worker keeps a pointer to its table, so the
 * table must outlive it.
 */
#include "src/desktop_sync/macos.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "KestrovaFileProviderHost/include/kestrova_sync.h"
#include "base/text.hpp"

namespace kestrova::desktop_sync::macos {

namespace {

using base::json::Decoder;
using base::json::Status;
using base::json::Value;

// The one error for every nonzero host status; Error::text shows it as "Local file provider: macOS
// File Provider is unavailable".
const api::Error unavailable = api::Error::local("macOS File Provider is unavailable");

// A C string ends at its first NUL, so the host would read the five bytes "ab\0cd" as "ab" and act
// on the wrong value.
bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// The host writes documentId and caseId as they were staged; the server's ids
// are UUIDs, so anything else makes the whole list unreadable.
Status json_decode(const Decoder& d, const Value& v, RecoveryFile& out) {
  return d.record(v, "struct RecoveryFile")
      .field("operation", out.operation)
      .field("name", out.name)
      .field("documentId", out.document_id)
      .field("parent", out.parent)
      .field("caseId", out.case_id)
      .field("bytes", out.bytes)
      .field("blocked", out.blocked)
      .object_only()
      .finish();
}

const HostFunctions& library_host() {
  // Filled by position, so the order must follow the fields of HostFunctions. load, location and
  // recoveries share one type, and swapping them would still compile. Being static, the table
  // lives long enough for any Worker.
  static const HostFunctions host{&kestrova_sync_load,     &kestrova_sync_start,    &kestrova_sync_stop,
                                  &kestrova_sync_refresh,  &kestrova_sync_location, &kestrova_sync_path,
                                  &kestrova_sync_recoveries, &kestrova_sync_finish_recovery,
                                  &kestrova_sync_free};
  return host;
}

// The copy is made before the buffer is freed, and the UTF-8 test runs on the copy, so the buffer
// is given back for bad text too. Afterwards the caller must not touch the returned pointer.
api::Result<std::optional<std::string>> read_string(const HostFunctions& host, char* returned) {
  if (!returned) return std::optional<std::string>{};
  std::string copy(returned, std::strlen(returned));
  host.free(returned);
  if (!base::text::is_valid_utf8(copy)) return std::unexpected(api::Error::invalid_data());
  return std::optional<std::string>{std::move(copy)};
}

api::Result<void> process_status(std::int32_t status) {
  if (status != 0) return std::unexpected(unavailable);
  return {};
}

// Keeps three outcomes apart: no session (null from the host), a session, and an error for text
// that cannot be read. Coordinator::reconcile treats the first as nothing to do and the last as a
// failure.
api::Result<std::optional<api::Session>> load(const HostFunctions& host) {
  auto text = read_string(host, host.load());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<api::Session>{};
  auto session = api::read_session(**text);
  if (!session) return std::unexpected(session.error());
  return std::optional<api::Session>{std::move(*session)};
}

// One entry that fails to decode fails the whole list, so no recovery is silently left out.
api::Result<std::vector<RecoveryFile>> read_recoveries(std::string_view text) {
  return api::read_json<std::vector<RecoveryFile>>(text);
}

// A Worker exists only after the host answered 0 for this session, so holding one means the start
// was accepted.
api::Result<Worker> Worker::start(const HostFunctions& host, const api::Session& session) {
  const std::string text = api::write_session(session);
  if (holds_nul(text)) return std::unexpected(api::Error::invalid_data());
  if (auto s = process_status(host.start(text.c_str())); !s) return std::unexpected(s.error());
  return Worker(host);
}

api::Result<std::string> Worker::path(const std::string& document) const {
  if (holds_nul(document)) return std::unexpected(api::Error::invalid_data());
  auto text = read_string(*host_, host_->path(document.c_str()));
  if (!text) return std::unexpected(text.error());
  // A null answer is a LocalProvider error here, unlike in load, because the caller needs a path
  // to go on.
  if (!*text) return std::unexpected(api::Error::local("Document is unavailable in Finder"));
  return std::move(**text);
}

api::Result<std::string> Worker::location() const {
  auto text = read_string(*host_, host_->location());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(api::Error::local("Kestrova location is unavailable in Finder"));
  return std::move(**text);
}

api::Result<std::vector<RecoveryFile>> Worker::recoveries() const {
  auto text = read_string(*host_, host_->recoveries());
  if (!text) return std::unexpected(text.error());
  // Null is not taken as an empty list: the host has to send JSON even when nothing is pending.
  if (!*text) return std::unexpected(api::Error::invalid_data());
  return read_recoveries(**text);
}

api::Result<void> Worker::finish_recovery(const base::Uuid& operation, const WriteResult& result) const {
  nlohmann::ordered_json j;
  j["operation"] = operation.to_lower();
  // The first access turns the null "result" into an object, and the second adds to that same
  // object.
  j["result"]["documentId"] = result.document_id.to_lower();
  j["result"]["versionId"] = result.version_id.to_lower();
  const std::string text = base::json::write_compact(j);
  if (holds_nul(text)) return std::unexpected(api::Error::invalid_data());
  return process_status(host_->finish_recovery(text.c_str()));
}

// An error from the platform call keeps its own text, while a tool that ran without success is
// reported with its exit text. Both end up as LocalProvider errors.
api::Result<void> open_path(const platform::OpenTool& tool, const std::string& path) {
  auto exit = platform::open_path(path, tool);
  if (!exit) return std::unexpected(api::Error::local(exit.error()));
  if (!exit->success)
    return std::unexpected(api::Error::local("macOS could not open the synced item (" + exit->text + ")"));
  return {};
}

}  // namespace kestrova::desktop_sync::macos
