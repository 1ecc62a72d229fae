#pragma once
// The recovery commands over the writes the host keeps: the listing with the
// server's current revisions, the export of a preserved copy through the save
// dialog, and the re-apply of a blocked write as a new version.
//
// Each begins with a short step under the coordinator lock (identity check,
// a copy of the session, the host's list); the slow work then runs without
// the lock, and before each step that matters a generation check makes sure
// the active session still has the credential the command began with.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/desktop_sync/enrolment.hpp"

namespace kestrova::desktop_sync::recovery {

using macos::RecoveryFile;

// The account the page names in every recovery command.
struct Identity {
  std::string origin;
  base::Uuid tenant_id;
  base::Uuid user_id;
};
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Identity& out);

// The native save dialog: the chosen location (a path, or a file URL), or
// nothing when the user cancels.
using SaveDialog =
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& default_name)>;

// The identity check, with the lock held.
api::Result<Session> active(const Coordinator& c, const Identity& identity);

struct Captured {
  Session session;
  std::vector<RecoveryFile> files;
};
std::expected<Captured, std::string> entries(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity);

// Succeeds while the active session still has `credential`.
api::Result<void> check_generation(const DesktopSync& sync, const std::string& credential);

// The server's current revision of the recovery's target.
api::Result<std::optional<base::Uuid>> revision(const RecoveryFile& file, const api::Api& api, const Session& session);

// The first recovery with `operation` (only blocked ones when asked).
api::Result<const RecoveryFile*> find(const std::vector<RecoveryFile>& files, const base::Uuid& operation,
                                      bool blocked_only);

// A location from the dialog as a path: a path as it stands, a file URL
// (host empty or "localhost") decoded.
api::Result<std::filesystem::path> chosen_path(const std::string& location);

// The re-apply operation id: version 8 from SHA-256 of both ids' bytes.
base::Uuid reapply_operation(const base::Uuid& operation, const base::Uuid& base);
// The base a re-apply writes on: the one in the marker at `marker`, or, when
// there is none, `requested`, stored there first (the first marker wins).
api::Result<base::Uuid> reapply_base(const std::filesystem::path& marker, const base::Uuid& requested);
std::filesystem::path marker_path(const RecoveryFile& file, const base::Uuid& operation);

Answer list(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity);
Answer export_copy(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity,
                   const base::Uuid& operation, const SaveDialog& dialog);
Answer reapply(const DesktopSync& sync, fw::Runtime& runtime, const Identity& identity, const base::Uuid& operation,
               const base::Uuid& base_revision);

}  // namespace kestrova::desktop_sync::recovery
