/*
 * Turns GTK 3 objects into the framework's plain structs and back: it reads window, monitor and
 * pointer facts into values, runs the save dialog and builds menus from MenuNode trees. Both menu
 * builders pass the tree to add_items, which makes one widget per child through item_of, and
 * item_of calls add_items again for a submenu. A chosen item reaches the caller through an
 * Activation that its signal connection owns. Nothing is kept here between calls.
 */
#include "framework/gtk/gtk_desktop.hpp"

#include <memory>

namespace fw::gtk {
namespace {

// A window has no GdkWindow until it is realised; until then every flag reads as false.
bool has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

// Dark counts when either the setting asks for it or the theme's name ends in "-dark", so
// "Adwaita-dark" gives "dark" even with the setting off. g_object_get hands out a copy of the
// name, hence the g_free.
std::string theme_name() {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = (dark || (name && g_str_has_suffix(name, "-dark"))) ? "dark" : "light";
  g_free(name);
  return theme;
}

// GTK's mnemonic underscore would otherwise swallow a page's underscores.
std::string label_text(const std::string& text) {
  // Doubled, "save_as" becomes "save__as", which GTK draws as "save_as".
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

struct Activation {
  std::string id;
  MenuActivated activated;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->activated) a->activated(a->id);
}

// Runs when the signal connection goes away, so an Activation lives as long as its item can still
// fire.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void add_items(GtkMenuShell* shell, const MenuNode& menu, const MenuActivated& activated, GtkAccelGroup* accels);

GtkWidget* item_of(const MenuNode& node, const MenuActivated& activated, GtkAccelGroup* accels) {
  if (node.kind == MenuNode::Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = node.kind == MenuNode::Kind::check ? gtk_check_menu_item_new_with_label(node.text.c_str())
                                                       : gtk_menu_item_new_with_label(node.text.c_str());
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), label_text(node.text).c_str());
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
  // Changing the active state emits "activate", so this must come before the handler is connected
  // below; otherwise building a checked item would report it as chosen.
  if (node.kind == MenuNode::Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  gtk_widget_set_sensitive(item, node.enabled);
  if (node.kind == MenuNode::Kind::submenu) {
    GtkWidget* sub = gtk_menu_new();
    add_items(GTK_MENU_SHELL(sub), node, activated, accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  if (node.accelerator && accels) {
    // "Ctrl+Q" -> "<Control>q"
    std::string accel;
    std::string rest = *node.accelerator;
    // Each pass moves one modifier: "CmdOrCtrl+Shift+S" yields "<Control>", then "<Shift>", and
    // leaves "S", which is lowered to give "<Control><Shift>s".
    for (;;) {
      const auto plus = rest.find('+');
      if (plus == std::string::npos) break;
      const std::string mod = rest.substr(0, plus);
      accel += mod == "Ctrl" || mod == "CmdOrCtrl" || mod == "CommandOrControl" ? "<Control>" : "<" + mod + ">";
      rest = rest.substr(plus + 1);
    }
    for (char& c : rest) c = static_cast<char>(g_ascii_tolower(c));
    accel += rest;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    // Text that GTK cannot parse gives key 0; the item is then still built, just without a
    // shortcut.
    if (key) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
  }
  auto* a = new Activation{node.kind == MenuNode::Kind::predefined ? node.predefined : node.id, activated};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), a, free_activation, GConnectFlags{});
  return item;
}

void add_items(GtkMenuShell* shell, const MenuNode& menu, const MenuActivated& activated, GtkAccelGroup* accels) {
  for (const auto& child : menu.children) gtk_menu_shell_append(shell, item_of(child, activated, accels));
}

}  // namespace

WindowState window_state_of(GtkWindow* window) {
  WindowState s;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  s.inner_position = {static_cast<double>(x), static_cast<double>(y)};
  s.inner_size = {static_cast<double>(w), static_cast<double>(h)};
  s.outer_position = s.inner_position;
  s.outer_size = s.inner_size;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_position = {static_cast<double>(frame.x), static_cast<double>(frame.y)};
    s.outer_size = {static_cast<double>(frame.width), static_cast<double>(frame.height)};
  }
  s.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  s.fullscreen = has_state(window, GDK_WINDOW_STATE_FULLSCREEN);
  s.minimized = has_state(window, GDK_WINDOW_STATE_ICONIFIED);
  s.maximized = gtk_window_is_maximized(window);
  s.focused = gtk_window_is_active(window);
  s.decorated = gtk_window_get_decorated(window);
  s.resizable = gtk_window_get_resizable(window);
  s.closable = gtk_window_get_deletable(window);
  s.maximizable = s.resizable;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  s.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window));
  s.always_on_top = has_state(window, GDK_WINDOW_STATE_ABOVE);
  const char* title = gtk_window_get_title(window);
  s.title = title ? title : "";
  s.theme = theme_name();
  return s;
}

void toggle_maximize(GtkWindow* window) {
  // Both calls only ask the window manager, so the state read here may lag behind a request just
  // made.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

std::vector<MonitorInfo> monitors_of(GdkDisplay* display) {
  std::vector<MonitorInfo> out;
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo{};
    gdk_monitor_get_geometry(m, &geo);
    const double scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    // GDK gives geometry in application pixels; multiplied by the scale it becomes device pixels,
    // so 1920x1080 at scale 2 is reported as 3840x2160.
    MonitorInfo info{model ? std::optional<std::string>(model) : std::nullopt,
                     {geo.x * scale, geo.y * scale},
                     {geo.width * scale, geo.height * scale},
                     scale};
    // With monitors A, B and C where B is primary, the result is B, A, C. Without a primary the
    // pointer is null and the display's own order stands.
    if (m == primary) {
      out.insert(out.begin(), std::move(info));
    } else {
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::expected<Point, std::string> cursor_position_on(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(cursor_position_unavailable_text());
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Point{static_cast<double>(x), static_cast<double>(y)};
}

std::expected<std::optional<std::string>, std::string> run_save_dialog(GtkWindow* parent,
                                                                      const SaveDialogRequest& request) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title ? request.title->c_str() : "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, request.can_create_directories);
  if (request.default_path) {
    const std::string& p = *request.default_path;
    // "/tmp/out/x.txt" opens the folder "/tmp/out" with "x.txt" filled in; any other text is used
    // whole as the suggested name.
    if (!p.empty() && p[0] == '/') {
      gchar* dir = g_path_get_dirname(p.c_str());
      gchar* base = g_path_get_basename(p.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_current_name(chooser, p.c_str());
    }
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // Runs a nested main loop, so other main-thread sources keep being dispatched until the dialog
  // closes. Cancelling is not an error: the result is then an empty optional.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      picked = file;
      g_free(file);
    }
  }
  // The native chooser is a GObject and not a widget, so it is released with an unref rather than
  // gtk_widget_destroy.
  g_object_unref(dialog);
  return picked;
}

GtkWidget* build_menu_bar(const MenuNode& menu, MenuActivated activated, GtkAccelGroup* accels) {
  GtkWidget* bar = gtk_menu_bar_new();
  add_items(GTK_MENU_SHELL(bar), menu, activated, accels);
  gtk_widget_show_all(bar);
  return bar;
}

// No accelerator group is passed on, so a context menu registers no shortcuts.
GtkWidget* build_menu(const MenuNode& menu, MenuActivated activated) {
  GtkWidget* m = gtk_menu_new();
  add_items(GTK_MENU_SHELL(m), menu, activated, nullptr);
  gtk_widget_show_all(m);
  return m;
}

void popup_at_pointer(GtkWindow* window, const MenuNode& menu, MenuActivated activated) {
  GtkWidget* m = build_menu(menu, std::move(activated));
  // Once attached, the menu is destroyed together with the window. The null event in the next call
  // makes GTK use the event it is currently handling.
  gtk_menu_attach_to_widget(GTK_MENU(m), GTK_WIDGET(window), nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
}

}  // namespace fw::gtk
