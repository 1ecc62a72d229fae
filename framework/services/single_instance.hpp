#pragma once
// Single instance: the first start of the application holds a lock file and
// listens on a socket beside it; a later start hands its argument list and
// working directory to it and ends with status 0 before any window exists.
//
// The folder is private to the user ($XDG_RUNTIME_DIR, which must be 0700
// and the user's own); the running instance takes hand-overs only from
// peers of its own user, caps their size and decodes them strictly. Who is
// the first start is decided by flock on the lock file alone.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace fw::single_instance {

struct Handover {
  std::vector<std::string> args;  // the full argument list, program first
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// Largest hand-over message accepted, and most arguments.
inline constexpr std::size_t max_message_bytes = 1 << 20;
inline constexpr std::size_t max_arguments = 4096;

std::string encode(const Handover& handover);
std::expected<Handover, std::string> decode(std::string_view bytes);

// The private folder for the lock and the socket: $XDG_RUNTIME_DIR when it is
// an absolute folder of this user with no access for others; otherwise a
// folder "<identifier>-<uid>" in the temporary folder, made 0700 and checked
// the same way.
std::expected<std::filesystem::path, std::string> runtime_dir(std::string_view identifier);

class Instance {
 public:
  // Opens (creating) "<dir>/<name>.lock" and tries to lock it; the holder of
  // the lock is the primary instance.
  static std::expected<std::unique_ptr<Instance>, std::string> acquire(const std::filesystem::path& dir,
                                                                       std::string_view name);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool primary() const { return lock_fd_ >= 0 && primary_; }

  // Primary only: binds "<dir>/<name>.sock" and hands every accepted
  // hand-over, in arrival order, to `on_handover` on the listener thread.
  std::expected<void, std::string> listen(std::function<void(Handover)> on_handover);

  // Not primary: sends the hand-over and waits for the running instance to
  // take it. While the running instance is still starting its socket may not
  // exist yet, so connecting is retried until `timeout`.
  std::expected<void, std::string> hand_over(const Handover& handover,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct Thread;
  Instance() = default;
  static void serve(Thread& state);

  int lock_fd_ = -1;
  bool primary_ = false;
  int wake_fd_ = -1;  // write end; ends the listener
  std::filesystem::path socket_path_;
  std::shared_ptr<Thread> thread_;
};

// This process's argument list (from /proc/self/cmdline) and working folder.
std::vector<std::string> process_arguments();
std::string working_directory();

using Callback = std::function<void(const App& app, std::vector<std::string> args, std::string cwd)>;

struct Options {
  // Defaults: this process's arguments and working folder, runtime_dir().
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::filesystem::path> dir;
  // What a start that handed over does next; by default it ends the process
  // with status 0.
  std::function<void()> after_hand_over;
};

// The service module "single-instance". Set up while the application is
// built: the first start begins listening and later calls `callback` on the
// listener thread; a later start hands over and ends.
Plugin plugin(Callback callback, Options options = {});

}  // namespace fw::single_instance
