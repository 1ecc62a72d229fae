#pragma once
// The window record of the configuration and the handle and events of a
// running window.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace fw {

// What a window's web view loads. `app` pages are the application's own: for
// them the framework opens the frontend address (or the development address
// in a development build). `external` loads the address as given.
struct WebviewUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value = "index.html";
};

enum class TitleBarStyle { visible, transparent, overlay };

// Defaults are the framework's; the configuration states what differs.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  WebviewUrl url;
  std::string title = "app";
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::optional<bool> devtools;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
  bool autofill = true;
  std::optional<std::string> user_agent;
};

class AppCore;
class App;

// A handle to a window by label. Operations called off the main thread are
// posted to it and report success at once; on the main thread they run
// directly and report the backend's result.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }
  // The application the window belongs to.
  App app() const;

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  // Asks the window to close; window-event listeners may refuse.
  std::expected<void, std::string> close() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_focused() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed, focused, blurred, resized, moved };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for close_requested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

}  // namespace fw
