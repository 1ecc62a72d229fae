#include "framework/headless/headless_backend.hpp"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace fw::headless {
namespace {

std::expected<void, std::string> no_window(const std::string& label) {
  return std::unexpected(fmt::format("window {} not found", label));
}

}  // namespace

void HeadlessBackend::Queue::post(Task task) {
  {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }
  changed.notify_all();
}

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::HeadlessBackend(std::istream& in, std::ostream& out) : in_(&in), out_(&out) {}

HeadlessBackend::~HeadlessBackend() {
  // A reader still waiting for input keeps only the shared queue alive.
  if (reader_.joinable()) reader_.detach();
}

int HeadlessBackend::run(BackendHost& host) {
  {
    std::lock_guard lock(mutex_);
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
  }
  if (host.on_ready()) {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    if (in_) {
      const auto& context = host.context();
      write_line(Json{{"ready",
                       {{"frontend", context.frontend_url.href()},
                        {"development", context.development_url.href()}}}});
      start_reader();
    }
  }
  std::unique_lock lock(queue_->mutex);
  for (;;) {
    queue_->changed.wait(lock, [&] { return queue_->quit || !queue_->tasks.empty(); });
    if (queue_->quit) break;
    Task task = std::move(queue_->tasks.front());
    queue_->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  const int code = queue_->exit_code;
  lock.unlock();
  if (reader_.joinable()) {
    if (input_done_) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }
  return code;
}

void HeadlessBackend::quit(int exit_code) {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->quit) queue_->exit_code = exit_code;
    queue_->quit = true;
  }
  queue_->changed.notify_all();
}

void HeadlessBackend::post(Task task) { queue_->post(std::move(task)); }

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

std::expected<void, std::string> HeadlessBackend::create_window(const WindowConfig& config,
                                                                const std::string& page_url) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
  }
  windows_[config.label] = WindowModel{config, page_url, config.visible, config.visible && config.focus};
  return {};
}

std::expected<void, std::string> HeadlessBackend::destroy_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (windows_.erase(label) == 0) return no_window(label);
  return {};
}

std::expected<void, std::string> HeadlessBackend::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.visible = true;
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> HeadlessBackend::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.visible = false;
  it->second.focused = false;
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  for (auto& [other, model] : windows_) model.focused = other == label;
  changed_.notify_all();
  return {};
}

std::expected<bool, std::string> HeadlessBackend::is_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label).error());
  return it->second.visible;
}

std::expected<bool, std::string> HeadlessBackend::is_focused(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label).error());
  return it->second.focused;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, model] : windows_) labels.push_back(label);
  return labels;
}

Json line_for(const Outgoing& message) {
  switch (message.kind) {
    case Outgoing::Kind::answer_ok:
      return Json{{"id", message.callback}, {"ok", message.value}};
    case Outgoing::Kind::answer_err:
      return Json{{"id", message.callback}, {"err", message.value}};
    case Outgoing::Kind::channel:
      return Json{{"channel", message.callback}, {"payload", message.value}};
    case Outgoing::Kind::event:
      break;
  }
  return Json{{"event", message.event}, {"payload", message.value}};
}

void HeadlessBackend::deliver(const std::string& webview, const Outgoing& message) {
  if (out_) {
    write_line(line_for(message));
    check_finished();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    delivered_.push_back(Delivered{webview, message});
  }
  changed_.notify_all();
}

void HeadlessBackend::write_line(const Json& value) {
  // Invalid UTF-8 from a command must not end the driver: replace it.
  *out_ << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  out_->flush();
}

void HeadlessBackend::check_finished() {
  if (input_done_ && host_->pending_calls() == 0) quit(0);
}

ParsedLine parse_call_line(std::string_view line, const std::string& default_url,
                           const std::string& right_key) {
  ParsedLine parsed;
  auto fail = [&](std::string why) {
    parsed.message = std::unexpected(fmt::format("invalid call line: {}", why));
    return parsed;
  };
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) return fail("not JSON");
  if (!value.is_object()) return fail("not an object");
  // Copying or writing a value nested too deep would overflow the stack; the
  // refusal still names a plain id.
  auto id = value.find("id");
  if (id != value.end() && !id->is_structured()) parsed.id = *id;
  if (base::json::nested_too_deep(value)) return fail("nested too deeply");
  if (id != value.end()) parsed.id = *id;
  IpcMessage message;
  auto text = [&](const char* key, std::string& into, const std::string& fallback) -> bool {
    auto it = value.find(key);
    if (it == value.end()) {
      into = fallback;
      return true;
    }
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return fail("\"cmd\" must be a string");
  message.cmd = cmd->get<std::string>();
  if (!text("window", message.window, "main")) return fail("\"window\" must be a string");
  if (!text("webview", message.webview, "main")) return fail("\"webview\" must be a string");
  if (!text("url", message.page_url, default_url)) return fail("\"url\" must be a string");
  if (!text("key", message.key, right_key)) return fail("\"key\" must be a string");
  const auto args = value.find("args");
  const auto bytes = value.find("bytes");
  if (args != value.end() && bytes != value.end()) return fail("give \"args\" or \"bytes\", not both");
  if (bytes != value.end()) {
    if (!bytes->is_string()) return fail("\"bytes\" must be Base64 text");
    auto decoded = base::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return fail("\"bytes\" must be Base64 text");
    message.body = std::move(*decoded);
  } else if (args != value.end()) {
    message.body = *args;
  } else {
    message.body = Json::object();
  }
  message.callback = parsed.id;
  parsed.message = std::move(message);
  return parsed;
}

void HeadlessBackend::start_reader() {
  const std::string default_url = host_->context().frontend_url.href();
  const std::string key = host_->invoke_key();
  std::istream* in = in_;
  auto queue = queue_;
  reader_ = std::thread([this, in, queue, default_url, key] {
    std::string line;
    while (std::getline(*in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = parse_call_line(line, default_url, key);
      if (parsed.message) {
        queue->post([this, message = std::move(*parsed.message)]() mutable {
          host_->on_ipc(std::move(message));
        });
      } else {
        queue->post([this, id = parsed.id, error = parsed.message.error()] {
          write_line(Json{{"id", id}, {"err", error}});
        });
      }
    }
    queue->post([this] {
      input_done_ = true;
      check_finished();
    });
  });
}

void HeadlessBackend::send(IpcMessage message) {
  post([this, message = std::move(message)]() mutable {
    if (message.key.empty()) message.key = host_->invoke_key();
    host_->on_ipc(std::move(message));
  });
}

void HeadlessBackend::request_close(std::string label) {
  post([this, label = std::move(label)] { host_->on_close_requested(label); });
}

void HeadlessBackend::reopen() {
  post([this] {
    RunEvent event{RunEvent::Kind::reopen};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [label, model] : windows_) event.has_visible_windows |= model.visible;
    }
    host_->on_run_event(event);
  });
}

std::vector<Delivered> HeadlessBackend::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

bool HeadlessBackend::wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

std::optional<WindowModel> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessBackend::wait_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready_; });
}

}  // namespace fw::headless
