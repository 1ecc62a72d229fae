// What a backend offers when it has nothing better: no dialogs, no window
// facts, and links and files handed to xdg-open without a shell.
#include <fmt/format.h>

#include "framework/backend.hpp"
#include "platform/open_tool.hpp"

namespace fw {

std::expected<std::optional<std::string>, std::string> Backend::save_dialog(const SaveDialogRequest&) {
  return std::unexpected(std::string("dialogs are not available in this window system"));
}

std::expected<void, std::string> Backend::open(const OpenRequest& request) {
  std::expected<platform::ProgramExit, std::string> ran;
  if (request.kind == OpenRequest::Kind::url) {
    // The URL matched a scope entry with a scheme, so it never reads as an
    // option of the tool.
    ran = platform::run_program("xdg-open", {request.target});
  } else {
    std::filesystem::path target = request.target;
    if (request.kind == OpenRequest::Kind::reveal) target = target.parent_path();
    ran = platform::open_path(target);
  }
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success) return std::unexpected(fmt::format("xdg-open failed: {}", ran->text));
  return {};
}

std::expected<WindowState, std::string> Backend::window_state(const std::string& label) const {
  return std::unexpected(fmt::format("window {} not found", label));
}

std::expected<void, std::string> Backend::toggle_maximize(const std::string& label) {
  return std::unexpected(fmt::format("window {} not found", label));
}

std::vector<MonitorInfo> Backend::monitors() const { return {}; }

std::expected<Point, std::string> Backend::cursor_position() const {
  return std::unexpected(cursor_position_unavailable_text());
}

std::expected<void, std::string> Backend::set_app_menu(const MenuNode*) { return {}; }

std::expected<void, std::string> Backend::popup_menu(const std::string&, const MenuNode&, std::optional<Point>) {
  return {};
}

}  // namespace fw
