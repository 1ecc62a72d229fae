/*
 * Opens the synced folder or one synced document with the environment's open tool. Both entry
 * points pass a path lookup to open_synced, which tests the allow-list, runs the lookup on the
 * active worker as a locked step, and then launches the tool in a second pool job.
 */
#include "src/desktop_sync/opening.hpp"

namespace kestrova::desktop_sync {
namespace {

using PathOf = std::function<api::Result<std::string>(const macos::Worker&)>;

Answer open_synced(const DesktopSync& sync, fw::Runtime& runtime, std::string_view page_origin, const PathOf& path_of) {
  const std::string origin(trim_slashes(page_origin));
  // An origin outside the allow-list answers false, not an error, and the lock is never taken.
  if (!sync.configured(origin)) return nlohmann::ordered_json(false);
  auto path = blocking(runtime, [&] {
    return sync.locked([&](Coordinator& c) -> api::Result<std::string> {
      // Both sides are trimmed, so a trailing slash alone never counts as another origin.
      if (!c.active || trim_slashes(c.active->session.origin) != origin)
        return std::unexpected(api::Error::session_expired());
      return path_of(c.active->worker);
    });
  });
  if (!path) return std::unexpected(path.error());
  auto opened = blocking(runtime, [&]() -> std::expected<void, std::string> {
    auto r = macos::open_path(sync.env().open_tool, *path);
    if (!r) return std::unexpected(r.error().text());
    return {};
  });
  if (!opened) return std::unexpected(opened.error());
  return nlohmann::ordered_json(true);
}

}  // namespace

Answer show(const DesktopSync& sync, fw::Runtime& runtime, std::string_view origin) {
  return open_synced(sync, runtime, origin, [](const macos::Worker& w) { return w.location(); });
}

Answer open_document(const DesktopSync& sync, fw::Runtime& runtime, std::string_view origin,
                     const base::Uuid& document) {
  return open_synced(sync, runtime, origin,
                     [id = document.to_lower()](const macos::Worker& w) { return w.path(id); });
}

}  // namespace kestrova::desktop_sync
