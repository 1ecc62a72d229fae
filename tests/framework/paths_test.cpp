/*
 * Checks how the app's folders are built from base folders and an identifier. The environment is a
 * map handed in through env(), so the results do not depend on the machine's own variables.
 */
#include "framework/paths.hpp"

#include <map>

#include <gtest/gtest.h>

namespace fw {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
platform::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PathResolver, NamesTheFoldersAfterTheIdentifier) {
  // The cache folder follows its XDG variable, while data and config fall back to folders under
  // HOME.
  const PathResolver paths("tech.example.app", {},
                           env({{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x/cache"}}));
  EXPECT_EQ(paths.app_cache_dir().value(), "/x/cache/tech.example.app");
  EXPECT_EQ(paths.app_data_dir().value(), "/home/u/.local/share/tech.example.app");
  EXPECT_EQ(paths.app_local_data_dir().value(), "/home/u/.local/share/tech.example.app");
  EXPECT_EQ(paths.app_config_dir().value(), "/home/u/.config/tech.example.app");
  EXPECT_EQ(paths.app_log_dir().value(), "/home/u/.local/share/tech.example.app/logs");

  // Explicit base folders are enough even with no HOME set.
  const PathResolver over("tech.example.app", {.cache_home = "/t/c", .data_home = "/t/d", .config_home = "/t/f"},
                          env({}));
  EXPECT_EQ(over.app_cache_dir().value(), "/t/c/tech.example.app");
  EXPECT_EQ(over.app_log_dir().value(), "/t/d/tech.example.app/logs");
}

TEST(PathResolver, WithoutAnIdentifierTheFoldersAreUnknown) {
  // HOME is known here, so the missing identifier alone causes the error.
  const PathResolver paths("", {}, env({{"HOME", "/home/u"}}));
  auto dir = paths.app_cache_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "unknown path");
}

}  // namespace
}  // namespace fw
