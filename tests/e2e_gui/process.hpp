/*
 * One object owns one child process. The constructor spawns it with the merged environment, wait()
 * polls until it can reap the child and keeps the status, and the destructor kills and reaps a
 * child whose end wait() has not seen. The output files can be read while the child still runs.
 */
#pragma once
// Starts a program with extra environment variables, its output in files,
// and waits for it by pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova::gui_test {

class Process {
 public:
  // `env`: variables to set; a value of nullopt removes the variable.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, const std::string& output_prefix)
      : out_(output_prefix + ".out"), err_(output_prefix + ".err") {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Inherited entries named in `env` are left out here, so no name appears twice. A DISPLAY
      // mapped to nullopt is skipped here and not added below, which unsets it.
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> argv, envp;
    // These pointers refer to the strings' own buffers, so argv_text and env_text must stay
    // unchanged until the spawn call returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    // Without a stored status the child is not yet reaped, so its pid cannot have been reused by
    // another process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The exit status, or nullopt when it has not ended within `timeout`
  // (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // A child can be reaped just once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Exit code 3 gives 3; death by SIGKILL gives -9.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string stderr_text() const { return read(err_); }
  std::string stdout_text() const { return read(out_); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kestrova::gui_test
