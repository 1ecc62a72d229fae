#include "framework/paths.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace fw {
namespace {

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathResolver, FollowsXdgThenHomeAndOverrides) {
  EnvVar home("HOME", "/home/u");
  EnvVar cache("XDG_CACHE_HOME", "/x/cache");
  EnvVar data("XDG_DATA_HOME", "relative/ignored");
  EnvVar config("XDG_CONFIG_HOME", nullptr);
  const PathResolver paths("tech.example.app");
  EXPECT_EQ(paths.app_cache_dir().value(), "/x/cache/tech.example.app");
  EXPECT_EQ(paths.app_data_dir().value(), "/home/u/.local/share/tech.example.app");
  EXPECT_EQ(paths.app_local_data_dir().value(), "/home/u/.local/share/tech.example.app");
  EXPECT_EQ(paths.app_config_dir().value(), "/home/u/.config/tech.example.app");
  EXPECT_EQ(paths.app_log_dir().value(), "/home/u/.local/share/tech.example.app/logs");

  const PathResolver over("tech.example.app", {.cache_home = "/t/c", .data_home = "/t/d", .config_home = "/t/f"});
  EXPECT_EQ(over.app_cache_dir().value(), "/t/c/tech.example.app");
  EXPECT_EQ(over.app_data_dir().value(), "/t/d/tech.example.app");
  EXPECT_EQ(over.app_config_dir().value(), "/t/f/tech.example.app");
}

TEST(PathResolver, WithoutAHomeTheFoldersAreUnknown) {
  EnvVar home("HOME", nullptr);
  EnvVar cache("XDG_CACHE_HOME", nullptr);
  const PathResolver paths("tech.example.app");
  auto dir = paths.app_cache_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "unknown path");
}

}  // namespace
}  // namespace fw
