#pragma once
// Starting helper programs without a shell. Every argument reaches the
// program exactly as given: nothing is split, expanded or interpreted.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How a finished program ended.
struct ProgramExit {
  bool success = false;  // a normal exit with code 0
  // "exit status: N" for a normal exit, "signal: N (SIGNAME)" for a program
  // ended by a signal (with " (core dumped)" when it left a core).
  std::string text;
};

// Runs `program` (looked up on PATH when it holds no "/") with `args` as its
// arguments, waits for it and reports how it ended. The program inherits the
// environment and standard error; its standard input and output are
// /dev/null (the caller's may carry a protocol), and no other descriptor of
// this process reaches it. Fails with the system's error text when the
// program cannot be started (e.g. "No such file or directory (os error 2)").
std::expected<ProgramExit, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& args);

// The tool that shows a file or folder to the user.
struct OpenTool {
  // How the path is passed.
  enum class Form {
    // One argument, the path made absolute so it can never read as an
    // option. For xdg-open, which takes no "--".
    absolute_path,
    // "--" and then the path as given, for tools that end their options so.
    end_of_options,
  };
  std::string program = "xdg-open";
  Form form = Form::absolute_path;
};

// Opens `path` with `tool` and waits for the tool. An empty path, or one
// holding NUL, is refused before anything starts.
std::expected<ProgramExit, std::string> open_path(const std::filesystem::path& path,
                                                  const OpenTool& tool = OpenTool{});

}  // namespace platform
