/*
 * Starts a program, blocks until it has ended and turns its wait status into a result. open_path
 * checks the path, puts it in the form the tool takes and hands over to run_program. A failure to
 * start or wait comes back as the error text, while a program that ran and failed is a ProgramExit
 * with success false.
 */
#include "platform/open_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

extern char** environ;

namespace platform {

namespace {

std::string signal_text(int sig) {
  std::string text = "signal: " + std::to_string(sig);
  // sigabbrev_np gives null for a number it has no name for, and the text then stays at the bare
  // number. Signal 9 reads "signal: 9 (SIGKILL)".
  if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// Frees what posix_spawn needs, on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set only after its init call succeeded, because destroying an object that was
  // never initialised is undefined.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<ProgramExit, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& args) {
  if (program.empty()) return std::unexpected(base::os_error_text(ENOENT));

  std::vector<char*> argv;
  // Room for the program name and the closing null pointer. The entries point into program and
  // args, which must stay unchanged until the spawn call returns.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(base::os_error_text(rc));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(base::os_error_text(rc));
  setup.attr_ok = true;

  // Only 0-2 survive, whatever the rest of the process left without
  // O_CLOEXEC (lock files, sockets, the database).
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
    return std::unexpected(base::os_error_text(rc));

  // A clean signal state: worker threads may block signals, and the
  // program must not inherit that.
  sigset_t none, all;
  // The mask unblocks every signal, and the default set undoes ignored ones, which would otherwise
  // survive exec. Both take effect only through the two flags set below.
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&setup.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
    return std::unexpected(base::os_error_text(rc));

  pid_t pid = -1;
  // The posix_spawn calls return the error number, so the text is made from rc and not from errno.
  rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(base::os_error_text(rc));

  int status = 0;
  // A handled signal can interrupt the wait; trying again keeps the child from being left
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::last_os_error_text());
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return ProgramExit{code == 0, "exit status: " + std::to_string(code)};
  }
  if (WIFSIGNALED(status)) {
    std::string text = signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return ProgramExit{false, std::move(text)};
  }
  return ProgramExit{false, "exit status: unknown"};
}

std::expected<ProgramExit, std::string> open_path(const std::filesystem::path& path, const OpenTool& tool) {
  const std::string& text = path.native();
  if (text.empty()) return std::unexpected(std::string("the path is empty"));
  // The argument is passed as a C string, so a NUL would cut it short and the tool would open a
  // different path.
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL byte"));
  if (tool.form == OpenTool::Form::end_of_options) return run_program(tool.program, {"--", text});
  std::error_code ec;
  // In the folder /tmp the path "-x" becomes "/tmp/-x". The file need not exist for this, and
  // links are not resolved.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  return run_program(tool.program, {absolute.native()});
}

}  // namespace platform
