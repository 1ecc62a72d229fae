/*
 * Turns close requests, reopen events and second starts into hiding or showing a window. A close
 * acts on the window that raised it, while both ways back go through show_and_focus. Nothing is
 * stored here: DesktopSync is asked afresh on each close request.
 */
#include "src/lib/window_handlers.hpp"

#include <algorithm>

#include "config/context.hpp"
#include "src/desktop_sync/state.hpp"

namespace kestrova {
namespace {

// Failures to show or focus are ignored: there is nobody to tell.
void show_and_focus(const fw::App& app) {
  if (auto window = app.get_window(config::main_window_label)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

void handle_window_event(const fw::Window& window, fw::WindowEvent& event) {
  if (event.kind() != fw::WindowEvent::Kind::close_requested) return;
  if (!window.app().state<desktop_sync::DesktopSync>().runs_in_background()) return;
  event.prevent_close();
  (void)window.hide();
}

void handle_run_event(const fw::App& app, fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::reopen && !event.has_visible_windows) show_and_focus(app);
}

void handle_second_instance(const fw::App& app, std::vector<std::string> arguments, std::string) {
  // A background start ends here: no window is shown and its links, if it has any, are not
  // forwarded.
  if (std::ranges::find(arguments, background_switch) != arguments.end()) return;
  show_and_focus(app);
  auto links = deep_link_args(std::move(arguments));
  // No links means no event; otherwise one event carries the whole list.
  if (links.empty()) return;
  (void)app.emit(deep_link_event, fw::Json(links));
}

std::vector<std::string> deep_link_args(std::vector<std::string> arguments) {
  std::erase_if(arguments, [](const std::string& arg) { return !arg.starts_with(deep_link_prefix); });
  return arguments;
}

}  // namespace kestrova
