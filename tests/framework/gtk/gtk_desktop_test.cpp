// Window facts, the maximise toggle and the application menu on a real GTK
// window. A window manager runs beside the window for the test's length.
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/gtk/gtk_desktop.hpp"

// Passed to the spawned window manager so that it gets this process's environment and finds the
// same display; POSIX leaves the declaration to the program.
extern char** environ;

namespace fw::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the GTK loop until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // A steady clock keeps the time limit unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Checked after the pending events are drained, because the window's state changes as GTK
    // handles them.
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, so a condition met at the very end of the time still counts.
  return done();
}

// Owns the window manager process from constructor to destructor. Maximising is a request that a
// window manager carries out, so the toggle test needs one on the display.
class WindowManager {
 public:
  WindowManager() {
    // A writable array, because argv takes pointers to non-const char.
    char program[] = "openbox";
    char* argv[] = {program, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Gives the process time to take over the display before a window is mapped.
    std::this_thread::sleep_for(500ms);
  }
  ~WindowManager() {
    // After a failed spawn pid_ is -1, and kill with -1 would signal every process this user may
    // signal. Otherwise waitpid reaps the child after the signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Tells that the spawn succeeded, not that the process has taken over the display.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(GtkDesktop, ToggleMaximizeMaximisesAndRestoresTheRealWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WindowManager wm;
  ASSERT_TRUE(wm.running());
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Kestrova");
  gtk_window_set_default_size(window, 640, 480);
  gtk_widget_show_all(GTK_WIDGET(window));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

  WindowState before = window_state_of(window);
  EXPECT_EQ(before.title, "Kestrova");
  EXPECT_TRUE(before.visible);
  EXPECT_FALSE(before.maximized);
  EXPECT_EQ(before.inner_size.width, 640);
  EXPECT_EQ(before.inner_size.height, 480);

  toggle_maximize(window);
  ASSERT_TRUE(spin_until([&] { return window_state_of(window).maximized; }));
  // The maximised state and the new size can arrive in different events, so the width gets a wait
  // of its own.
  EXPECT_TRUE(spin_until([&] { return window_state_of(window).inner_size.width > 640; }));
  toggle_maximize(window);
  ASSERT_TRUE(spin_until([&] { return !window_state_of(window).maximized; }));
  EXPECT_TRUE(spin_until([&] { return window_state_of(window).inner_size.width == 640; }));

  const auto monitors = monitors_of(gdk_display_get_default());
  ASSERT_FALSE(monitors.empty());
  // The test expects a display whose first monitor is 1600 pixels wide.
  EXPECT_EQ(monitors.front().size.width, 1600);
  EXPECT_TRUE(cursor_position_on(gdk_display_get_default()).has_value());
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST(GtkDesktop, MenuBarFollowsTheModelAndReportsChoices) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  MenuNode menu{MenuNode::Kind::menu};
  MenuNode file{MenuNode::Kind::submenu, "file", "File"};
  file.children.push_back(MenuNode{MenuNode::Kind::item, "sync_now", "Sync_now"});
  MenuNode quit{MenuNode::Kind::predefined, "q", "Quit"};
  quit.predefined = "Quit";
  quit.accelerator = "Ctrl+Q";
  file.children.push_back(quit);
  menu.children.push_back(file);
  std::vector<std::string> chosen;
  GtkAccelGroup* accels = gtk_accel_group_new();
  GtkWidget* bar = build_menu_bar(menu, [&](const std::string& id) { chosen.push_back(id); }, accels);
  // The caller owns the returned list but not the widgets in it, hence g_list_free on the lists
  // alone.
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  ASSERT_EQ(g_list_length(top), 1u);
  GtkMenuItem* file_item = GTK_MENU_ITEM(top->data);
  EXPECT_STREQ(gtk_menu_item_get_label(file_item), "File");
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(file_item)));
  ASSERT_EQ(g_list_length(items), 2u);
  // The page's underscore is shown, not taken as a mnemonic.
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Sync__now");
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  gtk_menu_item_activate(GTK_MENU_ITEM(items->next->data));
  // An ordinary item reports its id, while the predefined one reports its predefined name "Quit"
  // and not its id "q".
  EXPECT_EQ(chosen, (std::vector<std::string>{"sync_now", "Quit"}));
  g_list_free(items);
  g_list_free(top);
  // The new bar has a floating reference and no parent. Sinking it first makes the following unref
  // release the bar.
  g_object_ref_sink(bar);
  g_object_unref(bar);
  g_object_unref(accels);
}

}  // namespace
}  // namespace fw::gtk
