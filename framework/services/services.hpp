#pragma once
// The service modules and core services the page calls as
// "plugin:<service>|<command>": registered on a builder in one go, sharing
// one resource table, the file-system service's run-time scope and the base
// directories.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/module/service_state.hpp"

namespace fw::services {

// Argument shapes (JSON objects, camelCase keys; bytes travel as arrays of
// numbers; "options.baseDir" names a base directory such as "AppCache" and
// makes "path" relative to it; errors are plain texts):
//   fs       read_file {path} -> bytes | read_text_file {path} -> text
//            read_text_file_lines {path} -> rid | read_text_file_lines_next {rid} -> line | null
//            read_dir {path} -> [{name, isDirectory, isFile, isSymlink}] | exists {path} -> bool
//            mkdir {path, options{recursive}} | create {path} -> rid | write {rid, data} -> count
//            ftruncate {rid, len?} | truncate {path, len?} | remove {path, options{recursive}}
//            write_file {path, data, options{append, create, createNew, mode}} | write_text_file (data text)
//            copy_file {fromPath, toPath} | rename {oldPath, newPath}
//   dialog   save {options{title, defaultPath, filters[{name, extensions}], canCreateDirectories}} -> path | null
//   opener   open_url {url, with?} | open_path {path, with?} | reveal_item_in_dir {paths} or {path}
//   os       arch, exe_extension, family, locale, os_type, platform, version -> text (locale may be null)
//   process  exit {code?} | restart
//   store    load {path, options{defaults, autoSave}} -> rid | get_store {path} -> rid | null
//            set {rid, key, value} | get {rid, key} -> [value, found] | has/delete {rid, key} -> bool
//            clear, reset, keys, values, entries, length, reload, save {rid}
//   upload   upload {url, filePath, headers?, onProgress?} -> body text
//            download {url, filePath, headers?, onProgress?}; progress: {progress, total}
//   updater  every command: "updater is not available on this platform"
//   app      version, name, identifier, fw_version, bundle_type, supports_multiple_windows
//   event    listen {event, handler} -> id | unlisten {event, eventId} | emit {event, payload}
//            emit_to {target: label | {label}, event, payload}
//   path     resolve_directory {directory, path?} | resolve/join {paths} | normalize, dirname,
//            extname, basename {path, ext?}, is_absolute {path}
//   image    new {rgba, width, height} | from_bytes {bytes} | from_path {path} -> rid;
//            rgba {rid} -> bytes | size {rid} -> {width, height}
//   menu     new {kind: Menu|Submenu|MenuItem|Check|Icon|Predefined, options{id, text, enabled,
//            checked, accelerator, icon, item, items}} -> [rid, id]; items are [rid, kind];
//            the other commands take {rid, ...} as named
//   resources close {rid}
//   webview, window  queries take {label?} (the calling window by default)

// Registers the service modules and the core services (tray excepted: there
// is none, so its commands are not found) and the shared state. Deep links
// and the single-instance hand-over are registered by their own service,
// which reads the command line.
std::shared_ptr<Services> install(Builder& builder, ServiceOptions options = {});

// The save dialog, from any thread but the main thread's own call stack of
// a running loop (it waits for the main thread). A picked path joins the
// file-system service's run-time scope.
std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const App& app,
                                                                             SaveDialogRequest request);

}  // namespace fw::services
