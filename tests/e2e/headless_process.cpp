/*
 * Runs the headless program to its end and turns what it printed into data that a test can query.
 * run_headless puts the input in a file, spawns the program with its standard streams tied to
 * files, waits, and parses the output into a Finished, whose answer() searches those lines by id.
 * Folders supplies a directory tree through flags(); it must outlive the run, because its
 * destructor deletes the tree.
 */
#include "tests/e2e/headless_process.hpp"

#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

Json Finished::answer(int id) const {
  // Output that is not JSON is kept as a discarded value, which is no object, so it is passed over
  // here.
  for (const auto& line : lines)
    if (line.is_object() && line.contains("id") && line["id"] == id) return line;
  return nullptr;
}

Folders::Folders() {
  char tmpl[] = "/tmp/kestrova-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

Folders::~Folders() {
  std::error_code ec;
  // Entries cannot be removed from a folder without write permission, so owner access is restored
  // first. Links are skipped because the change would reach their targets.
  for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::vector<std::string> Folders::flags() const {
  return {"--data-dir", (root_ / "data").string(), "--cache-dir", (root_ / "cache").string(),
          "--config-dir", (root_ / "config").string()};
}

using kestrova::testing::read_text;

Finished run_headless(const std::vector<std::string>& args, const std::vector<std::string>& input) {
  char tmpl[] = "/tmp/kestrova-e2e-io-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fs::path io = tmpl;
  {
    std::ofstream in(io / "in");
    for (const auto& line : input) in << line << '\n';
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files in place of pipes the child cannot block on a full pipe while the parent waits.
  posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_store = {KESTROVA_HEADLESS_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);

  Finished done;
  // A child ended by signal 6 is reported as 134, the way a shell does it.
  done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream out(read_text(io / "out"));
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) done.lines.push_back(Json::parse(line, nullptr, false));
  done.err = read_text(io / "err");
  fs::remove_all(io);
  return done;
}

}  // namespace e2e
