/*
 * Tests how the per-user folders are worked out and how the shared group folder is created. An
 * override wins over an XDG variable, which wins over the home folder. Most tests pass a lookup
 * over a fixed map in place of the real environment, so results do not depend on the machine; one
 * test changes the process's own HOME and puts it back. Asking for a group path only computes it,
 * while asking for the container also creates it, so those tests work in a temporary folder.
 */
#include "platform/paths.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using platform::BaseDirOverrides;
using platform::UserDirs;

// The lookup owns its map, so it may outlive the argument. A missing name gives nullopt and an
// empty variable gives an empty string, which lets the tables test both.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Folds path and error into one string so that one table column can hold either; no absolute path
// begins with "ERR ".
std::string text_of(const std::expected<fs::path, std::string>& p) { return p ? p->string() : "ERR " + p.error(); }

TEST(UserDirs, FollowsXdgVariablesThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* cache;
    const char* data;
    const char* config;
  } cases[] = {
      {{{"HOME", "/home/ana"}},
       "/home/ana/.cache/tech.morvane.kestrova",
       "/home/ana/.local/share/tech.morvane.kestrova",
       "/home/ana/.config/tech.morvane.kestrova"},
      {{{"HOME", "/home/ana"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/k"}},
       "/c/tech.morvane.kestrova", "/d/tech.morvane.kestrova", "/k/tech.morvane.kestrova"},
      // Relative or empty XDG values are ignored, as the XDG rules say.
      {{{"HOME", "/home/ana"}, {"XDG_CACHE_HOME", "rel/cache"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "~/x"}},
       "/home/ana/.cache/tech.morvane.kestrova",
       "/home/ana/.local/share/tech.morvane.kestrova",
       "/home/ana/.config/tech.morvane.kestrova"},
      // XDG variables alone suffice without a home folder.
      {{{"XDG_DATA_HOME", "/d"}}, "ERR unknown path", "/d/tech.morvane.kestrova", "ERR unknown path"},
      // No home folder, or a relative one: nothing resolves.
      {{}, "ERR unknown path", "ERR unknown path", "ERR unknown path"},
      {{{"HOME", ""}}, "ERR unknown path", "ERR unknown path", "ERR unknown path"},
      {{{"HOME", "home/ana"}}, "ERR unknown path", "ERR unknown path", "ERR unknown path"},
  };
  for (const auto& c : cases) {
    // In the third case XDG_CACHE_HOME is "rel/cache", which is not absolute, so the cache folder
    // falls back to /home/ana/.cache plus the application's name.
    UserDirs dirs({}, env_of(c.env));
    EXPECT_EQ(text_of(dirs.app_cache_dir()), c.cache);
    EXPECT_EQ(text_of(dirs.app_data_dir()), c.data);
    // Local data has no column of its own because it must equal the data folder.
    EXPECT_EQ(text_of(dirs.app_local_data_dir()), c.data);
    EXPECT_EQ(text_of(dirs.app_config_dir()), c.config);
  }
  EXPECT_EQ(text_of(UserDirs({}, env_of({{"HOME", "/home/ana"}})).home_dir()), "/home/ana");
  EXPECT_EQ(text_of(UserDirs({}, env_of({{"HOME", "ana"}})).home_dir()), "ERR unknown path");
}

TEST(UserDirs, ProcessEnvironmentFindsAHomeWithoutHome) {
  const char* saved = std::getenv("HOME");
  // Copied, because changing the environment may invalidate the pointer getenv returned.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("HOME");
  auto from_passwd = platform::process_env("HOME");
  setenv("HOME", "", 1);
  auto from_empty = platform::process_env("HOME");
  // HOME is restored before the first assertion, since a failing ASSERT leaves the test at once
  // and later tests would run without it.
  if (keep) setenv("HOME", keep->c_str(), 1); else unsetenv("HOME");
  ASSERT_TRUE(from_passwd.has_value());
  EXPECT_TRUE(from_passwd->starts_with("/")) << *from_passwd;
  // An empty HOME must count as unset and lead to the same fallback.
  EXPECT_EQ(from_empty, from_passwd);
}

TEST(UserDirs, OverridesReplaceTheBaseFolders) {
  // Data has both an override and a variable, and the override wins; config has no override, so
  // the variable decides.
  UserDirs dirs(BaseDirOverrides{.cache_home = "/tmp/c", .data_home = "/tmp/d", .config_home = std::nullopt},
                env_of({{"XDG_DATA_HOME", "/ignored"}, {"XDG_CONFIG_HOME", "/k"}}));
  EXPECT_EQ(text_of(dirs.app_cache_dir()), "/tmp/c/tech.morvane.kestrova");
  EXPECT_EQ(text_of(dirs.app_data_dir()), "/tmp/d/tech.morvane.kestrova");
  EXPECT_EQ(text_of(dirs.app_config_dir()), "/k/tech.morvane.kestrova");
  // The group folder lies directly under the data home, beside the application's folder and not
  // inside it.
  EXPECT_EQ(text_of(dirs.group_container_path(platform::app_group_identifier)), "/tmp/d/group.tech.morvane.kestrova");

  // A relative override is taken against the current folder.
  BaseDirOverrides relative_over;
  // Unlike a relative XDG value, which is ignored, a relative override is honoured.
  relative_over.data_home = "state";
  UserDirs relative(relative_over, env_of({}));
  EXPECT_EQ(text_of(relative.app_data_dir()), (fs::current_path() / "state/tech.morvane.kestrova").string());
}

TEST(UserDirs, GroupNamesThatAreNotOneComponentResolveToNothing) {
  UserDirs dirs({}, env_of({{"XDG_DATA_HOME", "/d"}}));
  // A name with a separator or dots could lead outside the data home. The last one is given its
  // length, as it would otherwise end at the NUL and be the valid name "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "../x", std::string_view("a\0b", 3)})
    EXPECT_EQ(text_of(dirs.group_container_path(bad)), "ERR unknown path") << bad;
  EXPECT_EQ(text_of(dirs.group_container_path("group.x")), "/d/group.x");
}

using GroupContainer = kestrova::testing::TempDirTest;

TEST_F(GroupContainer, IsCreatedPrivateWithEachMissingLevel) {
  // The "share" folder does not exist yet, so two levels have to be made.
  UserDirs dirs({}, env_of({{"XDG_DATA_HOME", (root_ / "share").string()}}));
  auto dir = dirs.group_container(platform::app_group_identifier);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root_ / "share/group.tech.morvane.kestrova");
  for (const fs::path& p : {root_ / "share", *dir}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The parent made on the way must be as private as the group folder itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A second call finds it in place.
  EXPECT_EQ(dirs.group_container(platform::app_group_identifier), dir);
}

TEST_F(GroupContainer, RefusesWhatIsNotADirectory) {
  UserDirs dirs({}, env_of({{"XDG_DATA_HOME", root_.string()}}));
  fs::create_directory(root_ / "elsewhere");
  // The link leads to a real directory, so a check that followed it would accept it; the refusal
  // shows that the link itself is examined.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "group.link");
  auto link = dirs.group_container("group.link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), (root_ / "group.link").string() + " is not a directory: Not a directory (os error 20)");

  { std::FILE* f = std::fopen((root_ / "blocker").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A plain file stands where a parent folder is needed. The error names "blocker/share", the
  // level that could not be made, and not the group folder below it.
  UserDirs blocked({}, env_of({{"XDG_DATA_HOME", (root_ / "blocker/share").string()}}));
  auto failed = blocked.group_container("group.x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot create " + (root_ / "blocker/share").string() + ": Not a directory (os error 20)");

  // With no base folder the resolving error comes back unchanged, without a "cannot create"
  // prefix.
  UserDirs nowhere({}, env_of({}));
  EXPECT_EQ(nowhere.group_container("group.x").error(), "unknown path");
}

}  // namespace
