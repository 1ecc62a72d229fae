#pragma once
// What a windowing backend (GTK, headless) offers the framework, and what the
// framework offers the backend in return. post(), quit() and on_main_thread()
// may be called from any thread, every other Backend method only on the main
// thread; every BackendHost method must be called on the main thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/desktop.hpp"
#include "framework/ipc.hpp"
#include "framework/runtime.hpp"
#include "framework/window.hpp"

namespace fw {

struct RunEvent {
  enum class Kind { ready, reopen, exit_requested, exit };
  Kind kind = Kind::ready;
  bool has_visible_windows = false;  // reopen
  int exit_code = 0;                 // exit_requested, exit
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const Context& context() const = 0;
  // The key the backend places in each page's bridge.
  virtual const std::string& invoke_key() const = 0;
  // Page scripts of the registered services, run in every top frame.
  virtual std::vector<std::string> page_scripts() const = 0;
  // The event loop is ready: the configured windows are created, then the
  // setup hook runs. An error ends the run ("Failed to setup app: ...").
  virtual std::expected<void, std::string> on_ready() = 0;
  virtual void on_ipc(IpcMessage&& message) = 0;
  // The user (or the system) asks to close a window; true when it may close.
  virtual bool on_close_requested(const std::string& label) = 0;
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void on_run_event(RunEvent& event) = 0;
  // Calls whose answer has not reached their web view yet.
  virtual std::size_t pending_calls() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the event loop on the calling thread (the main thread) until
  // quit(); returns the exit code.
  virtual int run(BackendHost& host) = 0;
  // Ends the event loop; callable from any thread.
  virtual void quit(int exit_code) = 0;
  // Runs `task` on the main thread; callable from any thread.
  virtual void post(Task task) = 0;
  virtual bool on_main_thread() const = 0;

  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const std::string& page_url) = 0;
  virtual std::expected<void, std::string> destroy_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> show(const std::string& label) = 0;
  virtual std::expected<void, std::string> hide(const std::string& label) = 0;
  virtual std::expected<void, std::string> set_focus(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) const = 0;
  virtual std::expected<bool, std::string> is_focused(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Hands one answer or event to the page in `webview`.
  virtual void deliver(const std::string& webview, const Outgoing& message) = 0;

  // ---- desktop services (main thread; defaults in core/backend_defaults.cpp) ----
  // The save dialog: the picked path, or nothing when the user cancels.
  virtual std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogRequest& request);
  // Hands a URL or path to the system's default handler (no shell). Unlike
  // the rest, called from a worker thread: the handler may take a while.
  virtual std::expected<void, std::string> open(const OpenRequest& request);
  virtual std::expected<WindowState, std::string> window_state(const std::string& label) const;
  virtual std::expected<void, std::string> toggle_maximize(const std::string& label);
  virtual std::vector<MonitorInfo> monitors() const;
  virtual std::expected<Point, std::string> cursor_position() const;
  // Installs the application menu (null: none) / shows a context menu.
  virtual std::expected<void, std::string> set_app_menu(const MenuNode* menu);
  virtual std::expected<void, std::string> popup_menu(const std::string& window, const MenuNode& menu,
                                                      std::optional<Point> at);
};

}  // namespace fw
