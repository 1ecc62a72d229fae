/*
 * Plays the window system without a display: windows are records in a map, and calls and answers
 * travel as lines of JSON over two descriptors. A reader thread cuts the input into lines and
 * posts each block as one task; run executes the tasks, in which answer_lines parses the calls and
 * passes them to the host. deliver appends messages to output_, or keeps them in delivered_ when
 * there is no output descriptor. The queue has its own mutex and mutex_ guards the window records
 * and delivered_, while output_ has no lock and belongs to the loop's thread.
 */
#include "framework/headless/headless_backend.hpp"

#include <unistd.h>

#include <cerrno>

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
  bool was_empty = false;
  {
    std::lock_guard lock(mutex);
    was_empty = tasks.empty();
    tasks.push_back(std::move(task));
  }
  // The loop only waits with an empty queue: no need to wake it otherwise.
  if (was_empty) changed.notify_all();
}

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::HeadlessBackend(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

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
  // A false on_ready skips the ready mark, the ready line and the reader, but the loop below still
  // runs until a quit.
  if (host.on_ready()) {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    if (in_fd_ >= 0) {
      const auto& context = host.context();
      write_line(Json{{"ready",
                       {{"frontend", context.frontend_url.href()},
                        {"development", context.development_url.href()}}}});
      start_reader();
    }
  }
  std::unique_lock lock(queue_->mutex);
  std::deque<Task> batch;
  for (;;) {
    if (queue_->tasks.empty() && !queue_->quit) {
      // Idle: what was answered goes out before waiting.
      lock.unlock();
      // Written without the lock, so a slow receiver cannot hold up post. A task posted meanwhile
      // is not missed, because the wait checks its condition before sleeping.
      flush_output();
      lock.lock();
    }
    queue_->changed.wait(lock, [&] { return queue_->quit || !queue_->tasks.empty(); });
    if (queue_->quit) break;
    batch.swap(queue_->tasks);
    lock.unlock();
    while (!batch.empty()) {
      Task task = std::move(batch.front());
      batch.pop_front();
      task();
      // A quit stops the loop before the tasks after it, as one at a time.
      std::lock_guard quitting(queue_->mutex);
      if (queue_->quit) break;
    }
    lock.lock();
    if (queue_->quit) {
      // Tasks cut off by the quit stay queued, as before.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_->tasks.push_front(std::move(*it));
      batch.clear();
      break;
    }
  }
  const int code = queue_->exit_code;
  lock.unlock();
  flush_output();
  if (reader_.joinable()) {
    // input_done_ is set by the reader's last task, so this join is short. Otherwise the thread
    // may still sit in read, and joining it could block for good.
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
    // The first quit decides the code: quit(3) followed by quit(0) still makes run return 3.
    if (!queue_->quit) queue_->exit_code = exit_code;
    queue_->quit = true;
  }
  queue_->changed.notify_all();
}

void HeadlessBackend::post(Task task) { queue_->post(std::move(task)); }

bool HeadlessBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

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
  // A hidden window does not count as focused, and a later show does not give the focus back.
  it->second.focused = false;
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // Moves the focus, leaving exactly one window with it. The lookup comes first, so an unknown
  // label leaves the focus where it was.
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

void append_line_for(std::string& out, const Outgoing& message) {
  switch (message.kind) {
    case Outgoing::Kind::answer_ok:
      return append_message_text(out, {{"id", &message.callback}, {"ok", &message.value}});
    case Outgoing::Kind::answer_err:
      return append_message_text(out, {{"id", &message.callback}, {"err", &message.value}});
    case Outgoing::Kind::channel:
      return append_message_text(out, {{"channel", &message.callback}, {"payload", &message.value}});
    case Outgoing::Kind::event:
      break;
  }
  const Json event(message.event);
  append_message_text(out, {{"event", &event}, {"payload", &message.value}});
}

std::string line_for(const Outgoing& message) {
  std::string line;
  append_line_for(line, message);
  return line;
}

void HeadlessBackend::deliver(const std::string& webview, const Outgoing& message) {
  if (out_fd_ >= 0) {
    append_line_for(output_, message);
    end_line();
    // This may have been the last answer owed after the input ended. Quitting here loses nothing,
    // as run flushes output_ once more after the loop.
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
  write_line(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void HeadlessBackend::write_line(std::string text) {
  if (output_.empty()) {
    output_ = std::move(text);  // a large answer is not copied again
  } else {
    output_ += text;
  }
  end_line();
}

void HeadlessBackend::end_line() {
  output_ += '\n';
  if (output_.size() >= 64 * 1024) flush_output();
}

// write may take only a part: if it takes 4 of 10 bytes, the next call offers 6 from offset 4.
// After an error other than EINTR the rest is dropped. With an empty output_ the descriptor is not
// touched, so run can call this without having one.
void HeadlessBackend::flush_output() {
  std::size_t done = 0;
  while (done < output_.size()) {
    const ssize_t n = ::write(out_fd_, output_.data() + done, output_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader went away: nothing more can be said
    done += static_cast<std::size_t>(n);
  }
  output_.clear();
}

// Adds a piece of an unfinished line. Past max_ it keeps only the line's start, where the call's
// id may still be found, and ignores the rest. With a max_ of 10, a keep of 4 and 8 characters
// pending, 5 more would make 13: the line is marked too long and cut to 4.
void LineReader::add(std::string_view part) {
  if (too_long_) return;
  if (pending_.size() + part.size() > max_) {
    too_long_ = true;
    const std::size_t keep = std::min(kept_of_long_line, max_);
    if (pending_.size() < keep) pending_.append(part.substr(0, keep - pending_.size()));
    pending_.resize(std::min(pending_.size(), keep));
    pending_.shrink_to_fit();
    return;
  }
  pending_.append(part);
}

// Lines may span blocks: feeding "ab" and then "c\nd\n" reports "abc" by way of pending_ and "d"
// straight from the block. The view given to on_line is good only during that call, so on_line
// must copy what it keeps.
void LineReader::feed(std::string_view data, const OnLine& on_line) {
  while (!data.empty()) {
    const auto newline = data.find('\n');
    if (newline == std::string_view::npos) {
      add(data);
      return;
    }
    const std::string_view part = data.substr(0, newline);
    data.remove_prefix(newline + 1);
    if (pending_.empty() && !too_long_ && part.size() <= max_) {
      on_line(part, false);  // the common case: no copy
      continue;
    }
    add(part);
    const bool cut = too_long_;
    std::string line = std::move(pending_);
    pending_.clear();
    too_long_ = false;
    on_line(line, cut);
  }
}

// Reports a last line that has no newline; input that ended with a newline reports nothing more.
void LineReader::finish(const OnLine& on_line) {
  if (pending_.empty() && !too_long_) return;
  std::string line = std::move(pending_);
  pending_.clear();
  const bool cut = too_long_;
  too_long_ = false;
  on_line(line, cut);
}

// Asked both when the input ends and after each message deliver writes, so whichever of the two
// conditions is met last leads to the quit.
void HeadlessBackend::check_finished() {
  if (input_done_ && host_->pending_calls() == 0) quit(0);
}

namespace line {
// A call line's members, in the order outline_call_line names them.
enum Member : std::size_t { id, cmd, window, webview, url, key, args, bytes };
}  // namespace line

// The names must stay in the order of line::Member, whose values index the members read.
CallOutline outline_call_line(std::string_view line) {
  return outline_call(line, "bytes", {"id", "cmd", "window", "webview", "url", "key", "args", "bytes"});
}

ParsedLine parse_call_line(std::string_view line, const std::string& default_url,
                           const std::string& right_key, bool too_long) {
  return parse_call_line(line, outline_call_line(line), default_url, right_key, too_long);
}

// Takes the id before any check so that a refusal can name it, then stops at the first problem.
// Missing members other than "cmd" get defaults: {"id":1,"cmd":"x"} goes to window and webview
// "main" with default_url and right_key. A text member that is present with another type is
// refused, not defaulted.
ParsedLine parse_call_line(std::string_view line, const CallOutline& outline, const std::string& default_url,
                           const std::string& right_key, bool too_long) {
  ParsedLine parsed;
  auto fail = [&](std::string why) {
    parsed.message = std::unexpected(fmt::format("invalid call line: {}", why));
    return std::move(parsed);
  };
  using namespace line;
  auto read = read_call_object(line, outline);
  // A refused line still names a plain id.
  if (read.members[id]) parsed.id = read.members[id].take();
  // Checked before the syntax, since a line that was cut can look malformed when its size is the
  // real reason. The shift turns bytes into MiB: 2097152 >> 20 is 2.
  if (too_long) return fail(fmt::format("longer than {} MiB", max_call_line >> 20));
  if (!read.refused.empty()) {
    parsed.message = std::unexpected(invalid_call_text(read.refused));
    return parsed;
  }
  static const std::string main_label = "main";
  // A text member: false when it is there and not a string.
  auto text = [&](CallMember& member, std::string& into, const std::string& fallback) -> bool {
    if (!member) {
      into = fallback;
      return true;
    }
    if (!member.text) return false;
    into = std::move(*member.text);
    return true;
  };
  IpcMessage& message = *parsed.message;
  if (!read.members[cmd].text) return fail("\"cmd\" must be a string");
  message.cmd = std::move(*read.members[cmd].text);
  if (!text(read.members[window], message.window, main_label)) return fail("\"window\" must be a string");
  if (!text(read.members[webview], message.webview, main_label)) return fail("\"webview\" must be a string");
  if (!text(read.members[url], message.page_url, default_url)) return fail("\"url\" must be a string");
  if (!text(read.members[key], message.key, right_key)) return fail("\"key\" must be a string");
  auto& body = read.members[args];
  auto& raw = read.members[bytes];
  if (body && raw) return fail("give \"args\" or \"bytes\", not both");
  if (raw) {
    if (!raw.text) return fail("\"bytes\" must be Base64 text");
    auto decoded = base::base64_decode(*raw.text);
    if (!decoded) return fail("\"bytes\" must be Base64 text");
    message.body = std::move(*decoded);
  } else if (body) {
    message.body = body.take();
  }
  message.callback = parsed.id;
  return parsed;
}

// The thread works on its own copies of the descriptor and the queue. It passes "this" only into
// tasks, which the loop runs, so a detached reader does not touch the backend itself.
void HeadlessBackend::start_reader() {
  default_url_ = host_->context().frontend_url.href();
  const int in = in_fd_;
  auto queue = queue_;
  reader_ = std::thread([this, in, queue] {
    LineReader lines;
    // The lines of one block go to the loop as one task: one wake-up for
    // many pipelined calls. Each line's text is outlined here; its members
    // are built on the loop, so that what a call allocates is freed by the
    // thread that allocated it.
    std::string text;
    std::vector<BlockLine> batch;
    auto on_line = [&](std::string_view line, bool too_long) {
      if (!too_long && line.find_first_not_of(" \t\r") == std::string_view::npos) return;
      // Stores offsets and not views, since text may move as it grows. The offset is taken before
      // the append: lines of 10 and 20 characters begin at 0 and 10.
      batch.push_back(BlockLine{text.size(), line.size(), too_long, outline_call_line(line)});
      text.append(line);
    };
    auto send = [&] {
      if (batch.empty()) return;
      queue->post([this, text = std::move(text), calls = std::move(batch)] { answer_lines(text, calls); });
      text = {};
      batch = {};
    };
    std::vector<char> block(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(block.data(), static_cast<std::size_t>(n)), on_line);
      send();
    }
    lines.finish(on_line);
    send();
    // Posted after the last lines, so their calls are already with the host when check_finished
    // asks for the pending ones.
    queue->post([this] {
      input_done_ = true;
      check_finished();
    });
  });
}

void HeadlessBackend::answer_lines(std::string_view text, const std::vector<BlockLine>& lines) {
  for (const BlockLine& line : lines) {
    auto parsed = parse_call_line(text.substr(line.begin, line.size), line.outline, default_url_, host_->invoke_key(),
                                  line.too_long);
    if (parsed.message) {
      host_->on_ipc(std::move(*parsed.message));
    } else {
      write_line(Json{{"id", parsed.id}, {"err", parsed.message.error()}});
    }
  }
}

void HeadlessBackend::send(IpcMessage message) {
  post([this, message = std::move(message)]() mutable {
    // Filled in on the loop, where host_ is set, so send may be called before run.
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
    // Called with mutex_ released: show, hide and the other window methods lock it, so a host
    // calling them from here would otherwise deadlock.
    host_->on_run_event(event);
  });
}

std::vector<Delivered> HeadlessBackend::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// True as soon as at least count messages are held, at once if they already are, and false on
// timeout. With an output descriptor deliver adds nothing to delivered_, so there is nothing to
// wait for.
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

// ready_ stays false when on_ready fails, so the wait then lasts its full timeout.
bool HeadlessBackend::wait_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready_; });
}

}  // namespace fw::headless
