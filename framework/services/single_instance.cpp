/*
 * Lets one process per user and name be the primary instance and has later starts pass it their
 * arguments and working directory. An exclusive lock on a file decides who is primary; a Unix
 * socket beside it carries the message. plugin() drives this at setup: acquire() takes the lock or
 * finds it held, then the primary calls listen() and the other calls hand_over(). The message
 * travels as encode() writes it and decode() checks it, and one byte comes back as the
 * acknowledgement. The callback runs on the listener thread, not on the main thread.
 */
#include "framework/services/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "framework/app_core.hpp"

namespace fw::single_instance {
namespace {

// Starts each message; decode() refuses input that does not begin with it, so a change of layout
// should change this text too.
constexpr std::string_view magic = "KSI1";
constexpr char accepted = 'A';
// A peer that connects but sends nothing must not hold the listener.
constexpr int peer_timeout_ms = 2000;

std::string errno_text(int error = errno) { return base::os_error_text(error); }

// Lowest byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended and setting all
  // the higher bits.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool take_text(std::string_view& in, std::string& out) {
  std::uint32_t size = 0;
  // The size is compared with what is left after the four length bytes, so a length that points
  // past the end fails before anything is copied. An empty text is valid.
  if (!take_u32(in, size) || in.size() < size) return false;
  out.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// flock can be interrupted by a signal; only that case is retried. With LOCK_NB a held lock comes
// back at once as EWOULDBLOCK, which acquire() reads from errno.
int lock_retrying(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  // Any permission bit for group or others is enough to refuse: 0700 passes, while 0750 leaves 050
  // and fails.
  if ((st.st_mode & 077) != 0) return std::unexpected(fmt::format("{} is open to other users", dir.string()));
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // away into an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads until the peer shuts down its side; false beyond `limit` or on error.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of input is the only success, so the sender must shut down its writing side or this
    // waits until the socket's receive timeout makes recv fail.
    if (n == 0) return true;
    if (out.size() + std::size_t(n) > limit) return false;
    out.append(buffer, std::size_t(n));
  }
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, which acquire() checks; the zeroed structure then
  // supplies the ending null byte.
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

}  // namespace

// The layout is the magic, the argument count, each argument as length and bytes, then the folder
// in the same form. One argument "a" with the folder "/" takes 4 + 4 + 5 + 5 = 18 bytes.
std::string encode(const Handover& handover) {
  std::string out(magic);
  put_u32(out, std::uint32_t(handover.args.size()));
  for (const auto& arg : handover.args) {
    put_u32(out, std::uint32_t(arg.size()));
    out += arg;
  }
  put_u32(out, std::uint32_t(handover.cwd.size()));
  out += handover.cwd;
  return out;
}

std::expected<Handover, std::string> decode(std::string_view in) {
  const auto bad = [](std::string_view why) { return std::unexpected(fmt::format("bad hand-over: {}", why)); };
  if (in.size() > max_message_bytes) return bad("too large");
  if (!in.starts_with(magic)) return bad("unknown format");
  in.remove_prefix(magic.size());
  std::uint32_t count = 0;
  if (!take_u32(in, count)) return bad("truncated");
  // Checked before the resize, so that a count taken from the message cannot ask for an arbitrary
  // amount of memory.
  if (count > max_arguments) return bad("too many arguments");
  Handover handover;
  handover.args.resize(count);
  for (auto& arg : handover.args) {
    if (!take_text(in, arg)) return bad("truncated");
  }
  if (!take_text(in, handover.cwd)) return bad("truncated");
  // The message must be used up exactly; bytes left over mean the two sides disagree about the
  // layout.
  if (!in.empty()) return bad("trailing bytes");
  return handover;
}

std::expected<std::filesystem::path, std::string> runtime_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    // A folder that fails the check is no error: the search goes on to the temporary folder.
    if (private_folder(xdg)) return std::filesystem::path(xdg);
  }
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The user id keeps users apart in a shared temporary folder: "demo" for user 1000 becomes
  // /tmp/demo-1000.
  std::filesystem::path dir = base / fmt::format("{}-{}", identifier, ::getuid());
  // An existing folder is accepted here because it may come from an earlier start;
  // private_folder() then decides whether its owner and mode will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
  if (auto ok = private_folder(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// What the listener thread uses; shared with it so that an instance let go
// of from inside its own callback leaves the thread nothing freed.
struct Instance::Thread {
  int listen_fd = -1;
  int wake_fd = -1;  // read end
  std::function<void(Handover)> on_handover;
  // Must be joined or detached before this object goes, since destroying a joinable std::thread
  // ends the process; ~Instance does one or the other.
  std::thread thread;
  ~Thread() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::expected<std::unique_ptr<Instance>, std::string> Instance::acquire(const std::filesystem::path& dir,
                                                                        std::string_view name) {
  std::unique_ptr<Instance> instance(new Instance());
  instance->socket_path_ = dir / (std::string(name) + ".sock");
  // Refused here because address_of() copies the path without a check of its own. The >= leaves
  // room for the ending null byte.
  if (instance->socket_path_.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(fmt::format("socket path too long: {}", instance->socket_path_.string()));
  const std::filesystem::path lock_path = dir / (std::string(name) + ".lock");
  // The lock belongs to this open file, so the kernel drops it when the process ends, even after a
  // crash. O_CLOEXEC also drops it when the process executes itself again to restart, so the new
  // image can become primary.
  instance->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (instance->lock_fd_ < 0) return std::unexpected(fmt::format("{}: {}", lock_path.string(), errno_text()));
  if (lock_retrying(instance->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    instance->primary_ = true;
  } else if (errno != EWOULDBLOCK) {
    // Only EWOULDBLOCK means that another process holds the lock, and then the instance is
    // returned as not primary. Any other error fails the call, and the destructor closes the
    // descriptor.
    return std::unexpected(fmt::format("{}: {}", lock_path.string(), errno_text()));
  }
  return instance;
}

Instance::~Instance() {
  if (thread_) {
    // The byte in the pipe makes poll return in serve(), which otherwise waits without a limit; it
    // must be written before the join.
    const char wake = 1;
    (void)!::write(wake_fd_, &wake, 1);
    // A thread cannot join itself. Once detached, it returns from the callback, finds the wake
    // byte and ends; its own share of the state keeps the descriptors open until then.
    if (thread_->thread.get_id() == std::this_thread::get_id()) {
      thread_->thread.detach();  // the listener itself let go of the last handle
    } else if (thread_->thread.joinable()) {
      thread_->thread.join();
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // The socket file goes while the lock is still held. In the opposite order a new primary could
  // already have bound its socket, and this would delete it. The lock file itself is left in
  // place.
  if (primary()) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<void, std::string> Instance::listen(std::function<void(Handover)> on_handover) {
  if (!primary()) return std::unexpected(std::string("another instance is running"));
  // Holding the lock makes any socket file left here a dead instance's.
  ::unlink(socket_path_.c_str());
  // Each early return below drops this last reference, and ~Thread closes whatever was opened so
  // far.
  auto state = std::make_shared<Thread>();
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return std::unexpected(errno_text());
  const sockaddr_un address = address_of(socket_path_);
  // bind creates the socket file with the umask applied, so this mask denies it to group and
  // others from the start. The umask belongs to the whole process, so it is put back at once.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before the next system call, so the message below reports the error of bind.
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(fmt::format("{}: {}", socket_path_.string(), errno_text(bind_error)));
  if (::listen(state->listen_fd, 16) != 0) return std::unexpected(errno_text());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text());
  state->wake_fd = pipe_fds[0];
  wake_fd_ = pipe_fds[1];
  state->on_handover = std::move(on_handover);
  // The lambda holds its own reference to the state, so serve() can go on using it after the
  // Instance is gone.
  state->thread = std::thread([state] { serve(*state); });
  thread_ = std::move(state);
  return {};
}

// Handles one peer at a time. The callback runs in this loop, so while it works, further
// connections wait in the socket's queue.
void Instance::serve(Thread& state) {
  for (;;) {
    pollfd fds[2] = {{state.listen_fd, POLLIN, 0}, {state.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop request wins over a waiting peer. Any event
    // counts, including the hang-up when the write end is closed.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int peer = ::accept4(state.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred cred{};
    socklen_t size = sizeof cred;
    // The kernel supplies the peer's user id, so it does not depend on anything the peer sends. A
    // failed lookup is refused like a foreign user.
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::getuid()) {
      std::fprintf(stderr, "single instance: refused a hand-over from another user\n");
      ::close(peer);
      continue;
    }
    // Splits milliseconds into seconds and microseconds: 2000 gives 2 s and 0 µs.
    timeval timeout{peer_timeout_ms / 1000, (peer_timeout_ms % 1000) * 1000};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string message;
    std::expected<Handover, std::string> handover = std::unexpected(std::string("bad hand-over: too large"));
    if (read_all(peer, message, max_message_bytes)) handover = decode(message);
    if (!handover) {
      std::fprintf(stderr, "single instance: %s\n", handover.error().c_str());
      ::close(peer);
      continue;
    }
    // Acknowledged once taken, so the second start may end before the
    // callback has run.
    (void)write_all(peer, std::string_view(&accepted, 1));
    ::close(peer);
    if (state.on_handover) state.on_handover(std::move(*handover));
  }
}

std::expected<void, std::string> Instance::hand_over(const Handover& handover,
                                                     std::chrono::milliseconds timeout) const {
  const std::string message = encode(handover);
  // These are the limits decode() applies; testing them here gives the caller the exact reason
  // instead of a missing acknowledgement.
  if (message.size() > max_message_bytes) return std::unexpected(std::string("the arguments are too long"));
  if (handover.args.size() > max_arguments) return std::unexpected(std::string("too many arguments"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const sockaddr_un address = address_of(socket_path_);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text());
    // Once connected there is no second try: success or failure is settled by this one exchange.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      timeval io{int(timeout.count() / 1000), int(timeout.count() % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
      std::string answer;
      // The shutdown marks the end of the message; without it the listener's read_all() would go
      // on waiting for more.
      const bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      const bool read = sent && read_all(fd, answer, 16);
      ::close(fd);
      // Exactly one byte with the expected value counts. A listener that rejects the message
      // closes without an answer, which leaves this text empty.
      if (read && answer.size() == 1 && answer[0] == accepted) return {};
      return std::unexpected(std::string("the running instance did not take the hand-over"));
    }
    const int error = errno;
    ::close(fd);
    // A missing or refusing socket can mean that the primary holds the lock but is not listening
    // yet, so these two errors are retried every 50 ms until the deadline. Other errors end the
    // wait at once, and even a timeout of zero allows one attempt.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format("cannot reach the running instance: {}", errno_text(error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a null byte, and empty ones are kept: "app", "" and "x" come back as
  // three texts. The final null byte adds no fourth.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string working_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  // The current folder may no longer exist; the result is then empty, which the message format
  // accepts.
  return ec ? std::string() : path.string();
}

Plugin plugin(Callback callback, Options options) {
  // The instance lives as long as the service, that is as long as the app.
  auto holder = std::make_shared<std::unique_ptr<Instance>>();
  Plugin service;
  service.name = "single-instance";
  service.setup = [holder, callback = std::move(callback),
                   options = std::move(options)](App& app) -> std::expected<void, std::string> {
    const std::string& identifier = app.context().identity.identifier;
    std::filesystem::path dir;
    if (options.dir) {
      dir = *options.dir;
    } else {
      auto found = runtime_dir(identifier);
      if (!found) return std::unexpected(found.error());
      dir = std::move(*found);
    }
    auto instance = Instance::acquire(dir, identifier);
    if (!instance) return std::unexpected(instance.error());
    if (!(*instance)->primary()) {
      Handover handover{options.args.value_or(process_arguments()), options.cwd.value_or(working_directory())};
      if (auto sent = (*instance)->hand_over(handover); !sent) return std::unexpected(sent.error());
      // With this hook the process carries on and setup succeeds although it is not the primary;
      // without it the process ends below.
      if (options.after_hand_over) {
        options.after_hand_over();
        *holder = std::move(*instance);
        return {};
      }
      // _exit skips destructors and the usual flushing of stdio, so buffered output would be lost
      // without these two calls.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    // The app owns this service; the listener must not keep the app alive.
    std::weak_ptr<AppCore> weak = app.core();
    auto listening = (*instance)->listen([weak, callback](Handover handover) {
      // The locked pointer keeps the app alive during the callback. If it turns out to be the last
      // one, the app goes on this thread, which is the case ~Instance meets by detaching.
      if (auto core = weak.lock(); core && !core->shut_down_) {
        callback(App(core), std::move(handover.args), std::move(handover.cwd));
      }
    });
    if (!listening) return std::unexpected(listening.error());
    *holder = std::move(*instance);
    return {};
  };
  return service;
}

}  // namespace fw::single_instance
