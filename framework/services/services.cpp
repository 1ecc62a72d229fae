/*
 * Builds the set of services an application offers its page and ties them to one shared Services
 * object. install() stores the options there, hands the object to the builder as managed state and
 * to the plugin functions, and registers the plugins; the base directories follow later, in a
 * setup hook. The save dialog depends on that managed state: it looks the object up through the
 * app to add the picked file to the file-system scope. Code that reads the base directories must
 * therefore run after setup.
 */
#include "framework/services/services.hpp"

#include <future>

#include <fmt/format.h>

#include "framework/core/core_services.hpp"
#include "framework/services/handlers.hpp"

namespace fw::services {

// There are three outcomes: an error, an empty optional when nothing was picked, or the path. The
// calling thread is held until the dialog has ended.
std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const App& app,
                                                                             SaveDialogRequest request) {
  Backend& backend = app.backend();
  std::expected<std::optional<std::string>, std::string> picked;
  // On the main thread the dialog is called directly; posting it and then waiting would block the
  // very thread that has to run it.
  if (backend.on_main_thread()) {
    picked = backend.save_dialog(request);
  } else {
    // The promise is shared because a std::promise cannot be copied, while a stored callable may
    // have to be. Capturing backend by reference works because this function waits for the result
    // before it returns.
    auto promise = std::make_shared<std::promise<std::expected<std::optional<std::string>, std::string>>>();
    auto future = promise->get_future();
    app.run_on_main_thread([&backend, request = std::move(request), promise] {
      promise->set_value(backend.save_dialog(request));
    });
    picked = future.get();
  }
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<std::filesystem::path>();
  auto real = resolve_path(**picked);
  if (!real) return std::unexpected(real.error());
  // The scope receives the resolved path, while the caller gets the path as it was picked. An app
  // without managed Services skips this step and still gets its path.
  if (auto s = app.states().try_get<Services>()) s->fs_runtime.allow_file(*real);
  return std::optional<std::filesystem::path>(std::filesystem::path(**picked));
}

Plugin dialog_plugin(std::shared_ptr<Services>) {
  Plugin p;
  p.name = "dialog";
  p.commands["save"] = blocking([](const Invoke& call) -> Reply {
    core::Args args(call);
    auto options = args.object("options");
    if (!options) return std::unexpected(options.error());
    SaveDialogRequest request;
    request.window = call.window_label();
    // An option of the wrong type counts as absent: a title of 5 leaves the title unset instead of
    // failing the call.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = options->find(key);
      if (it == options->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    request.title = text("title");
    request.default_path = text("defaultPath");
    if (auto it = options->find("canCreateDirectories"); it != options->end() && it->is_boolean()) {
      request.can_create_directories = it->get<bool>();
    }
    if (auto it = options->find("filters"); it != options->end() && it->is_array()) {
      for (const auto& f : *it) {
        // A filter that is not an object fails the whole call, unlike a wrongly typed name or
        // extension inside one, which is passed over: extensions ["png", 3] keep only png.
        if (!f.is_object()) return std::unexpected(args.error("options", "a filter must be an object"));
        FileFilter filter;
        if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) {
            if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          }
        }
        request.filters.push_back(std::move(filter));
      }
    }
    auto picked = save_dialog(call.app(), std::move(request));
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return Json(nullptr);
    return Json((*picked)->string());
  });
  return p;
}

Plugin updater_plugin(std::shared_ptr<Services>) {
  // A Linux install has no application bundle to replace; the page is told
  // so instead of fetching anything.
  Plugin p;
  p.name = "updater";
  // The four names share one failing handler, so a page gets the same plain reason whichever it
  // calls.
  for (const char* command : {"check", "download", "download_and_install", "install"}) {
    p.commands[command] = now([](const Invoke&) -> Reply {
      return std::unexpected(std::string("updater is not available on this platform"));
    });
  }
  return p;
}

std::shared_ptr<Services> install(Builder& builder, ServiceOptions options) {
  auto s = std::make_shared<Services>();
  s->options = std::move(options);
  // Managing the object under its type is what lets save_dialog() find it with
  // try_get<Services>().
  builder.manage<Services>(s);
  std::vector<Plugin> plugins = {fs_plugin(s),      dialog_plugin(s),  opener_plugin(s),
                                 os_plugin(s),      process_plugin(s),
                                 store_plugin(s),   updater_plugin(s), upload_plugin(s)};
  for (auto& core : core::core_plugins(s)) plugins.push_back(std::move(core));
  // The base directories are known once the application's paths are.
  plugins.front().setup = [s](App& app) -> std::expected<void, std::string> {
    s->dirs = s->options.dirs ? *s->options.dirs : core::BaseDirs::from(app.path());
    return {};
  };
  for (auto& p : plugins) builder.plugin(std::move(p));
  return s;
}

}  // namespace fw::services
