#pragma once
// The desktop services on GTK 3, for the GTK backend's overrides: window
// facts, the maximise toggle, monitors, the cursor, the native save dialog
// and menus built from the menu model. Main thread only.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "framework/desktop.hpp"

namespace fw::gtk {

WindowState window_state_of(GtkWindow* window);
// Maximises a window that is not maximised and restores one that is.
void toggle_maximize(GtkWindow* window);
// The monitors, the primary one first.
std::vector<MonitorInfo> monitors_of(GdkDisplay* display);
std::expected<Point, std::string> cursor_position_on(GdkDisplay* display);

// The native save dialog, run modally; the picked path or nothing.
std::expected<std::optional<std::string>, std::string> run_save_dialog(GtkWindow* parent,
                                                                      const SaveDialogRequest& request);

// Menus from the model. `activated` receives the id of a chosen item;
// predefined items do their own work where GTK has it (copy, paste, ...) and
// report their name otherwise ("Quit", "CloseWindow", ...).
using MenuActivated = std::function<void(const std::string& id)>;
// Accelerators go to `accels` (attach it to the window) when given.
GtkWidget* build_menu_bar(const MenuNode& menu, MenuActivated activated, GtkAccelGroup* accels = nullptr);
GtkWidget* build_menu(const MenuNode& menu, MenuActivated activated);
// Shows `menu` as a context menu at the pointer.
void popup_at_pointer(GtkWindow* window, const MenuNode& menu, MenuActivated activated);

}  // namespace fw::gtk
