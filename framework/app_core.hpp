#pragma once
// The shared core behind App, Window, Invoke and Resolver handles. Not part
// of the interface applications use; backends and services may.
#include <atomic>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/app.hpp"

namespace fw {

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, std::unique_ptr<Backend> backend, std::shared_ptr<StateRegistry> states,
          PathResolver paths);
  ~AppCore() override;

  // ---- BackendHost ----
  const Context& context() const override { return context_; }
  const std::string& invoke_key() const override { return key_; }
  std::vector<std::string> page_scripts() const override;
  std::expected<void, std::string> on_ready() override;
  void on_ipc(IpcMessage&& message) override;
  bool on_close_requested(const std::string& label) override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  void on_run_event(RunEvent& event) override;
  std::size_t pending_calls() const override { return pending_.load(); }

  // Queues a message for the page of `webview`. Messages leave in the order
  // they were queued (one queue for all web views, so also per web view), on
  // the main thread; queued on the main thread, they leave at once.
  void enqueue(const std::string& webview, Outgoing message);
  void call_started() { ++pending_; }
  std::expected<void, std::string> emit(std::optional<std::string_view> webview, std::string_view event,
                                        Json payload);
  // Runs `fn` on the main thread and waits for its result (directly when
  // already there).
  template <class F>
  auto on_main(F fn) -> decltype(fn());

  void request_exit(int code);

  Context context_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  PathResolver paths_;
  std::unique_ptr<Runtime> runtime_;
  std::vector<Plugin> plugins_;  // in registration order
  const Plugin* find_plugin(std::string_view name) const;
  CommandDispatcher dispatcher_;
  std::vector<WindowEventHandler> window_handlers_;
  SetupHook setup_;
  RunEventHandler run_handler_;
  LocalContentRule local_rule_;
  std::string key_;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> running_{false};  // the event loop runs

 private:
  std::expected<void, std::string> ready_steps();
  void drain();
  void send_out(const std::string& webview, const Outgoing& message);

  // Main thread only: a message is going out (delivery may queue more).
  bool draining_ = false;
  // Main thread only: the last page address judged, and whether it is local.
  std::string classified_url_;
  std::optional<bool> classified_;
  // Main thread only: for each command admitted, the place it was last
  // admitted from, the entries that admitted it and, for a service command,
  // its handler. The authority and the services never change, so the same
  // place is admitted by the same entries.
  struct Admitted {
    std::string window, webview;
    bool local = false;
    std::string url;  // remote callers only: patterns match the address
    std::shared_ptr<const AccessEntries> entries;
    const ServiceHandler* handler = nullptr;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, Admitted, NameHash, std::equal_to<>> admitted_;
  std::pair<const std::string, Admitted>* last_admitted_ = nullptr;
  struct Admission {
    std::shared_ptr<const AccessEntries> entries;
    const ServiceHandler* handler = nullptr;  // null: not known yet
  };
  std::expected<Admission, std::string> admit(std::string_view name, std::string_view window,
                                              std::string_view webview, const Caller& origin);
  // The handler of a "plugin:<service>|<command>" name, if there is one.
  const ServiceHandler* service_handler(std::string_view name) const;

  std::mutex channel_mutex_;
  // Set while outgoing_ holds messages (written under channel_mutex_): a
  // message made on the main thread with nothing queued before it needs
  // no queue.
  std::atomic<bool> queued_{false};
  std::vector<std::pair<std::string, Outgoing>> outgoing_;
  std::set<std::string> webviews_;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace fw
