#pragma once
// The application: a builder that collects services, shared state and
// handlers, and the running application handle that commands receive.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "framework/backend.hpp"
#include "framework/context.hpp"
#include "framework/ipc.hpp"
#include "framework/paths.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/window.hpp"

namespace fw {

class App;

// Own commands: true when the dispatcher handled (and will answer) the call;
// false leaves the call to the framework, which rejects it as not found.
using CommandDispatcher = std::function<bool(Invoke& call)>;
// A service command handler; it must answer the call (now or later).
using ServiceHandler = std::function<void(Invoke& call)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const App& app, RunEvent& event)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// A service module: the commands named "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  std::map<std::string, ServiceHandler, std::less<>> commands;
  // Script run in every top frame before the page's own scripts.
  std::string page_script;
  // Runs while the application is built (after the state is registered);
  // an error makes the build fail.
  std::function<std::expected<void, std::string>(App& app)> setup;
};

// The running application; a cheap handle that may be copied into tasks.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    return states().get<T>();
  }
  template <class T>
  std::shared_ptr<T> shared_state() const {
    return states().shared<T>();
  }
  const StateRegistry& states() const;

  Runtime& runtime() const;
  const Context& context() const;
  const PathResolver& path() const;

  // Sends the event to every web view. Fails only when the application has
  // shut down.
  std::expected<void, std::string> emit(std::string_view event, Json payload) const;
  std::expected<void, std::string> emit_to(std::string_view webview, std::string_view event,
                                           Json payload) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  void run_on_main_thread(Task task) const;
  // The backend, for services that drive it (dialogs, the opener).
  Backend& backend() const;
  // Ends the event loop with `code`.
  void exit(int code) const;

  // Runs the event loop on this thread until the application exits; returns
  // the exit code. Run events go to `on_run_event` (may be empty).
  int run(RunEventHandler on_run_event = {}) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();

  Builder& plugin(Plugin plugin);
  // Registers shared state; a second value of the same type makes build()
  // fail, since handlers could not tell which one they get.
  template <class T>
  Builder& manage(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!states_->manage<T>(std::move(value))) {
      errors_.push_back(std::string("state of type ") + typeid(T).name() + " registered twice");
    }
    return *this;
  }
  Builder& invoke_handler(CommandDispatcher dispatcher);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& paths(PathResolver resolver);

  // Fails with a description when a service cannot be set up.
  std::expected<App, std::string> build(Context context, std::unique_ptr<Backend> backend);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<StateRegistry> states_;
  CommandDispatcher dispatcher_;
  std::vector<WindowEventHandler> window_handlers_;
  SetupHook setup_;
  std::optional<PathResolver> paths_;
  std::vector<std::string> errors_;
};

}  // namespace fw
