/*
 * Runs a complete application on a background thread and lets a test speak to it as a page does.
 * ServiceApp lays out the folders, installs the services, turns page_access() into the access
 * authority and starts the loop. After that, ok() and err() both go through call(), which sends
 * one IPC message and watches the backend's delivered messages for the answer bearing the same
 * callback id. The constructor returns after waiting for the backend to be ready. Shutdown happens
 * in the destructor, or in join() when a command makes the application end.
 */
#pragma once
// An application with every service installed, on the headless backend, with
// the grants and scopes the page has: the five calling contexts (local
// content, the web application's origin alone and with "/*", the development
// server's origin alone and with "/*"), the numbered file and URL scopes and
// the global "fs" and "opener" scopes. The base directories lie in a fresh
// temporary folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/services/services.hpp"
#include "tests/support/temp_dir.hpp"

namespace fw::services::testing {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The five page addresses, one per calling context. Local content is the
// framework's own content address here, so the web application's pages are
// remote and reach the entries that name its origin.
inline const std::vector<std::string>& five_contexts() {
  // Built on the first call and then kept, so the reference handed out, and the element the
  // default arguments below take from it, stay valid for the whole run. Index 0 is local content,
  // 1 and 2 the web application, 3 and 4 the development server.
  static const std::vector<std::string> urls = {
      "fwapp://localhost/index.html", "https://app.example", "https://app.example/deep/path?q=1#f",
      "http://localhost:3001", "http://localhost:3001/some/page"};
  return urls;
}

inline Json path_entry(const char* p) { return Json{{"path", p}}; }

// Builds the table in two steps: grant() writes each command's entries with scope numbers, then
// the scopes are stored under those numbers. A command granted {none, 5} ends up with ten entries:
// the five contexts without a scope, and the same five pointing to command scope 5.
inline ResolvedAccess page_access() {
  ResolvedAccess r;
  // Makes one entry per calling context. The first keeps its default context, which stands for
  // local content; the other four come from the address patterns.
  auto entries = [](std::optional<std::uint64_t> scope) {
    std::vector<AccessEntry> out;
    out.push_back(AccessEntry{});
    for (const char* pattern : {"https://app.example", "https://app.example/*", "http://localhost:3001",
                                "http://localhost:3001/*"}) {
      AccessEntry e;
      e.context = ExecutionContext::remote(pattern).value();
      out.push_back(std::move(e));
    }
    // Window and scope are set once all five entries exist, so no context is left without them.
    // "main" is also the window label that call() sends by default.
    for (auto& e : out) {
      e.windows.push_back(Glob::parse("main").value());
      e.scope_id = scope;
    }
    return out;
  };
  // Appends rather than replaces, so a command named in two grants keeps the entries of both.
  auto grant = [&](const std::string& name, std::vector<std::optional<std::uint64_t>> scopes) {
    auto& list = r.allowed_commands[name];
    for (auto s : scopes) {
      auto e = entries(s);
      list.insert(list.end(), e.begin(), e.end());
    }
  };
  // An empty scope number: the entry allows the command without tying it to a numbered scope.
  const std::optional<std::uint64_t> none;
  // The commands that change files get scope 3 and no entry without a scope; mkdir below gets
  // both.
  for (const char* c : {"copy_file", "create", "ftruncate", "remove", "rename", "truncate", "write", "write_file",
                        "write_text_file"}) {
    grant(std::string("plugin:fs|") + c, {3});
  }
  grant("plugin:fs|exists", {none, 5});
  grant("plugin:fs|mkdir", {none, 3});
  grant("plugin:fs|read_file", {none, 4});
  for (const char* c : {"read_dir", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                        "scope-app-index", "scope-app-recursive"}) {
    grant(std::string("plugin:fs|") + c, {none});
  }
  grant("plugin:opener|open_path", {2});
  grant("plugin:opener|open_url", {none, 1});
  grant("plugin:opener|reveal_item_in_dir", {none});
  for (const char* c :
       {"plugin:dialog|save", "plugin:deep-link|get_current", "plugin:os|arch", "plugin:os|exe_extension",
        "plugin:os|family", "plugin:os|locale", "plugin:os|os_type", "plugin:os|platform", "plugin:os|version",
        "plugin:process|exit", "plugin:process|restart", "plugin:upload|upload", "plugin:upload|download",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
        "plugin:updater|install", "plugin:app|version", "plugin:app|name", "plugin:app|fw_version",
        "plugin:app|identifier", "plugin:app|bundle_type", "plugin:app|register_listener",
        "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to", "plugin:image|new",
        "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba", "plugin:image|size",
        "plugin:resources|close", "plugin:tray|new", "plugin:tray|set_icon", "plugin:webview|get_all_webviews",
        "plugin:webview|webview_position", "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools",
        "plugin:window|activity_name", "plugin:window|scene_identifier"}) {
    grant(c, {none});
  }
  for (const char* c : {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                        "is_absolute"}) {
    grant(std::string("plugin:path|") + c, {none});
  }
  for (const char* c : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                        "reset", "save", "set", "values"}) {
    grant(std::string("plugin:store|") + c, {none});
  }
  for (const char* c : {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}) {
    grant(std::string("plugin:menu|") + c, {none});
  }
  for (const char* c : {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                        "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                        "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize"}) {
    grant(std::string("plugin:window|") + c, {none});
  }
  // These keys must agree with the numbers given to grant() above: 1 for open_url, 2 for
  // open_path, 3 for the writing commands and mkdir, 4 for read_file, 5 for exists. The second
  // list of each scope stays empty.
  r.command_scopes[1] = Scope{{Json{{"url", "https://jurisprudencia.example/*"}}}, {}};
  r.command_scopes[2] = Scope{{path_entry("$APPCACHE/case_movement_attachments/*"),
                               path_entry("$APPCACHE/document_versions"), path_entry("$APPCACHE/document_versions/*"),
                               path_entry("$HOME/**/*"), path_entry("$DOWNLOAD/**/*"), path_entry("$DOCUMENT/**/*"),
                               path_entry("$DESKTOP/**/*")},
                              {}};
  r.command_scopes[3] = Scope{{path_entry("$APPCACHE/case_movement_attachments/*"), path_entry("$APPCACHE/citius/*"),
                               path_entry("$APPCACHE/document_versions"), path_entry("$APPCACHE/document_versions/*")},
                              {}};
  r.command_scopes[4] = Scope{{path_entry("$APPCACHE/citius/*")}, {}};
  r.command_scopes[5] = Scope{{path_entry("$APPCACHE/document_versions/*")}, {}};
  // Stored by plugin name instead of by number, so no grant refers to it.
  r.global_scopes["fs"] = Scope{
      {path_entry("$APPCACHE/case_movement_attachments/*"), path_entry("$APPCACHE/citius/*"),
       path_entry("$APPCACHE/document_versions"), path_entry("$APPCACHE/document_versions/*"),
       path_entry("$APPCONFIG"), path_entry("$APPCONFIG/*"), path_entry("$APPDATA"), path_entry("$APPDATA/*"),
       path_entry("$APPLOCALDATA"), path_entry("$APPLOCALDATA/*"), path_entry("$APPCACHE"),
       path_entry("$APPCACHE/*"), path_entry("$APPLOG"), path_entry("$APPLOG/*")},
      {}};
  r.global_scopes["opener"] =
      Scope{{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}}, Json{{"url", "https://*"}}},
            {}};
  r.has_app_acl = true;
  return r;
}

// A fresh folder below the system's temporary folder, removed afterwards.
using TempRoot = kestrova::testing::TempDir;

// Parent folders are made first because an ofstream does not create them. An existing file is
// replaced, and the temporary stream closes at the end of its statement, so the text can be read
// back as soon as this returns.
inline void write_text(const fsys::path& p, std::string_view text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using kestrova::testing::read_text;

// One command's outcome: value holds the result when ok is true and the error otherwise. The
// default, false with null, is what call() returns after a time-out.
struct Answer {
  bool ok = false;
  Json value;
};

class ServiceApp {
 public:
  // A context passed as built replaces the whole default one, including its window, addresses and
  // authority, so a test that passes one must bring its own access rules.
  explicit ServiceApp(ServiceOptions options = {}, std::optional<Context> built = std::nullopt) {
    const fsys::path& r = root_.path();
    core::BaseDirs dirs;
    dirs.set("AppCache", r / "cache/app");
    dirs.set("AppConfig", r / "config/app");
    dirs.set("AppData", r / "data/app");
    // Same folder as AppData, with the log folder inside it, so a file below one of the two names
    // is also below the other.
    dirs.set("AppLocalData", r / "data/app");
    dirs.set("AppLog", r / "data/app/logs");
    dirs.set("Home", r / "home");
    dirs.set("Download", r / "home/Downloads");
    dirs.set("Document", r / "home/Documents");
    dirs.set("Desktop", r / "home/Desktop");
    dirs.set("Temp", r / "tmp");
    for (const char* d : {"cache/app/citius", "cache/app/document_versions", "cache/app/case_movement_attachments",
                          "config/app", "data/app/logs", "home/Documents", "home/Downloads", "home/.ssh", "tmp"}) {
      fsys::create_directories(r / d);
    }
    // Replaces any directories the caller put in the options, which keeps the services inside the
    // temporary folder.
    options.dirs = dirs;
    Builder builder;
    services_ = install(builder, std::move(options));
    Context context;
    context.identity = {"Kestrova", "0.7.10", "tech.morvane.kestrova"};
    WindowConfig window;
    window.title = "Kestrova";
    window.width = 1440;
    window.height = 900;
    context.windows.push_back(window);
    context.frontend_url = base::url::parse("fwapp://localhost/index.html").value();
    context.development_url = base::url::parse("http://localhost:3001/").value();
    context.authority = std::make_shared<AccessAuthority>(AccessAuthority::create({}, page_access()).value());
    if (built) context = std::move(*built);
    auto backend = std::make_unique<headless::HeadlessBackend>();
    // Taken before ownership moves into build(). Moving a unique_ptr leaves the object where it
    // is, so this pointer still names the running backend.
    backend_ = backend.get();
    app_.emplace(builder.build(std::move(context), std::move(backend)).value());
    // The thread writes code_ through this; the value is read after thread_.join(), which orders
    // the two accesses without a lock.
    thread_ = std::thread([this] { code_ = app_->run(); });
    // Without this wait a test could send its first message before the loop is ready. A time-out
    // is recorded as a failure, but construction still completes.
    EXPECT_TRUE(backend_->wait_ready(5s));
  }
  // The thread uses app_, so it has to be joined before the members are destroyed.
  ~ServiceApp() {
    if (!exited_) app_->exit(0);
    thread_.join();
  }

  // Waits for the application to end by itself; its exit code.
  int join() {
    // Keeps the destructor from calling exit() on an application that has already ended.
    exited_ = true;
    thread_.join();
    // Joining a thread that is not joinable throws, and the destructor joins in any case, so an
    // empty thread takes the old one's place. A second join() therefore returns the same code
    // again.
    thread_ = std::thread([] {});
    return code_;
  }

  // Blocks until the command is answered or ten seconds pass. The id counter has no lock, so calls
  // are meant to come from one thread at a time.
  Answer call(const std::string& cmd, Json args = Json::object(), const std::string& url = five_contexts()[0],
              const std::string& window = "main") {
    const int id = ++next_id_;
    IpcMessage m;
    m.cmd = cmd;
    m.body = std::move(args);
    m.callback = id;
    m.window = window;
    m.webview = window;
    m.page_url = url;
    backend_->send(std::move(m));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits for one message more than the last look found: with 3 seen, for the fourth. The 100
      // ms limit brings the loop back to its deadline when nothing arrives.
      backend_->wait_delivered(seen + 1, 100ms);
      const auto all = backend_->delivered();
      seen = all.size();
      for (const auto& d : all) {
        const auto& msg = d.message;
        // Channel messages carry a callback number too, so the kind is checked with the id: a
        // message on channel 77 must not pass for the answer to call 77.
        if (msg.callback == Json(id) && (msg.kind == Outgoing::Kind::answer_ok || msg.kind == Outgoing::Kind::answer_err)) {
          return Answer{msg.kind == Outgoing::Kind::answer_ok, msg.value};
        }
      }
    }
    // The failure is recorded here because the empty Answer would otherwise satisfy err(), which
    // expects ok to be false.
    ADD_FAILURE() << cmd << " got no answer";
    return {};
  }
  // Returns the value even when the command failed, so the test runs on with the error in place of
  // a result.
  Json ok(const std::string& cmd, Json args = Json::object(), const std::string& url = five_contexts()[0]) {
    Answer a = call(cmd, std::move(args), url);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  std::string err(const std::string& cmd, Json args = Json::object(), const std::string& url = five_contexts()[0],
                  const std::string& window = "main") {
    Answer a = call(cmd, std::move(args), url, window);
    EXPECT_FALSE(a.ok) << cmd << " succeeded: " << a.value.dump();
    // A text error is returned without JSON quotes, so tests can compare it with a plain string;
    // other values are returned as JSON text.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  const fsys::path& root() const { return root_.path(); }
  fsys::path cache() const { return root_.path() / "cache/app"; }
  headless::HeadlessBackend& backend() { return *backend_; }
  Services& services() { return *services_; }
  App& app() { return *app_; }

 private:
  // Declared first and so destroyed last: the folder outlives the services and the application
  // that use it.
  TempRoot root_;
  std::shared_ptr<Services> services_;
  headless::HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread thread_;
  int code_ = -1;
  int next_id_ = 0;
  bool exited_ = false;
};

}  // namespace fw::services::testing
