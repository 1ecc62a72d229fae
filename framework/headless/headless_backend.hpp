#pragma once
// A backend without a display: windows are model objects and every answer
// and event is recorded in the order the page would see it. With streams it
// is the JSON-lines driver of the headless application:
//   first line out  {"ready":{"frontend":URL,"development":URL}}
//   each line in    {"id":N,"cmd":NAME,"args":OBJECT,"window":LABEL,"webview":LABEL,"url":PAGE_URL}
//                   ("bytes":BASE64 in place of "args" sends a raw payload; "key":TEXT
//                   replaces the right invocation key; window and webview default to
//                   "main", url to the frontend address)
//   lines out       {"id":N,"ok":VALUE} | {"id":N,"err":TEXT} | {"event":NAME,"payload":VALUE}
//                   | {"channel":ID,"payload":VALUE}
// Input is read in blocks; answers are written as they come and flushed
// whenever the loop has nothing left to do.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace fw::headless {

struct WindowModel {
  WindowConfig config;
  std::string page_url;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
};

// One delivered message with the web view it went to.
struct Delivered {
  std::string webview;
  Outgoing message;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  // JSON-lines mode: after the ready event, writes the ready line to
  // `out_fd`, reads one call per line from `in_fd` and writes each answer
  // and event as a line; ends when the input ends and every call has been
  // answered. The descriptors stay the caller's.
  HeadlessBackend(int in_fd, int out_fd);
  ~HeadlessBackend() override;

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

  // ---- driving from tests (any thread) ----
  // Sends an IPC message; an empty key means the right one.
  void send(IpcMessage message);
  // The user asks to close a window / activates the application.
  void request_close(std::string label);
  void reopen();
  // Everything delivered so far, in order.
  std::vector<Delivered> delivered() const;
  // Waits until `count` messages were delivered; false on time-out.
  bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const;
  // A copy of a window's model, if it exists.
  std::optional<WindowModel> window(const std::string& label) const;
  // Waits until the loop is running (ready event done).
  bool wait_ready(std::chrono::milliseconds timeout) const;

  // ---- desktop services (headless_desktop.cpp) ----
  std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogRequest& request) override;
  std::expected<void, std::string> open(const OpenRequest& request) override;
  std::expected<WindowState, std::string> window_state(const std::string& label) const override;
  std::expected<void, std::string> toggle_maximize(const std::string& label) override;
  std::vector<MonitorInfo> monitors() const override;
  std::expected<Point, std::string> cursor_position() const override;
  std::expected<void, std::string> set_app_menu(const MenuNode* menu) override;
  std::expected<void, std::string> popup_menu(const std::string& window, const MenuNode& menu,
                                              std::optional<Point> at) override;
  // The answers the save dialog gives, in order (nullopt: the user cancels).
  // With none left, the dialog is cancelled.
  void script_save_dialog(std::optional<std::string> answer);
  std::vector<SaveDialogRequest> save_dialog_requests() const;
  // What the opener handed over instead of launching it.
  std::vector<OpenRequest> opened() const;
  std::optional<MenuNode> app_menu() const;
  std::vector<MenuNode> popups() const;

 private:
  // The main thread's queue; shared with the line reader, which may outlive
  // the loop while it waits for input that never comes.
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> tasks;
    bool quit = false;
    int exit_code = 0;
    void post(Task task);
  };
  // A line of a block of input: where it lies in the block's text, and
  // its outline.
  struct BlockLine {
    std::size_t begin, size;
    bool too_long;
    CallOutline outline;
  };
  void start_reader();
  void answer_lines(std::string_view text, const std::vector<BlockLine>& lines);
  void write_line(const Json& value);
  void write_line(std::string text);
  void end_line();  // ends the line appended to output_
  void flush_output();
  void check_finished();

  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;  // main thread only: lines not yet written
  std::string default_url_;  // a call's page address when it names none
  BackendHost* host_ = nullptr;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  bool input_done_ = false;  // main thread only
  std::thread reader_;

  mutable std::mutex mutex_;  // models and records
  mutable std::condition_variable changed_;
  bool ready_ = false;
  std::atomic<std::thread::id> main_thread_;
  std::map<std::string, WindowModel> windows_;
  std::vector<Delivered> delivered_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<SaveDialogRequest> save_requests_;
  std::vector<OpenRequest> opened_;
  std::optional<MenuNode> app_menu_;
  std::vector<MenuNode> popups_;
};

// A driver line may be this long (a raw-bytes body is Base64 inside it);
// its JSON is held to max_call_json like every call's.
inline constexpr std::size_t max_call_line = std::size_t(1) << 30;

// Splits input that arrives in blocks into lines. A line longer than the
// limit is not kept: only its first bytes are (so its id may still be read),
// the rest is skipped to the next newline.
class LineReader {
 public:
  static constexpr std::size_t kept_of_long_line = 64 * 1024;
  // too_long: the line passed max_line and `line` is its first bytes only.
  using OnLine = std::function<void(std::string_view line, bool too_long)>;
  explicit LineReader(std::size_t max_line = max_call_line) : max_(max_line) {}
  void feed(std::string_view data, const OnLine& on_line);
  // At the end of input: a last line without its newline.
  void finish(const OnLine& on_line);

 private:
  void add(std::string_view part);
  std::size_t max_;
  std::string pending_;
  bool too_long_ = false;
};

// Parses one input line of the driver into a message (window, webview, url
// and key defaulted); the error is the text of the line's error answer. The
// id, when readable, is returned even on failure. too_long: the line was
// cut by the line reader.
struct ParsedLine {
  Json id = nullptr;
  std::expected<IpcMessage, std::string> message;
};
ParsedLine parse_call_line(std::string_view line, const std::string& default_url,
                           const std::string& right_key, bool too_long = false);
// The same in two passes (see outline_call): the first may run on another
// thread.
CallOutline outline_call_line(std::string_view line);
ParsedLine parse_call_line(std::string_view line, const CallOutline& outline, const std::string& default_url,
                           const std::string& right_key, bool too_long = false);

// The line written for a delivered message (without its newline), appended
// to `out` or returned.
void append_line_for(std::string& out, const Outgoing& message);
std::string line_for(const Outgoing& message);

}  // namespace fw::headless
