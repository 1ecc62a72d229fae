// The page's key-value stores: files below the data folder, saved durably.
#include "tests/framework/services/service_app.hpp"

namespace fw::services::testing {
namespace {

TEST(Store, KeepsValuesInAFileBelowTheDataFolder) {
  ServiceApp app;
  const Json rid = app.ok("plugin:store|load", {{"path", "settings.json"}, {"options", {{"defaults", {{"theme", "light"}}}}}});
  // Looking a store up by path gives the id of the one already loaded; a path not loaded gives
  // null, not an error.
  EXPECT_EQ(app.ok("plugin:store|get_store", {{"path", "settings.json"}}), rid);
  EXPECT_EQ(app.ok("plugin:store|get_store", {{"path", "other.json"}}), nullptr);
  app.ok("plugin:store|set", {{"rid", rid}, {"key", "interval"}, {"value", 15}});
  // The answer pairs the value with whether the key exists, so a stored null can be told from an
  // absent key.
  EXPECT_EQ(app.ok("plugin:store|get", {{"rid", rid}, {"key", "interval"}}), Json::array({15, true}));
  EXPECT_EQ(app.ok("plugin:store|get", {{"rid", rid}, {"key", "absent"}}), Json::array({nullptr, false}));
  // Keys keep the order in which they were added: the default first, then interval.
  EXPECT_EQ(app.ok("plugin:store|keys", {{"rid", rid}}), Json::array({"theme", "interval"}));
  EXPECT_EQ(app.ok("plugin:store|entries", {{"rid", rid}}), Json::array({{"theme", "light"}, {"interval", 15}}));
  EXPECT_EQ(app.ok("plugin:store|length", {{"rid", rid}}), 2);
  // Saved as it changed: the file holds the values.
  const fsys::path file = app.root() / "data/app/settings.json";
  // No save command was sent, so the change must have reached the disk by itself.
  EXPECT_EQ(Json::parse(read_text(file)), (Json{{"theme", "light"}, {"interval", 15}}));
  EXPECT_EQ(app.ok("plugin:store|delete", {{"rid", rid}, {"key", "theme"}}), true);
  EXPECT_EQ(app.ok("plugin:store|has", {{"rid", rid}, {"key", "theme"}}), false);
  // Reset returns to the defaults: interval goes, and the deleted theme is back as "light".
  app.ok("plugin:store|reset", {{"rid", rid}});
  EXPECT_EQ(app.ok("plugin:store|values", {{"rid", rid}}), Json::array({"light"}));
  // Changes the file behind the store's back; reload has to replace the values held in memory.
  write_text(file, R"({"theme":"dark"})");
  app.ok("plugin:store|reload", {{"rid", rid}});
  EXPECT_EQ(app.ok("plugin:store|get", {{"rid", rid}, {"key", "theme"}}), Json::array({"dark", true}));
  // Closing the resource ends the store, so both its path and its id stop working.
  app.ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(app.ok("plugin:store|get_store", {{"path", "settings.json"}}), nullptr);
  EXPECT_EQ(app.err("plugin:store|keys", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
}

TEST(Store, NamesThatLeaveTheDataFolderAreRefused) {
  ServiceApp app;
  // "link/x.json" contains no ".." and still ends up in the home folder, so checking the text of a
  // name is not enough. "a/../../b.json" goes down one level and up two, ending one above the data
  // folder.
  fsys::create_directory_symlink(app.root() / "home", app.root() / "data/app/link");
  for (const std::string& name : std::vector<std::string>{"../escape.json", "/tmp/abs.json", "a/../../b.json", "link/x.json", "",
                                 std::string("a\0b", 3)}) {
    EXPECT_EQ(app.err("plugin:store|load", {{"path", name}}), "invalid store path: " + name);
  }
  EXPECT_FALSE(fsys::exists(app.root() / "home/x.json"));
  // The folder "nested" does not exist beforehand, and loading still succeeds.
  EXPECT_TRUE(app.ok("plugin:store|load", {{"path", "nested/ok.json"}}).is_number());
}

TEST(Store, AFileThatIsNotAnObjectFailsToLoadAndIsKept) {
  ServiceApp app;
  const fsys::path file = app.root() / "data/app/broken.json";
  write_text(file, "[1,2");
  // The message shows the resolved path, which differs from the plain one when the temporary
  // folder is reached through a link.
  EXPECT_EQ(app.err("plugin:store|load", {{"path", "broken.json"}}),
            "failed to load store " + resolve_path(file.string()).value().string() + ": the file is not a JSON object");
  // A failed load must not overwrite the file with an empty store.
  EXPECT_EQ(read_text(file), "[1,2");
}

}  // namespace
}  // namespace fw::services::testing
