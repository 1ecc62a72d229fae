// The application on the headless backend, driven by JSON lines on standard
// input and output (see README).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "framework/headless/headless_backend.hpp"
#include "src/lib/run.hpp"

namespace {

// Writes to stderr because standard output carries the JSON lines. The returned 2 becomes the exit
// code.
int usage(const char* message) {
  std::fprintf(stderr, "kestrova-headless: %s\n", message);
  std::fprintf(stderr, "usage: kestrova-headless [--data-dir DIR] [--cache-dir DIR] [--config-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Advances i past the value, so the loop does not read it as a flag: with "--data-dir /tmp/x"
    // at 1 and 2, i becomes 2 and the loop goes on at 3. A flag in last place yields null.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (flag == "--data-dir" || flag == "--cache-dir" || flag == "--config-dir") {
      const char* dir = value();
      if (!dir || !*dir) return usage("a folder must follow the flag");
      // Binds to the chosen path itself, so a repeated flag overwrites the earlier folder.
      auto& slot = flag == "--data-dir"    ? options.paths.data_home
                   : flag == "--cache-dir" ? options.paths.cache_home
                                           : options.paths.config_home;
      slot = dir;
    } else if (flag == "--test-fail-citius-client") {
      options.fail_citius_client = true;
    } else {
      return usage("unknown argument");
    }
  }
  options.backend = [] { return std::make_unique<fw::headless::HeadlessBackend>(STDIN_FILENO, STDOUT_FILENO); };
  return kestrova::run(options);
}
