/*
 * Carries calls from web pages to command handlers and carries messages back to the pages. A call
 * enters at on_ipc, which checks its key, has admit decide whether it may run, and passes it to a
 * service handler or the application's dispatcher. Messages to pages go through enqueue and are
 * delivered on the main thread. Builder::build assembles the shared core and sets up the services;
 * App::run then marks the loop as running and enters the backend. App and Window are handles on
 * that one core. The web view labels and the outgoing queue are guarded by channel_mutex_, while
 * the admission cache and the draining flag have no lock and belong to the main thread.
 */
#include "framework/app.hpp"

#include <cstdio>
#include <future>
#include <thread>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "framework/app_core.hpp"
#include "framework/document_keys.hpp"

namespace fw {

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(Context context, std::unique_ptr<Backend> backend,
                 std::shared_ptr<StateRegistry> states, PathResolver paths)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      states_(std::move(states)),
      paths_(std::move(paths)),
      runtime_(std::make_unique<Runtime>()),
      local_rule_(context_.frontend_url, {}),
      key_(random_key()) {}

// The shutdown mark is set before the runtime goes, so a task that is still ending gets an error
// from emit instead of queuing more messages.
AppCore::~AppCore() {
  shut_down_ = true;
  if (runtime_->owns_current_thread()) {
    // The last handle went with a task: the pools cannot join the thread
    // that runs this, so another thread takes them down once it is done.
    std::thread([runtime = std::move(runtime_)]() mutable { runtime.reset(); }).detach();
  } else {
    runtime_.reset();  // tasks end before the rest of the core goes
  }
}

std::vector<std::string> AppCore::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& plugin : plugins_) {
    if (!plugin.page_script.empty()) scripts.push_back(plugin.page_script);
  }
  return scripts;
}

// Runs fn directly when the loop is not running or the caller is already on the main thread.
// Otherwise it posts fn and blocks until the result arrives; posting to itself from the main
// thread and waiting would never return.
template <class F>
auto AppCore::on_main(F fn) -> decltype(fn()) {
  // Before and after the loop there is no main thread to ask.
  if (!running_ || backend_->on_main_thread()) return fn();
  std::promise<decltype(fn())> promise;
  auto future = promise.get_future();
  // Capturing by reference is sound only because this function waits below until the task has set
  // the promise.
  backend_->post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  });
  return future.get();
}

const Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

// A failure is both returned and turned into quit(1), so the event loop ends with exit code 1 even
// if the backend ignores the returned error.
std::expected<void, std::string> AppCore::on_ready() {
  auto done = ready_steps();
  if (!done) {
    std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
    backend_->quit(1);
  }
  return done;
}

std::expected<void, std::string> AppCore::ready_steps() {
  for (const auto& window : context_.windows) {
    if (!window.create) continue;
    const std::string url =
        window.url.kind == WebviewUrl::Kind::app ? context_.app_url().href() : window.url.value;
    if (auto created = backend_->create_window(window, url); !created) return created;
    // The lock is taken only after the backend call, and it is needed because emit may read the
    // labels from other threads.
    std::lock_guard lock(channel_mutex_);
    webviews_.insert(window.label);
  }
  // The hook runs once the configured windows exist, so it can look them up and emit to them. The
  // ready event follows only if the hook succeeds.
  if (setup_) {
    App app(shared_from_this());
    if (auto done = setup_(app); !done) return done;
  }
  RunEvent ready{RunEvent::Kind::ready};
  on_run_event(ready);
  return {};
}

void AppCore::on_ipc(IpcMessage&& message) {
  // This test comes before the resolver is made, so a message with the wrong key gets no answer at
  // all, not even a rejection.
  if (!same_key(message.key, key_)) {
    std::fprintf(stderr, "IPC message dropped: it does not carry this page's invocation key\n");
    return;
  }
  auto self = shared_from_this();
  Resolver resolver(self, std::move(message.cmd), std::move(message.webview), std::move(message.callback));
  // A message can arrive already refused, with the reason as its text; it is answered with that
  // reason and never reaches the access check.
  if (!message.refused.empty()) {
    resolver.reject(message.refused);
    return;
  }
  // A page calls from one address again and again: its judgement is kept.
  if (!classified_ || classified_url_ != message.page_url) {
    classified_url_ = message.page_url;
    classified_ = local_rule_.classify(message.page_url).local;
  }
  // The address is moved out here, so the comparison and the copy into classified_url_ have to
  // come first.
  Caller origin{*classified_, std::move(message.page_url)};
  auto admitted = admit(resolver.command(), message.window, resolver.webview(), origin);
  if (!admitted) {
    resolver.reject(admitted.error());
    return;
  }
  Invoke call(std::move(self), std::move(message.body), std::move(message.window), std::move(origin),
              std::move(admitted->entries), std::move(resolver));
  const std::string& name = call.name();
  if (name == channel_data_command) {
    // Channel messages travel inline with events and answers; nothing is
    // ever parked for a separate fetch.
    call.reject("no channel data is waiting");
    return;
  }
  try {
    if (name.starts_with("plugin:")) {
      // A null handler in the admission means it was not looked up or not found, so the lookup is
      // made here; a second miss becomes the not-found rejection.
      const ServiceHandler* handler = admitted->handler ? admitted->handler : service_handler(name);
      if (handler) {
        (*handler)(call);
      } else {
        call.reject(not_found_text(name));
      }
      return;
    }
    // An empty dispatcher and one that returns false end the same way: the call is rejected as not
    // found.
    if (!dispatcher_ || !dispatcher_(call)) call.reject(not_found_text(name));
  } catch (const std::exception& e) {
    call.reject(fmt::format("command {} failed: {}", name, e.what()));
  }
}

// Splits the name at the first bar: for "plugin:fs|read" the text "read" is looked up among the
// commands of the service that service_of finds in the name. The returned pointer leads into
// plugins_, so that list must not change while admissions hold such pointers.
const ServiceHandler* AppCore::service_handler(std::string_view name) const {
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return nullptr;
  const Plugin* plugin = find_plugin(service_of(name));
  if (!plugin) return nullptr;
  auto handler = plugin->commands.find(name.substr(bar + 1));
  return handler == plugin->commands.end() ? nullptr : &handler->second;
}

// Answers from the cache when the same command comes again from the same place; otherwise it asks
// the authority and remembers the result. Refusals are not remembered, so a refused call is
// checked afresh each time.
std::expected<AppCore::Admission, std::string> AppCore::admit(std::string_view name, std::string_view window,
                                                              std::string_view webview, const Caller& origin) {
  // For remote callers the full address must match, since another address may fall under other
  // patterns. For local callers the address is ignored, so moving between local pages keeps the
  // cached admission.
  auto same_place = [&](const Admitted& a) {
    return a.window == window && a.webview == webview && a.local == origin.local && (a.local || a.url == origin.url);
  };
  // Pages call one command many times in a row: the last one is tried first.
  if (!last_admitted_ || last_admitted_->first != name) {
    auto found = admitted_.find(name);
    last_admitted_ = found == admitted_.end() ? nullptr : &*found;
  }
  if (last_admitted_ && same_place(last_admitted_->second))
    return Admission{last_admitted_->second.entries, last_admitted_->second.handler};
  auto checked = context_.authority->check(name, window, webview, origin);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The list is shared rather than copied, so a call still in progress keeps its entries when a
  // later admission replaces the cached record.
  auto entries = std::make_shared<const AccessEntries>(std::move(*checked));
  // Only table entries are kept: a call that is not tested may have any name.
  if (entries->empty()) return Admission{std::move(entries), nullptr};
  const ServiceHandler* handler = name.starts_with("plugin:") ? service_handler(name) : nullptr;
  // One place is kept per command. If windows "a" and "b" call the same command in turn, each call
  // replaces the other's record and goes through the full check.
  auto [kept, added] = admitted_.insert_or_assign(
      std::string(name), Admitted{std::string(window), std::string(webview), origin.local,
                                  origin.local ? std::string() : origin.url, entries, handler});
  // The pointer stays good as the map grows, because unordered_map does not move its elements when
  // it rehashes.
  last_admitted_ = &*kept;
  return Admission{std::move(entries), handler};
}

// Handlers see close_requested first and can prevent it, in which case nothing changes and the
// result is false. Otherwise the window is destroyed, its label is dropped and handlers see
// destroyed. Dropping the last label also requests exit with code 0.
bool AppCore::on_close_requested(const std::string& label) {
  WindowEvent event(WindowEvent::Kind::close_requested);
  on_window_event(label, event);
  if (event.close_prevented()) return false;
  (void)backend_->destroy_window(label);
  bool none_left = false;
  {
    // The lock covers only the label set and is released before handlers run: a handler may call
    // emit, which takes the same mutex, and std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(channel_mutex_);
    webviews_.erase(label);
    none_left = webviews_.empty();
  }
  WindowEvent destroyed(WindowEvent::Kind::destroyed);
  on_window_event(label, destroyed);
  if (none_left) request_exit(0);
  return true;
}

// Handlers run in registration order on one shared event, so a later handler sees what an earlier
// one did to it.
void AppCore::on_window_event(const std::string& label, WindowEvent& event) {
  Window window(shared_from_this(), label);
  for (auto& handler : window_handlers_) handler(window, event);
}

void AppCore::on_run_event(RunEvent& event) {
  if (run_handler_) run_handler_(App(shared_from_this()), event);
}

// Sends exit_requested, then exit, then stops the loop. Neither event is read back, so the handler
// observes the exit but does not decide it.
void AppCore::request_exit(int code) {
  RunEvent requested{RunEvent::Kind::exit_requested, false, code};
  on_run_event(requested);
  RunEvent exit{RunEvent::Kind::exit, false, code};
  on_run_event(exit);
  backend_->quit(code);
}

// Keeps one order across threads. Suppose a worker queues A and posts a drain, then the main
// thread queues B before that drain runs: queued_ is set, so B joins the queue and is drained at
// once after A. The posted drain later finds an empty queue and does nothing.
void AppCore::enqueue(const std::string& webview, Outgoing message) {
  const bool main = backend_->on_main_thread();
  if (main && !draining_ && !queued_.load(std::memory_order_acquire)) {
    // Nothing queued before it: it leaves at once.
    draining_ = true;
    send_out(webview, message);
    draining_ = false;
    return;
  }
  bool post = false;
  {
    std::lock_guard lock(channel_mutex_);
    outgoing_.emplace_back(webview, std::move(message));
    // The first message queued schedules the drain that takes them all.
    post = !queued_.exchange(true, std::memory_order_acq_rel);
  }
  // draining_ is read only when main is true, which keeps this plain bool on the main thread.
  if (main && !draining_) {
    drain();
  } else if (post) {
    // Queued from another thread, or while a message is going out. The
    // core outlives every posted task: the backend's loop runs inside
    // App::run, which holds the core.
    backend_->post([this] { drain(); });
  }
}

void AppCore::drain() {
  if (draining_) return;  // the drain under way sends what was queued
  draining_ = true;
  // Repeats until a batch comes up empty, because delivering one message may queue others.
  for (;;) {
    std::vector<std::pair<std::string, Outgoing>> batch;
    {
      std::lock_guard lock(channel_mutex_);
      // Taking the batch and clearing the flag under one lock means a message queued afterwards
      // sees the flag down and schedules its own drain. Delivery happens outside the lock, so it
      // may call enqueue.
      batch.swap(outgoing_);
      queued_.store(false, std::memory_order_release);
    }
    if (batch.empty()) break;
    for (auto& [webview, message] : batch) send_out(webview, message);
  }
  draining_ = false;
}

void AppCore::send_out(const std::string& webview, const Outgoing& message) {
  // Counted as answered before delivery, so a backend that ends once every
  // call is answered sees the count it waits for.
  if (message.kind == Outgoing::Kind::answer_ok || message.kind == Outgoing::Kind::answer_err) --pending_;
  backend_->deliver(webview, message);
}

// Without a web view the event goes to every known label. With one it goes to that label only, and
// an unknown label still counts as success with nothing sent.
std::expected<void, std::string> AppCore::emit(std::optional<std::string_view> webview,
                                               std::string_view event, Json payload) {
  if (shut_down_) return std::unexpected(std::string("the application has shut down"));
  std::vector<std::string> targets;
  {
    std::lock_guard lock(channel_mutex_);
    for (const auto& label : webviews_) {
      if (!webview || *webview == label) targets.push_back(label);
    }
  }
  // Labels were copied out first because enqueue may lock channel_mutex_ itself.
  for (const auto& label : targets) {
    enqueue(label, Outgoing{Outgoing::Kind::event, nullptr, std::string(event), payload});
  }
  return {};
}

// ---------------------------------------------------------------- App

const StateRegistry& App::states() const { return *core_->states_; }
Runtime& App::runtime() const { return *core_->runtime_; }
const Context& App::context() const { return core_->context_; }
const PathResolver& App::path() const { return core_->paths_; }

std::expected<void, std::string> App::emit(std::string_view event, Json payload) const {
  return core_->emit(std::nullopt, event, std::move(payload));
}

std::expected<void, std::string> App::emit_to(std::string_view webview, std::string_view event,
                                              Json payload) const {
  return core_->emit(webview, event, std::move(payload));
}

// Asks the backend for its current labels, so from another thread this blocks until the main
// thread answers. The match is exact, and no match gives an empty result.
std::optional<Window> App::get_window(std::string_view label) const {
  auto labels = core_->on_main([&] { return core_->backend_->window_labels(); });
  for (const auto& l : labels) {
    if (l == label) return Window(core_, l);
  }
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (const auto& l : core_->on_main([&] { return core_->backend_->window_labels(); })) {
    out.emplace_back(core_, l);
  }
  return out;
}

void App::run_on_main_thread(Task task) const { core_->backend_->post(std::move(task)); }

Backend& App::backend() const { return *core_->backend_; }

// Returns at once; the exit events fire later on the main thread. The posted task holds its own
// reference to the core, so it stays valid if this handle goes first.
void App::exit(int code) const {
  auto core = core_;
  core_->backend_->post([core, code] { core->request_exit(code); });
}

int App::run(RunEventHandler on_run_event) const {
  core_->run_handler_ = std::move(on_run_event);
  // Set before the loop starts, because on_main and window_op use it to choose between a direct
  // call and a posted one. Once it is cleared again, they call directly.
  core_->running_ = true;
  const int code = core_->backend_->run(*core_);
  core_->running_ = false;
  return code;
}

// ---------------------------------------------------------------- Window

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

namespace {

// Unlike on_main, this does not wait: from another thread the operation is posted, its result is
// dropped and success is returned. Operations must therefore own what they use, which is why the
// callers capture the core and label by value.
template <class Op>
std::expected<void, std::string> window_op(const std::shared_ptr<AppCore>& core, Op op) {
  if (!core->running_ || core->backend_->on_main_thread()) return op();
  core->backend_->post([op = std::move(op)] { (void)op(); });
  return {};
}

}  // namespace

std::expected<void, std::string> Window::show() const {
  return window_op(core_, [core = core_, label = label_] { return core->backend_->show(label); });
}
std::expected<void, std::string> Window::hide() const {
  return window_op(core_, [core = core_, label = label_] { return core->backend_->hide(label); });
}
std::expected<void, std::string> Window::set_focus() const {
  return window_op(core_, [core = core_, label = label_] { return core->backend_->set_focus(label); });
}
// Takes the same path as a close asked for by the user, so window handlers can prevent it. Success
// is returned in that case too.
std::expected<void, std::string> Window::close() const {
  return window_op(core_, [core = core_, label = label_]() -> std::expected<void, std::string> {
    core->on_close_requested(label);
    return {};
  });
}
std::expected<bool, std::string> Window::is_visible() const {
  return core_->on_main([&] { return core_->backend_->is_visible(label_); });
}
std::expected<bool, std::string> Window::is_focused() const {
  return core_->on_main([&] { return core_->backend_->is_focused(label_); });
}

// ---------------------------------------------------------------- Builder

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
// A second call replaces the dispatcher, as with setup and paths, whereas plugin and
// on_window_event add to their lists.
Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::paths(PathResolver resolver) {
  paths_ = std::move(resolver);
  return *this;
}

// Checks the inputs, fills the core, then runs the service setups. Of the errors collected by
// manage, only the first is reported.
std::expected<App, std::string> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!context.authority) return std::unexpected(std::string("the context carries no access authority"));
  if (!backend) return std::unexpected(std::string("no backend"));
  if (!errors_.empty()) return std::unexpected(errors_.front());
  // The identifier has to be read before the context is moved into the core below. A resolver
  // supplied without an identifier takes the one from the context.
  PathResolver paths = paths_.value_or(PathResolver(context.identity.identifier));
  if (paths.identifier().empty()) paths.set_identifier(context.identity.identifier);
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend), states_, std::move(paths));
  for (auto& plugin : plugins_) {
    if (core->find_plugin(plugin.name)) {
      return std::unexpected(fmt::format("service {} registered twice", plugin.name));
    }
    core->plugins_.push_back(std::move(plugin));
  }
  plugins_.clear();
  core->dispatcher_ = std::move(dispatcher_);
  core->window_handlers_ = std::move(window_handlers_);
  core->setup_ = std::move(setup_);
  App app(core);
  // Setups start only after all services, the dispatcher and the handlers are in place, so an
  // early service can already find a later one. They run in registration order, and the first
  // failure ends the build.
  for (auto& plugin : core->plugins_) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) {
      return std::unexpected(fmt::format("service {} failed to start: {}", plugin.name, done.error()));
    }
  }
  return app;
}

}  // namespace fw
