// The core services: app, event, path, resources, webview and window. The
// tray service is absent, so its commands are not found; so are the few
// granted commands this platform has no handler for.
#include <cmath>
#include <atomic>
#include <future>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/core/core_services.hpp"
#include "framework/module/handlers.hpp"

namespace fw::core {
namespace {

using services::Reply;
using services::now;

namespace fsys = std::filesystem;

// Backend calls happen on the main thread; from elsewhere they wait for it.
template <class F>
auto on_main(const App& app, F fn) -> decltype(fn()) {
  // Already on the main thread, the call must run in place: queuing it and then waiting would
  // block the very thread that has to run it. Elsewhere the caller sleeps until the task is done,
  // so it must not hold a lock that the main thread may need.
  Backend& backend = app.backend();
  if (backend.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<decltype(fn())>>();
  auto future = promise->get_future();
  // Capturing fn by reference is sound only because get() below keeps this frame alive until fn
  // has run. The promise is shared instead, so that it outlives set_value even when the waiting
  // thread wakes and returns first.
  app.run_on_main_thread([promise, &fn] { promise->set_value(fn()); });
  return future.get();
}

Json point(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
// Sizes are whole physical pixels, in every backend.
Json size(Size s) { return Json{{"width", std::llround(s.width)}, {"height", std::llround(s.height)}}; }
Json monitor(const MonitorInfo& m) {
  return Json{{"name", or_null(m.name)},
              {"position", point(m.position)},
              {"size", size(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// The window a query is about: "label", or the calling window.
std::expected<std::string, std::string> label_of(const Invoke& call, std::string_view key = "label") {
  // Only an absent label falls back to the calling window. An error from opt_string is passed on,
  // so a bad label is not quietly answered with the facts of another window.
  Args args(call);
  auto label = args.opt_string(key);
  if (!label) return std::unexpected(label.error());
  return label->value_or(call.window_label());
}

// Returns a copy of the window's state taken on the main thread. It is a snapshot: the window can
// change between this call and the use of the result, so code that must test and act together does
// both in one on_main call, as internal_toggle_maximize does.
std::expected<WindowState, std::string> state_of(const Invoke& call, std::string_view key = "label") {
  auto label = label_of(call, key);
  if (!label) return std::unexpected(label.error());
  auto app = call.app();
  return on_main(app, [&] { return app.backend().window_state(*label); });
}

// The ranges are spelled out in ASCII, so the answer does not depend on the locale and the bytes
// of a non-ASCII letter are refused. "file:saved/2" passes; "file saved", "é" and the empty name
// do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads and checks the event name for listen, unlisten, emit and emit_to alike. Keeping one check
// means a name that can be listened to can also be emitted.
std::expected<std::string, std::string> event_arg(const Args& args) {
  auto event = args.string("event");
  if (!event) return event;
  if (!valid_event_name(*event)) {
    return std::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return event;
}

// Works on the text alone: no file is touched and symbolic links are not followed. "a/b/.."
// becomes "a/" and then "a"; "/" keeps its slash because of the size test, and an empty path
// becomes ".".
std::string normal(const fsys::path& p) {
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Plugin app_plugin() {
  Plugin p;
  p.name = "app";
  auto& c = p.commands;
  c["version"] = now([](const Invoke& call) -> Reply { return Json(call.app().context().identity.version); });
  c["name"] = now([](const Invoke& call) -> Reply { return Json(call.app().context().identity.product_name); });
  c["identifier"] = now([](const Invoke& call) -> Reply { return Json(call.app().context().identity.identifier); });
  c[std::string(services::framework_version_command)] =
      now([](const Invoke&) -> Reply { return Json(std::string(services::framework_version)); });
  c["bundle_type"] = now([](const Invoke&) -> Reply {
    // Packaged installs live below /usr; anything else runs from a build.
    std::error_code ec;
    // The link names the running binary. The error_code form keeps a failed read from throwing; ec
    // then rules out the "deb" answer below.
    const auto exe = fsys::read_symlink("/proc/self/exe", ec);
    // Tested before the path, so a process with APPIMAGE set reports "appimage" even when its
    // binary lies below /usr. An empty variable counts as unset.
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return Json("appimage");
    if (!ec && exe.string().starts_with("/usr/")) return Json("deb");
    return Json(nullptr);
  });
  c["supports_multiple_windows"] = now([](const Invoke&) -> Reply { return Json(true); });
  // register_listener and remove_listener have no handler on this platform.
  return p;
}

Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  // The counter is owned by the listen handler that captures it, so it lives as long as the
  // command does. Numbers start at 1, and being atomic it never gives two concurrent calls the
  // same one.
  auto next = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto& c = p.commands;
  // Listening is the page bridge's: every event reaches every web view, and
  // the page hands it to its own handlers. The service checks the names and
  // numbers the subscriptions.
  c["listen"] = now([next](const Invoke& call) -> Reply {
    Args args(call);
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    return Json(next->fetch_add(1));
  });
  c["unlisten"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    // The id is checked for its form only. No table of subscriptions is kept here, so an id that
    // was never handed out, or was already given back, succeeds as well.
    auto id = args.u64("eventId");
    if (!id) return std::unexpected(id.error());
    return Json(nullptr);
  });
  c["emit"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    if (auto done = call.app().emit(*event, args.value("payload")); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  c["emit_to"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    const Json& target = args.value("target");
    std::string label;
    // "main" and {"label": "main"} name the same target. The contains test has to come before the
    // subscript, because indexing a const Json object with an absent key is undefined. Any other
    // shape is refused before anything is emitted.
    if (target.is_string()) {
      label = target.get<std::string>();
    } else if (target.is_object() && target.contains("label") && target["label"].is_string()) {
      label = target["label"].get<std::string>();
    } else {
      return std::unexpected(args.error("target", "expected a label or an object with a label"));
    }
    if (auto done = call.app().emit_to(label, *event, args.value("payload")); !done) {
      return std::unexpected(done.error());
    }
    return Json(nullptr);
  });
  return p;
}

Plugin path_plugin(std::shared_ptr<services::Services> s) {
  Plugin p;
  p.name = "path";
  auto& c = p.commands;
  c["resolve_directory"] = now([s](const Invoke& call) -> Reply {
    Args args(call);
    auto directory = args.string("directory");
    if (!directory) return std::unexpected(directory.error());
    auto rest = args.opt_string("path");
    if (!rest) return std::unexpected(rest.error());
    auto dir = s->dirs.by_name(*directory);
    if (!dir) return std::unexpected(dir.error());
    // Without a relative part the directory is returned as it is stored, without passing through
    // normal().
    if (!*rest || (*rest)->empty()) return Json(dir->string());
    // Joining with an absolute right-hand side drops the left one: "/home/u" / "/etc" is "/etc".
    // The test keeps such a path from replacing the named directory.
    if ((**rest)[0] == '/') return std::unexpected(fmt::format("path {} is not relative", **rest));
    return Json(normal(*dir / **rest));
  });
  c["resolve"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto paths = args.strings("paths");
    if (!paths) return std::unexpected(paths.error());
    std::error_code ec;
    fsys::path out = fsys::current_path(ec);
    // Parts are applied from left to right, starting at the working directory, and an absolute
    // part starts over: ["a", "/b", "c"] gives "/b/c". With no parts the answer is the working
    // directory itself.
    for (const auto& part : *paths) out = part.starts_with("/") ? fsys::path(part) : out / part;
    return Json(normal(out));
  });
  c["normalize"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    return Json(normal(*path));
  });
  c["join"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto paths = args.strings("paths");
    if (!paths) return std::unexpected(paths.error());
    // Joins as text, so unlike resolve a later part with a leading slash does not start over:
    // ["/a", "/b"] gives "/a//b", which normal() turns into "/a/b". Empty parts are skipped so
    // that they add no slash; with nothing left the result is ".".
    std::string joined;
    for (const auto& part : *paths) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    return Json(normal(joined));
  });
  c["dirname"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    // Normalising first removes a trailing slash, so "/a/b/" has the parent "/a" and not "/a/b".
    const fsys::path p(normal(*path));
    // Both tests are needed: a bare "file" has no parent path, while the root counts as its own
    // parent and would otherwise be returned for itself.
    if (!p.has_parent_path() || p == p.root_path()) return std::unexpected(std::string("path has no parent"));
    return Json(p.parent_path().string());
  });
  c["extname"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    // Follows the rules of std::filesystem: "a.tar.gz" gives ".gz", and ".bashrc" has no extension
    // because its only dot leads the name. The dot is dropped in the reply.
    const std::string ext = fsys::path(*path).extension().string();
    if (ext.empty()) return std::unexpected(std::string("path has no extension"));
    return Json(ext.substr(1));
  });
  c["basename"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    auto ext = args.opt_string("ext");
    if (!ext) return std::unexpected(ext.error());
    std::string name = fsys::path(normal(*path)).filename().string();
    if (name.empty() || name == "/") return std::unexpected(std::string("path has no file name"));
    // The ending is compared literally, dot included: "a.txt" loses ".txt" to give "a", but with
    // "txt" it gives "a.". The size test keeps a name that consists of nothing but the ending, so
    // ".txt" stays whole.
    if (*ext && name.size() > (*ext)->size() && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return Json(name);
  });
  c["is_absolute"] = now([](const Invoke& call) -> Reply {
    Args args(call);
    auto path = args.string("path");
    if (!path) return std::unexpected(path.error());
    return Json(path->starts_with("/"));
  });
  return p;
}

Plugin resources_plugin(std::shared_ptr<services::Services> s) {
  Plugin p;
  p.name = "resources";
  // Images and menu entries are registered in this same table, so one command closes them all by
  // rid. Menus hold their children by shared pointer, so closing the rid of an item does not take
  // it out of a menu that shows it.
  p.commands["close"] = now([s](const Invoke& call) -> Reply {
    Args args(call);
    auto rid = args.u64("rid");
    if (!rid) return std::unexpected(rid.error());
    if (auto done = s->resources->close(*rid); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  return p;
}

Plugin webview_plugin() {
  Plugin p;
  p.name = "webview";
  auto& c = p.commands;
  // Each window holds one web view of the same label.
  c["get_all_webviews"] = now([](const Invoke& call) -> Reply {
    auto app = call.app();
    Json out = Json::array();
    // The lambda returns the labels by value, so the loop walks a copy and needs the main thread
    // only for the call itself.
    for (const auto& label : on_main(app, [&] { return app.backend().window_labels(); })) {
      out.push_back(Json{{"label", label}, {"windowLabel", label}});
    }
    return out;
  });
  c["webview_position"] = now([](const Invoke& call) -> Reply {
    auto state = state_of(call);
    if (!state) return std::unexpected(state.error());
    // The web view is reported as the window's inner area, without the frame; webview_size uses
    // inner_size to match.
    return point(state->inner_position);
  });
  c["webview_size"] = now([](const Invoke& call) -> Reply {
    auto state = state_of(call);
    if (!state) return std::unexpected(state.error());
    return size(state->inner_size);
  });
  // internal_toggle_devtools has no handler: the page gets no inspector.
  return p;
}

Plugin window_plugin() {
  Plugin p;
  p.name = "window";
  auto& c = p.commands;
  // Registers a command that fetches the window's state and replies with one piece of it. The
  // reference to c is used only while this function runs; the stored handler captures just pick,
  // by value, since c is a local name for the table of a plugin that is about to be returned.
  auto query = [&c](const char* name, std::function<Json(const WindowState&)> pick) {
    c[name] = now([pick = std::move(pick)](const Invoke& call) -> Reply {
      auto state = state_of(call);
      if (!state) return std::unexpected(state.error());
      return pick(*state);
    });
  };
  c["get_all_windows"] = now([](const Invoke& call) -> Reply {
    auto app = call.app();
    return Json(on_main(app, [&] { return app.backend().window_labels(); }));
  });
  query("scale_factor", [](const WindowState& s) { return Json(s.scale_factor); });
  query("inner_position", [](const WindowState& s) { return point(s.inner_position); });
  query("outer_position", [](const WindowState& s) { return point(s.outer_position); });
  query("inner_size", [](const WindowState& s) { return size(s.inner_size); });
  query("outer_size", [](const WindowState& s) { return size(s.outer_size); });
  query("is_fullscreen", [](const WindowState& s) { return Json(s.fullscreen); });
  query("is_minimized", [](const WindowState& s) { return Json(s.minimized); });
  query("is_maximized", [](const WindowState& s) { return Json(s.maximized); });
  query("is_focused", [](const WindowState& s) { return Json(s.focused); });
  query("is_decorated", [](const WindowState& s) { return Json(s.decorated); });
  query("is_resizable", [](const WindowState& s) { return Json(s.resizable); });
  query("is_maximizable", [](const WindowState& s) { return Json(s.maximizable); });
  query("is_minimizable", [](const WindowState& s) { return Json(s.minimizable); });
  query("is_closable", [](const WindowState& s) { return Json(s.closable); });
  query("is_visible", [](const WindowState& s) { return Json(s.visible); });
  query("is_enabled", [](const WindowState& s) { return Json(s.enabled); });
  query("title", [](const WindowState& s) { return Json(s.title); });
  query("theme", [](const WindowState& s) { return Json(s.theme); });
  query("is_always_on_top", [](const WindowState& s) { return Json(s.always_on_top); });
  // Fetches the monitor list by value on the main thread. Four commands capture this helper by
  // copy, so it must not hold references to locals of window_plugin.
  auto monitors = [](const Invoke& call) {
    auto app = call.app();
    return on_main(app, [&] { return app.backend().monitors(); });
  };
  // The monitor holding the window's centre, else the first.
  c["current_monitor"] = now([monitors](const Invoke& call) -> Reply {
    auto state = state_of(call);
    if (!state) return std::unexpected(state.error());
    const auto all = monitors(call);
    // The centre decides, not the corner: a window at x 1800 with width 400 has its centre at
    // 2000, so it belongs to a monitor that starts at 1920.
    const double x = state->outer_position.x + state->outer_size.width / 2;
    const double y = state->outer_position.y + state->outer_size.height / 2;
    for (const auto& m : all) {
      // The near edge is included and the far edge is not, so a point on the seam between two
      // monitors matches one of them: with widths of 1920, x = 1920 belongs to the right-hand one.
      if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
          y < m.position.y + m.size.height) {
        return monitor(m);
      }
    }
    // A window whose centre is off every monitor still gets an answer. Null is left for a backend
    // that lists no monitors, as the default one does.
    return all.empty() ? Json(nullptr) : monitor(all.front());
  });
  c["primary_monitor"] = now([monitors](const Invoke& call) -> Reply {
    const auto all = monitors(call);
    // The first monitor in the backend's list is reported as the primary one, so the order a
    // backend returns them in matters.
    return all.empty() ? Json(nullptr) : monitor(all.front());
  });
  c["available_monitors"] = now([monitors](const Invoke& call) -> Reply {
    Json out = Json::array();
    for (const auto& m : monitors(call)) out.push_back(monitor(m));
    return out;
  });
  c["monitor_from_point"] = now([monitors](const Invoke& call) -> Reply {
    Args args(call);
    const Json& x = args.value("x");
    const Json& y = args.value("y");
    // Either coordinate being wrong is reported under "x", with a text that names both. The test
    // must precede the loop, as get<double>() throws on a value that is not a number.
    if (!x.is_number() || !y.is_number()) return std::unexpected(args.error("x", "x and y must be numbers"));
    for (const auto& m : monitors(call)) {
      const double px = x.get<double>(), py = y.get<double>();
      if (px >= m.position.x && px < m.position.x + m.size.width && py >= m.position.y &&
          py < m.position.y + m.size.height) {
        return monitor(m);
      }
    }
    // Unlike current_monitor there is no fallback: a point in a gap between monitors, or beyond
    // them, gives null.
    return Json(nullptr);
  });
  c["cursor_position"] = now([](const Invoke& call) -> Reply {
    auto app = call.app();
    auto at = on_main(app, [&] { return app.backend().cursor_position(); });
    // A backend may be unable to tell where the pointer is; its reason is then handed to the page
    // instead of a made-up point.
    if (!at) return std::unexpected(at.error());
    return point(*at);
  });
  c["internal_toggle_maximize"] = now([](const Invoke& call) -> Reply {
    auto label = label_of(call);
    if (!label) return std::unexpected(label.error());
    auto app = call.app();
    // The state is read and the toggle made within one main-thread task, so no other task on that
    // thread can change the flags in between. The return type is written out because the branches
    // return different types.
    auto done = on_main(app, [&]() -> std::expected<void, std::string> {
      auto state = app.backend().window_state(*label);
      if (!state) return std::unexpected(state.error());
      // A window that may not change size keeps it.
      if (!state->resizable || !state->maximizable) return {};
      return app.backend().toggle_maximize(*label);
    });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  // activity_name and scene_identifier have no handler on this platform.
  return p;
}

}  // namespace

// Both functions are defined in other source files and declared here by hand, so name, namespace
// and parameter must match their definitions or linking fails.
Plugin image_plugin(std::shared_ptr<services::Services> s);
Plugin menu_plugin(std::shared_ptr<services::Services> s);

// The plugins that take s share one Services object. That is what lets a rid made by the image
// service be used by the menu service and closed by the resources service.
std::vector<Plugin> core_plugins(std::shared_ptr<services::Services> s) {
  std::vector<Plugin> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(path_plugin(s));
  out.push_back(resources_plugin(s));
  out.push_back(webview_plugin());
  out.push_back(window_plugin());
  out.push_back(image_plugin(s));
  out.push_back(menu_plugin(s));
  return out;
}

}  // namespace fw::core
