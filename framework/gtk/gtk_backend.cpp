/*
 * Runs the application's windows on GTK, each with a WebKit view, and carries messages between
 * their pages and the host. run() stores the host, opens the display and holds the main loop, so
 * it must come before create_window(), which needs both. A page's call arrives as a script
 * message, is decoded, has its key checked against the current document's and goes to the host.
 * Answers and events go back through deliver() as the argument of an asynchronous script call.
 * Work that has to happen on the loop's thread is queued with post().
 */
#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "framework/gtk/gtk_desktop.hpp"
#include "framework/document_keys.hpp"
#include "framework/page_scripts.hpp"
#include "framework/paths.hpp"

namespace fw::gtk {

// Signal handlers hold a raw pointer to this struct, so it sits in a unique_ptr: its address stays
// fixed however the map changes. The window contains box, which contains the view and the menu
// bar, and destroying the window takes them along. The references to content and accels are
// separate and are dropped by hand.
struct GtkBackend::NativeWindow {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accels = nullptr;
  // The address of the document the view shows now, taken when a load
  // commits; the access check judges calls by it.
  std::string committed_uri;
  // The bridge of each document carries a key of its own.
  DocumentKeys keys;
  // Kept so that install_scripts can put them back after it has emptied the content manager.
  std::vector<std::string> page_scripts;  // every script but the bridge
};

namespace {

// Callers that return another value type take only error() from this and wrap it again.
std::expected<void, std::string> no_window(const std::string& label) {
  return std::unexpected(fmt::format("window {} not found", label));
}

// Runs a task once: G_SOURCE_REMOVE takes the source off the loop, and GLib then calls drop_task.
gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

// As the source's destroy notify this also runs when a source is removed before its turn, so the
// Task is freed either way.
void drop_task(gpointer data) { delete static_cast<Task*>(data); }

// The finish call hands over either a value or an error, and both belong to the caller, so each is
// released here.
void ignore_js_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // No page, or a page without the bridge: the message had nowhere to go.
  if (error) g_error_free(error);
}

// Gives null unless rgba holds exactly four bytes per pixel: a 2 by 3 image needs 24. The caller
// owns the pixbuf.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
  // image may go away and the local reference can be dropped at once.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// Signal handlers; friends of the backend.
struct Signals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* native = static_cast<GtkBackend::NativeWindow*>(data);
    // Closing destroys `native`; nothing below may touch it.
    native->backend->host_->on_close_requested(std::string(native->label));
    // TRUE stops GTK's default handling, which would destroy the window by itself. Whether it
    // closes is up to the host, by way of destroy_window().
    return TRUE;
  }

  static void focus_changed(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* native = static_cast<GtkBackend::NativeWindow*>(data);
    // One handler serves both focus signals; the event's own flag tells gaining from losing.
    WindowEvent window_event(event->focus_change.in ? WindowEvent::Kind::focused : WindowEvent::Kind::blurred);
    native->backend->host_->on_window_event(native->label, window_event);
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Until the commit the old document is still showing, so its address and keys must stay in
    // force while the new one is loading.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* native = static_cast<GtkBackend::NativeWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    native->committed_uri = uri ? uri : "";
    // Address and keys change in the same step, so a later message is judged by both of the same
    // document. If two navigations drew keys before this commit, both keys are accepted from now
    // on.
    native->keys.committed();
  }

  // The scripts are exchanged at the decision because it comes before the document starts, and the
  // bridge is injected at document start. Changing them at the commit would leave the page with
  // the previous key.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    // There is only ever one window: requests for a new one are refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The document this navigation may load gets a key of its own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) install_scripts(*static_cast<GtkBackend::NativeWindow*>(data));
    // FALSE leaves the decision to WebKit's default handling.
    return FALSE;
  }

  // Everything is removed first, or a bridge with an earlier key would be injected beside the new
  // one. Each call draws a key, which starts to count at the next commit.
  static void install_scripts(GtkBackend::NativeWindow& native) {
    webkit_user_content_manager_remove_all_scripts(native.content);
    std::vector<std::string> scripts{bridge_script(native.keys.draw())};
    scripts.insert(scripts.end(), native.page_scripts.begin(), native.page_scripts.end());
    for (const auto& source : scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(native.content, script);
      // The manager holds its own reference to the script.
      webkit_user_script_unref(script);
    }
  }

  // Null means no new view is made, so a page's request to open a window ends here even if it got
  // past the policy decision.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* native = static_cast<GtkBackend::NativeWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      std::fprintf(stderr, "IPC message dropped: not a text\n");
      return;
    }
    // As bytes with their length: a NUL inside must not cut the text short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* chars = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    auto message = decode_page_call(std::string_view(chars ? chars : "", chars ? size : 0));
    // The text passed to the decoder points into these bytes, so they are released only after
    // decoding.
    if (bytes) g_bytes_unref(bytes);
    if (!message) {
      std::fprintf(stderr, "IPC message dropped: %s\n", message.error().c_str());
      return;
    }
    // Only the current document's key stands for the application's; any
    // other is dropped by the key check like a wrong one.
    message->key = native->keys.accepts(message->key) ? native->backend->host_->invoke_key() : std::string();
    // Label and address come from the native window and not from the message, so a page cannot
    // pass itself off as another window or address.
    message->window = native->label;
    message->webview = native->label;
    message->page_url = native->committed_uri;
    native->backend->host_->on_ipc(std::move(*message));
  }

};

// The constructing thread counts as the main one until run() records the thread it is called on.
GtkBackend::GtkBackend(GtkOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  // GTK may only be touched on its own thread; a backend let go of anywhere
  // else (the process is ending) leaves its widgets to the system.
  if (!on_main_thread()) {
    // release() keeps the map from freeing the structs, which the surviving widgets still hold as
    // signal data.
    for (auto& [label, native] : windows_) native.release();
    return;
  }
  for (auto& [label, native] : windows_) {
    // Handlers go first, because destroying a window can emit signals that would reach the host in
    // the middle of the teardown.
    g_signal_handlers_disconnect_by_data(native->content, native.get());
    g_signal_handlers_disconnect_by_data(native->view, native.get());
    g_signal_handlers_disconnect_by_data(native->window, native.get());
    gtk_widget_destroy(native->window);
    g_object_unref(native->content);
    if (native->accels) g_object_unref(native->accels);
  }
  windows_.clear();
  // The context was shared by the views, so it is let go after them.
  if (web_context_) g_object_unref(static_cast<WebKitWebContext*>(web_context_));
  if (loop_) g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

int GtkBackend::run(BackendHost& host) {
  host_ = &host;
  // From here on the thread that called run() is the GTK thread, even if the backend was built on
  // another.
  main_thread_ = std::this_thread::get_id();
  // Without a display no window can be made: the ready step reports that
  // like any other failure to create the window, and the loop never runs.
  display_ = gtk_init_check(nullptr, nullptr);
  auto* loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;
  // A failure here has been reported and has asked the loop to end.
  (void)host.on_ready();
  // A quit(3) made inside on_ready has already set the flag, so the loop is skipped and run()
  // returns 3. A quit made after this test ends the loop through its posted task.
  if (!quit_requested_) g_main_loop_run(loop);
  return exit_code_;
}

void GtkBackend::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  // Through the loop itself, so a quit asked just before the loop starts
  // still ends it.
  post([this] {
    if (loop_) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
  });
}

// g_idle_add_full may be called from any thread, which makes this the way onto the GTK thread. The
// source owns the heap copy of the task. The default priority keeps tasks level with ordinary
// events, where the usual idle priority would put them behind redraws.
void GtkBackend::post(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task(std::move(task)), &drop_task);
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// The host hears of the request and then of the exit before the loop is told to end, so its exit
// work can still use the backend.
void GtkBackend::quit_from_menu() {
  RunEvent requested{RunEvent::Kind::exit_requested, false, 0};
  host_->on_run_event(requested);
  RunEvent exit{RunEvent::Kind::exit, false, 0};
  host_->on_run_event(exit);
  quit(0);
}

std::expected<void, std::string> GtkBackend::create_window(const WindowConfig& config,
                                                           const std::string& page_url) {
  // display_ is set by run(); without it the GTK calls below could not work.
  if (!display_) return std::unexpected(std::string("cannot open the display"));
  // A label in use is refused before anything is built, so there is nothing to undo.
  if (windows_.contains(config.label)) return std::unexpected(fmt::format("window {} exists", config.label));
  const Context& context = host_->context();
  // The context is made with the first window and shared by later ones, so their pages use the
  // same cookies and storage.
  if (!web_context_) {
    std::optional<std::filesystem::path> dir = options_.website_data_dir;
    if (!dir) {
      // A directory from the options wins over the application's data directory. If neither is to
      // be had, dir stays empty and WebKit uses its own default places.
      if (auto data = PathResolver(context.identity.identifier).app_data_dir()) dir = *data / "webview";
    }
    WebKitWebsiteDataManager* manager = nullptr;
    if (dir) {
      const std::string data_dir = dir->string();
      // The cache lies inside the data directory: with /data/app as the application's directory,
      // data goes to /data/app/webview and cache to /data/app/webview/cache.
      const std::string cache_dir = (*dir / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                cache_dir.c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new(nullptr);
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
  }

  auto native = std::make_unique<NativeWindow>();
  native->backend = this;
  native->label = config.label;
  native->content = webkit_user_content_manager_new();
  const std::string handler(ipc_handler_name);
  webkit_user_content_manager_register_script_message_handler(native->content, handler.c_str());
  // The part after "::" limits the handler to messages posted under this name, so it has to equal
  // the registered one.
  g_signal_connect(native->content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(&Signals::script_message), native.get());
  // The bridge and every page script go into the top frame only: a frame of
  // another origin inside the page gets no bridge and no key.
  native->page_scripts.push_back(core_page_scripts());
  for (auto& script : host_->page_scripts()) native->page_scripts.push_back(std::move(script));
  // The first document needs its bridge before the view loads anything. If decide_policy draws
  // another key before the first commit, both count.
  Signals::install_scripts(*native);

  // Context and content manager can only be set while the view is being constructed, hence
  // g_object_new with properties.
  native->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", native->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(native->view);
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page restored from the back-forward cache would keep a key that no
  // longer counts; going back loads it afresh with a new one.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The inspector only in development builds.
  webkit_settings_set_enable_developer_extras(settings,
                                              context.development_build && config.devtools.value_or(false));
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  g_signal_connect(native->view, "load-changed", G_CALLBACK(&Signals::load_changed), native.get());
  g_signal_connect(native->view, "decide-policy", G_CALLBACK(&Signals::decide_policy), native.get());
  g_signal_connect(native->view, "create", G_CALLBACK(&Signals::create), native.get());

  native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(native->window);
  gtk_window_set_title(window, config.title.c_str());
  // The conversion drops fractions: a width of 800.6 becomes 800.
  gtk_window_set_default_size(window, int(config.width), int(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // A position needs both coordinates; one alone is ignored.
  if (config.x && config.y) gtk_window_move(window, int(*config.x), int(*config.y));
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  // GTK remembers these requests while the window is not yet shown and applies them when it is.
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (context.default_window_icon) {
    // An icon whose pixel data does not fit its size gives null, and the window simply goes
    // without it. The window keeps its own reference to a good one.
    if (GdkPixbuf* icon = pixbuf_of(*context.default_window_icon)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }

  native->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The view is packed from the end so that a menu bar packed from the start lies above it, even
  // one installed later.
  gtk_box_pack_end(GTK_BOX(native->box), GTK_WIDGET(native->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(native->window), native->box);
  // Needs both the window, for the shortcuts, and the box, for the bar.
  install_menu(*native);

  g_signal_connect(native->window, "delete-event", G_CALLBACK(&Signals::delete_event), native.get());
  g_signal_connect(native->window, "focus-in-event", G_CALLBACK(&Signals::focus_changed), native.get());
  g_signal_connect(native->window, "focus-out-event", G_CALLBACK(&Signals::focus_changed), native.get());

  // Loading starts after the scripts and load handlers are in place, so the first commit is not
  // missed.
  webkit_web_view_load_uri(native->view, page_url.c_str());
  // Only the content is shown here. Showing everything from the window down would also reveal one
  // configured to start hidden.
  gtk_widget_show_all(native->box);
  if (config.visible) {
    gtk_widget_show(native->window);
    if (config.focus) gtk_window_present(window);
  }
  // find() knows the window only from here on. Moving the pointer leaves the struct at the address
  // the signal handlers were given.
  windows_.emplace(config.label, std::move(native));
  return {};
}

// The map keeps ownership: the pointer is good until destroy_window() or the destructor, so
// callers look it up afresh and do not store it.
GtkBackend::NativeWindow* GtkBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> GtkBackend::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // The entry leaves the map before the widgets go, so the label can no longer be found during the
  // teardown, while the struct itself lives until the function returns.
  std::unique_ptr<NativeWindow> native = std::move(it->second);
  windows_.erase(it);
  // Same order as in the destructor: disconnect, destroy the window, then drop the separate
  // references.
  g_signal_handlers_disconnect_by_data(native->content, native.get());
  g_signal_handlers_disconnect_by_data(native->view, native.get());
  g_signal_handlers_disconnect_by_data(native->window, native.get());
  gtk_widget_destroy(native->window);
  g_object_unref(native->content);
  if (native->accels) g_object_unref(native->accels);
  return {};
}

std::expected<void, std::string> GtkBackend::show(const std::string& label) {
  NativeWindow* native = find(label);
  if (!native) return no_window(label);
  gtk_widget_show(native->window);
  // Showing alone would leave a minimized window minimized.
  gtk_window_deiconify(GTK_WINDOW(native->window));
  return {};
}

std::expected<void, std::string> GtkBackend::hide(const std::string& label) {
  NativeWindow* native = find(label);
  if (!native) return no_window(label);
  gtk_widget_hide(native->window);
  return {};
}

std::expected<void, std::string> GtkBackend::set_focus(const std::string& label) {
  NativeWindow* native = find(label);
  if (!native) return no_window(label);
  gtk_window_present(GTK_WINDOW(native->window));
  // Raising the window does not settle which widget in it has the keyboard; this gives it to the
  // page.
  gtk_widget_grab_focus(GTK_WIDGET(native->view));
  return {};
}

std::expected<bool, std::string> GtkBackend::is_visible(const std::string& label) const {
  NativeWindow* native = find(label);
  if (!native) return std::unexpected(no_window(label).error());
  // This is the widget's own flag, so a minimized or covered window still counts as visible.
  return gtk_widget_get_visible(native->window) != FALSE;
}

std::expected<bool, std::string> GtkBackend::is_focused(const std::string& label) const {
  NativeWindow* native = find(label);
  if (!native) return std::unexpected(no_window(label).error());
  return gtk_window_is_active(GTK_WINDOW(native->window)) != FALSE;
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, native] : windows_) labels.push_back(label);
  return labels;
}

void GtkBackend::deliver(const std::string& webview, const Outgoing& message) {
  NativeWindow* native = find(webview);
  // An answer may come after its window was closed; it is dropped without an error.
  if (!native) return;
  // The message travels as an argument, as data: no script text is ever
  // built from what it carries.
  const std::string text = page_message(message);
  GVariantBuilder args;
  // The dictionary's keys become the names of the script's arguments, so the body sees the text as
  // "message".
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new_string accepts valid UTF-8 only, so page_message() has to return such text.
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
  const std::string body(bridge_receive_body);
  // The first null selects the page's own script world, the one the bridge was injected into. The
  // call returns at once, and the outcome goes to ignore_js_result.
  webkit_web_view_call_async_javascript_function(native->view, body.c_str(), gssize(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 &ignore_js_result, nullptr);
}

// The default menu carries Quit (Ctrl+Q): the way to quit while desktop sync
// keeps the window from closing.
void GtkBackend::install_menu(NativeWindow& native) {
  // A window being set up has neither bar nor group yet. On a later call both are replaced, and
  // the group must leave the window before its reference is dropped, or the old shortcuts would go
  // on working.
  if (native.menu_bar) gtk_widget_destroy(native.menu_bar);
  if (native.accels) {
    gtk_window_remove_accel_group(GTK_WINDOW(native.window), native.accels);
    g_object_unref(native.accels);
  }
  native.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(native.window), native.accels);
  MenuNode menu;
  // A menu set by the application replaces the default one entirely, its Quit entry included.
  if (app_menu_) {
    menu = *app_menu_;
  } else {
    menu.kind = MenuNode::Kind::menu;
    MenuNode app;
    app.kind = MenuNode::Kind::submenu;
    app.text = host_->context().identity.product_name;
    MenuNode quit;
    quit.kind = MenuNode::Kind::predefined;
    quit.predefined = "Quit";
    quit.text = "Quit";
    quit.accelerator = "Ctrl+Q";
    app.children.push_back(std::move(quit));
    menu.children.push_back(std::move(app));
  }
  // The callback captures the backend and not the native window, and building the bar fills the
  // new shortcut group.
  native.menu_bar = build_menu_bar(menu, [this](const std::string& id) { menu_activated(id); }, native.accels);
  gtk_box_pack_start(GTK_BOX(native.box), native.menu_bar, FALSE, FALSE, 0);
  // The bar needs showing by itself, since the box may have been shown long before this call.
  gtk_widget_show_all(native.menu_bar);
}

void GtkBackend::menu_activated(const std::string& id) {
  // Both spellings count: the default menu above writes "Quit", while a supplied menu may write
  // "quit".
  if (id == "Quit" || id == "quit") quit_from_menu();
}

std::expected<std::optional<std::string>, std::string> GtkBackend::save_dialog(const SaveDialogRequest& request) {
  if (!display_) return std::unexpected(std::string("the window system is not running"));
  // An empty or unknown label is no error here; the dialog then opens without a parent.
  NativeWindow* parent = request.window.empty() ? nullptr : find(request.window);
  return run_save_dialog(parent ? GTK_WINDOW(parent->window) : nullptr, request);
}

std::expected<WindowState, std::string> GtkBackend::window_state(const std::string& label) const {
  NativeWindow* native = find(label);
  if (!native) return std::unexpected(no_window(label).error());
  return window_state_of(GTK_WINDOW(native->window));
}

std::expected<void, std::string> GtkBackend::toggle_maximize(const std::string& label) {
  NativeWindow* native = find(label);
  if (!native) return no_window(label);
  // The qualifier is needed because the member function of the same name hides the free one.
  gtk::toggle_maximize(GTK_WINDOW(native->window));
  return {};
}

std::vector<MonitorInfo> GtkBackend::monitors() const {
  // Without a display there is no default one to ask, so the list is empty.
  return display_ ? monitors_of(gdk_display_get_default()) : std::vector<MonitorInfo>{};
}

std::expected<Point, std::string> GtkBackend::cursor_position() const {
  // Unlike monitors(), this has no neutral answer to give, since a point of 0, 0 would pass for a
  // real position.
  if (!display_) return std::unexpected(cursor_position_unavailable_text());
  return cursor_position_on(gdk_display_get_default());
}

std::expected<void, std::string> GtkBackend::set_app_menu(const MenuNode* menu) {
  if (menu) {
    // A copy is kept, so the caller's menu may go away and windows created later get the same one.
    app_menu_ = *menu;
  } else {
    // Null brings back the default menu with Quit.
    app_menu_.reset();
  }
  for (auto& [label, native] : windows_) install_menu(*native);
  return {};
}

std::expected<void, std::string> GtkBackend::popup_menu(const std::string& window, const MenuNode& menu,
                                                        std::optional<Point>) {
  NativeWindow* native = find(window);
  if (!native) return no_window(window);
  popup_at_pointer(GTK_WINDOW(native->window), menu, [this](const std::string& id) { menu_activated(id); });
  return {};
}

// Answers carry id and value, channel messages id and payload, and events a name and payload but
// no id, since no single call is waiting for them.
std::string page_message(const Outgoing& message) {
  // Texts from outside (a second start's arguments, server data) need not
  // be valid UTF-8; the page gets U+FFFD in their place.
  static const Json ok("ok"), err("err"), event("event"), channel("channel");
  // The members are passed as pointers, so what they point to has to last until message_text
  // returns.
  switch (message.kind) {
    case Outgoing::Kind::answer_ok:
      return message_text({{"kind", &ok}, {"id", &message.callback}, {"value", &message.value}});
    case Outgoing::Kind::answer_err:
      return message_text({{"kind", &err}, {"id", &message.callback}, {"value", &message.value}});
    case Outgoing::Kind::channel:
      return message_text({{"kind", &channel}, {"id", &message.callback}, {"payload", &message.value}});
    case Outgoing::Kind::event:
      break;
  }
  const Json name(message.event);
  return message_text({{"kind", &event}, {"event", &name}, {"payload", &message.value}});
}

// There are three outcomes: an error, which the caller logs and drops; a message with refused set,
// which can still be answered; and a complete call.
std::expected<IpcMessage, std::string> decode_page_call(std::string_view text) {
  // These index read.members, so their order must match the list of names on the next line.
  enum { cmd, callback, key, payload, bytes };
  auto read = read_call_object(text, "bytes", {"cmd", "callback", "key", "payload", "bytes"});
  auto& name = read.members[cmd];
  auto& id = read.members[callback];
  auto& page_key = read.members[key];
  // The id must be a JSON integer: 7 passes, "7" does not. The presence test comes first because
  // value may be null.
  const bool has_id = id.value && id.value->is_number_integer();
  // A message that names its callback and key is answered whatever else is
  // wrong with it (after the key check), so the page's promise settles.
  auto refuse = [&](std::string_view reason) -> std::expected<IpcMessage, std::string> {
    // Without an id there is no promise to settle, and without a key no way to check the sender,
    // so only an error is left.
    if (!has_id || !page_key.text) return std::unexpected(std::string(reason));
    IpcMessage message;
    if (name.text) message.cmd = std::move(*name.text);
    message.callback = std::move(*id.value);
    message.key = std::move(*page_key.text);
    message.refused = invalid_call_text(reason);
    return message;
  };
  // Even a text the reader refused goes through refuse(), since id and key may have been read from
  // it.
  if (!read.refused.empty()) return refuse(read.refused);
  if (!has_id) return std::unexpected(std::string("no callback id"));
  if (!page_key.text) return std::unexpected(std::string("no invocation key"));
  if (!name.text) return refuse("no command name");
  auto& body = read.members[payload];
  auto& raw = read.members[bytes];
  // Exactly one of the two must be present. With both, the test reads false == false, with neither
  // true == true, and either way the call is refused.
  if (!body == !raw) return refuse("neither or both of payload and bytes");
  IpcMessage message;
  if (raw) {
    if (!raw.text) return refuse("bytes are not Base64 text");
    // "AQI=", for example, becomes the two bytes 1 and 2.
    auto decoded = base::base64_decode(*raw.text);
    if (!decoded) return refuse("bytes are not Base64 text");
    message.body = std::move(*decoded);
  } else {
    message.body = body.take();
  }
  // These are moved out only after the last check, because refuse() needs them intact until then.
  message.cmd = std::move(*name.text);
  message.callback = std::move(*id.value);
  message.key = std::move(*page_key.text);
  return message;
}

}  // namespace fw::gtk
