// The headless backend's desktop: scripted dialogs, recorded launches, window
// facts from the window models and one fixed monitor.
#include <fmt/format.h>

#include "framework/headless/headless_backend.hpp"

namespace fw::headless {

// The request is recorded before an answer is looked for, so a dialog that ends up cancelled still
// appears in save_dialog_requests(). Cancelling is an empty optional inside a successful result,
// not an error.
std::expected<std::optional<std::string>, std::string> HeadlessBackend::save_dialog(const SaveDialogRequest& request) {
  std::lock_guard lock(mutex_);
  save_requests_.push_back(request);
  if (save_answers_.empty()) return std::optional<std::string>();
  // Each scripted answer serves one dialog, and it is moved out before pop_front destroys the
  // element.
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

void HeadlessBackend::script_save_dialog(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

// Returns a copy made under the lock, so a test can walk it while further dialogs are recorded.
std::vector<SaveDialogRequest> HeadlessBackend::save_dialog_requests() const {
  std::lock_guard lock(mutex_);
  return save_requests_;
}

std::expected<void, std::string> HeadlessBackend::open(const OpenRequest& request) {
  std::lock_guard lock(mutex_);
  opened_.push_back(request);
  return {};
}

std::vector<OpenRequest> HeadlessBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::expected<WindowState, std::string> HeadlessBackend::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
  const WindowModel& m = it->second;
  const WindowConfig& c = m.config;
  WindowState s;
  // 1920 by 1080 is the size monitors() reports, so the two must change together. The configured
  // size is only read here: an 800 by 600 window reports 1920 by 1080 while maximized and 800 by
  // 600 after the next toggle.
  s.inner_size = m.maximized ? Size{1920, 1080} : Size{c.width, c.height};
  s.outer_size = s.inner_size;
  // A missing coordinate counts as 0 on its own: x = 50 with no y gives (50, 0).
  s.inner_position = m.maximized ? Point{} : Point{c.x.value_or(0), c.y.value_or(0)};
  s.outer_position = s.inner_position;
  s.fullscreen = c.fullscreen;
  s.maximized = m.maximized;
  s.focused = m.focused;
  s.decorated = c.decorations;
  s.resizable = c.resizable;
  s.maximizable = c.maximizable;
  s.minimizable = c.minimizable;
  s.closable = c.closable;
  s.visible = m.visible;
  s.always_on_top = c.always_on_top;
  s.title = c.title;
  return s;
}

std::expected<void, std::string> HeadlessBackend::toggle_maximize(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
  it->second.maximized = !it->second.maximized;
  // Wakes threads waiting on changed_ so that they look at the models again.
  changed_.notify_all();
  return {};
}

std::vector<MonitorInfo> HeadlessBackend::monitors() const {
  return {MonitorInfo{std::string("headless"), {0, 0}, {1920, 1080}, 1}};
}

std::expected<Point, std::string> HeadlessBackend::cursor_position() const { return Point{0, 0}; }

std::expected<void, std::string> HeadlessBackend::set_app_menu(const MenuNode* menu) {
  std::lock_guard lock(mutex_);
  // A null menu clears the record, after which app_menu() returns nullopt.
  app_menu_ = menu ? std::optional<MenuNode>(*menu) : std::nullopt;
  return {};
}

// The window label and the position are ignored: an unknown label is not refused here, unlike in
// window_state() and toggle_maximize().
std::expected<void, std::string> HeadlessBackend::popup_menu(const std::string&, const MenuNode& menu,
                                                             std::optional<Point>) {
  std::lock_guard lock(mutex_);
  popups_.push_back(menu);
  return {};
}

std::optional<MenuNode> HeadlessBackend::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::vector<MenuNode> HeadlessBackend::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

}  // namespace fw::headless
