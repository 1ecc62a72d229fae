#pragma once
// The windowing backend on GTK 3 with one WebKitWebView per window. GTK is
// initialised only when the loop runs, so a start that ends while the
// application is built (a second instance) never needs a display.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/backend.hpp"

namespace fw::gtk {

struct GtkOptions {
  // Where the web views keep their persistent website data; by default
  // "webview" inside the application data folder.
  std::optional<std::filesystem::path> website_data_dir;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkOptions options = {});
  ~GtkBackend() override;

  int run(BackendHost& host) override;
  void quit(int exit_code) override;
  void post(Task task) override;
  bool on_main_thread() const override;

  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::string& page_url) override;
  std::expected<void, std::string> destroy_window(const std::string& label) override;
  std::expected<void, std::string> show(const std::string& label) override;
  std::expected<void, std::string> hide(const std::string& label) override;
  std::expected<void, std::string> set_focus(const std::string& label) override;
  std::expected<bool, std::string> is_visible(const std::string& label) const override;
  std::expected<bool, std::string> is_focused(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  void deliver(const std::string& webview, const Outgoing& message) override;

  std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogRequest& request) override;
  std::expected<WindowState, std::string> window_state(const std::string& label) const override;
  std::expected<void, std::string> toggle_maximize(const std::string& label) override;
  std::vector<MonitorInfo> monitors() const override;
  std::expected<Point, std::string> cursor_position() const override;
  // The page's menu replaces the default one in every window (null: back
  // to the default). Its predefined Quit ends the program like the
  // default's; other items have no route to the page yet.
  std::expected<void, std::string> set_app_menu(const MenuNode* menu) override;
  std::expected<void, std::string> popup_menu(const std::string& window, const MenuNode& menu,
                                              std::optional<Point> at) override;

  struct NativeWindow;

 private:
  friend struct Signals;
  NativeWindow* find(const std::string& label) const;
  void quit_from_menu();
  void install_menu(NativeWindow& native);
  void menu_activated(const std::string& id);

  GtkOptions options_;
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  bool display_ = false;  // GTK is initialised
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  void* loop_ = nullptr;        // GMainLoop
  void* web_context_ = nullptr;  // WebKitWebContext, shared by the windows
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::optional<MenuNode> app_menu_;  // the page's, when it set one
};

// The JSON text handed to the page for one delivered message.
std::string page_message(const Outgoing& message);

// Decodes one message the bridge posted. The labels and the page address
// are the backend's. A message that cannot be a call but names its callback
// id and key gives a call refused with "invalid call: <reason>" (answered
// after the key check); one that names neither gives the reason (it is
// dropped). Texts never name the key.
std::expected<IpcMessage, std::string> decode_page_call(std::string_view text);

}  // namespace fw::gtk
