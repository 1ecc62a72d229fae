#pragma once
// What the services ask of the desktop through the backend: the save dialog,
// opening links and files, window and monitor facts, menus.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// The answer when the pointer's position cannot be read.
inline std::string cursor_position_unavailable_text() { return "the cursor position is not available"; }

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogRequest {
  std::string window;  // the parent window's label; may be empty
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool can_create_directories = true;
};

// What to hand to the system's default handler.
struct OpenRequest {
  enum class Kind { url, path, reveal };
  Kind kind = Kind::url;
  std::string target;  // the URL, or an absolute path
};

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};

struct MonitorInfo {
  std::optional<std::string> name;
  Point position;
  Size size;
  double scale_factor = 1;
};

struct WindowState {
  Point inner_position, outer_position;
  Size inner_size, outer_size;
  double scale_factor = 1;
  bool fullscreen = false, minimized = false, maximized = false, focused = false;
  bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = false, enabled = true, always_on_top = false;
  std::string title;
  std::string theme = "light";
};

// A menu as the backend renders it (the application menu, a context menu).
struct MenuNode {
  enum class Kind { menu, submenu, item, check, icon, predefined, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::string predefined;  // "quit", "copy", ... for predefined items
  std::vector<MenuNode> children;
};

}  // namespace fw
