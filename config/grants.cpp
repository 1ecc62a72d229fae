/*
 * Expands compact tables of service commands into the lists from which manifests and access
 * entries are generated. Core services are split into granted and closed commands, and only the
 * granted ones flow on into the flat grant list, behind the service modules' own entries. Both
 * lists are built on first use and kept until the program ends. Their names are views, mostly into
 * the string literals of the tables, so no text is copied until plugin_command_name joins a full
 * name.
 */
#include "config/grants.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "framework/services/services.hpp"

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

// Exactly one blank must separate two commands, since words() turns a second blank into an empty
// name. The grants made from this list keep the default form, plain, and scope 0.
struct PlainList {
  std::string_view service;
  std::string_view commands;  // separated by blanks
};

// Which of the two lists a command stands in decides whether it is callable: service_grants()
// reads granted alone, while closed is only passed on through core_services(). Moving a name from
// closed to granted therefore opens it to the page.
struct CoreServiceData {
  std::string_view service;
  std::string_view granted;  // separated by blanks; %FW% is the framework-version query
  std::string_view closed;
};

// Service modules whose granted commands all have the plain form.
constexpr PlainList kPlainServices[] = {
    {"os", "arch exe_extension family locale os_type platform version"},
    {"process", "exit restart"},
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set "
     "values"},
    {"upload", "download upload"},
};

// The core services, in the order of the "core" default set: each with the
// commands its default set grants (in the set's order) and the commands of
// its manifest that stay closed.
constexpr CoreServiceData kCoreServices[] = {
    {"path",
     "resolve_directory resolve normalize join dirname extname basename "
     "is_absolute",
     ""},
    {"event",
     "listen unlisten emit emit_to",
     ""},
    {"window",
     "get_all_windows scale_factor inner_position outer_position inner_size "
     "outer_size is_fullscreen is_minimized is_maximized is_focused is_decorated "
     "is_resizable is_maximizable is_minimizable is_closable is_visible is_enabled "
     "title current_monitor primary_monitor monitor_from_point available_monitors "
     "cursor_position theme is_always_on_top activity_name scene_identifier "
     "internal_toggle_maximize",
     "center close create destroy hide maximize minimize request_user_attention "
     "set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab "
     "set_cursor_icon set_cursor_position set_cursor_visible set_decorations "
     "set_effects set_enabled set_focus set_focusable set_fullscreen set_icon "
     "set_ignore_cursor_events set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
     "set_shadow set_simple_fullscreen set_size set_size_constraints "
     "set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging "
     "toggle_maximize unmaximize unminimize"},
    {"webview",
     "get_all_webviews webview_position webview_size internal_toggle_devtools",
     "clear_all_browsing_data create_webview create_webview_window print reparent "
     "set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close "
     "webview_hide webview_show"},
    {"app",
     "version name %FW% identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows",
     "app_hide app_show default_window_icon fetch_data_store_identifiers "
     "remove_data_store set_app_theme set_dock_visibility"},
    {"image",
     "new from_bytes from_path rgba size",
     ""},
    {"resources",
     "close",
     ""},
    {"menu",
     "new append prepend insert remove remove_at items get popup create_default "
     "set_as_app_menu set_as_window_menu text set_text is_enabled set_enabled "
     "set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp "
     "is_checked set_checked set_icon",
     ""},
    {"tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title "
     "set_visible set_temp_dir_path set_icon_as_template set_icon_with_as_template "
     "set_show_menu_on_left_click",
     ""},
};

// Blank-separated names; %FW% stands for the framework-version query.
std::vector<std::string_view> words(std::string_view list) {
  // For "version name %FW%" the loop yields "version", then "name", then the framework-version
  // command's name. An empty list gives no words, and a single blank at the end adds none, because
  // the rest is then empty and the loop stops.
  std::vector<std::string_view> out;
  while (!list.empty()) {
    auto blank = list.find(' ');
    auto word = list.substr(0, blank);
    // The placeholder is replaced only when it is the whole word. The other words are views into
    // the list passed in, so that text must outlive the result.
    out.push_back(word == "%FW%" ? fw::services::framework_version_command : word);
    // The npos test is needed because npos + 1 wraps to 0: substr(0) would return the same last
    // word again and the loop would never end.
    list = blank == std::string_view::npos ? std::string_view{} : list.substr(blank + 1);
  }
  return out;
}

// Keeps the order of kCoreServices and of the words within each list, which the "core" and the
// service default sets rely on.
std::vector<CoreService> collect_core() {
  std::vector<CoreService> out;
  for (const auto& c : kCoreServices) out.push_back({c.service, words(c.granted), words(c.closed)});
  return out;
}

// Joins three sources: 27 entries listed one by one, 25 from the plain lists (7 + 2 + 14 + 2) and
// the granted core commands. Nothing removes duplicates, so a command must stand in only one of
// the tables; listed twice, it would yield two grants.
std::vector<ServiceGrant> collect() {
  std::vector<ServiceGrant> out(std::begin(kServiceModules), std::end(kServiceModules));
  for (const auto& list : kPlainServices)
    for (auto command : words(list.commands)) out.push_back({list.service, command});
  // Goes through core_services() rather than the raw table, so the placeholder is already
  // replaced. The dependency runs one way: core_services() must not call service_grants(), or the
  // two static initialisations would wait on each other.
  for (const auto& core : core_services())
    for (auto command : core.granted) out.push_back({core.service, command});
  return out;
}

}  // namespace

std::span<const CoreService> core_services() {
  // Initialised once, on the first call, even if several threads arrive together. The vector is
  // const and never grows, so the returned span stays valid until static objects are destroyed at
  // exit.
  static const std::vector<CoreService> services = collect_core();
  return services;
}

std::span<const ServiceGrant> service_grants() {
  // The first call also builds the core service list, through collect(). Later calls only hand out
  // a view of the finished vector.
  static const std::vector<ServiceGrant> grants = collect();
  return grants;
}

// For "fs" and "read_dir" the result is "plugin:fs|read_dir". The access check recognises service
// commands by this prefix, and not_found_text cuts the name at the first bar, so a service name
// must not contain one.
std::string plugin_command_name(std::string_view service, std::string_view command) {
  return fmt::format("plugin:{}|{}", service, command);
}

}  // namespace config
