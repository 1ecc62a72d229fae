#include "config/grants.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace config {
namespace {

using F = GrantForm;

// Service modules: commands with a special form are listed with it; every
// other listed command has the plain form.
constexpr ServiceGrant kServiceModules[] = {
    {"deep-link", "get_current"},
    {"dialog", "save"},
    {"fs", "copy_file", F::scoped, 3},
    {"fs", "create", F::scoped, 3},
    {"fs", "exists", F::plain_and_scoped, 5},
    {"fs", "ftruncate", F::scoped, 3},
    {"fs", "mkdir", F::plain_and_scoped, 3},
    {"fs", "read_dir"},
    {"fs", "read_file", F::plain_and_scoped, 4},
    {"fs", "read_text_file"},
    {"fs", "read_text_file_lines"},
    {"fs", "read_text_file_lines_next"},
    {"fs", "remove", F::scoped, 3},
    {"fs", "rename", F::scoped, 3},
    {"fs", "scope-app-index"},
    {"fs", "scope-app-recursive"},
    {"fs", "truncate", F::scoped, 3},
    {"fs", "write", F::scoped, 3},
    {"fs", "write_file", F::scoped, 3},
    {"fs", "write_text_file", F::scoped, 3},
    {"opener", "open_path", F::scoped, 2},
    {"opener", "open_url", F::plain_and_scoped, 1},
    {"opener", "reveal_item_in_dir"},
    {"updater", "check", F::plain_and_local},
    {"updater", "download", F::plain_and_local},
    {"updater", "download_and_install", F::plain_and_local},
    {"updater", "install", F::plain_and_local},
};

struct PlainList {
  std::string_view service;
  std::string_view commands;  // separated by blanks; %FW% is the framework-version query
};

// Services whose granted commands all have the plain form.
constexpr PlainList kPlainServices[] = {
    {"os", "arch exe_extension family locale os_type platform version"},
    {"process", "exit restart"},
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set "
     "values"},
    {"upload", "download upload"},
    // Core services: the "core" default set.
    {"app",
     "version name %FW% identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows"},
    {"event", "listen unlisten emit emit_to"},
    {"image", "new from_bytes from_path rgba size"},
    {"menu",
     "new append prepend insert remove remove_at items get popup create_default "
     "set_as_app_menu set_as_window_menu text set_text is_enabled set_enabled "
     "set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp "
     "is_checked set_checked set_icon"},
    {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"resources", "close"},
    {"tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
     "set_temp_dir_path set_icon_as_template set_icon_with_as_template "
     "set_show_menu_on_left_click"},
    {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
     "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
     "is_maximizable is_minimizable is_closable is_visible is_enabled title "
     "current_monitor primary_monitor monitor_from_point available_monitors "
     "cursor_position theme is_always_on_top activity_name scene_identifier "
     "internal_toggle_maximize"},
};

std::vector<ServiceGrant> collect() {
  std::vector<ServiceGrant> out(std::begin(kServiceModules), std::end(kServiceModules));
  for (const auto& list : kPlainServices) {
    std::string_view rest = list.commands;
    while (!rest.empty()) {
      auto blank = rest.find(' ');
      auto word = rest.substr(0, blank);
      if (word == "%FW%") word = framework_version_command;
      out.push_back({list.service, word});
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
  }
  return out;
}

}  // namespace

std::span<const ServiceGrant> service_grants() {
  static const std::vector<ServiceGrant> grants = collect();
  return grants;
}

std::string plugin_command_name(std::string_view service, std::string_view command) {
  return fmt::format("plugin:{}|{}", service, command);
}

}  // namespace config
