// The core services and the service modules without files: what they answer
// and which granted commands are not found.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tests/framework/services/service_app.hpp"

namespace fw::services::testing {
namespace {

TEST(Core, AnswersIdentityAndRefusesCommandsWithoutHandler) {
  ServiceApp app;
  EXPECT_EQ(app.ok("plugin:app|version"), "0.7.10");
  EXPECT_EQ(app.ok("plugin:app|name"), "Kestrova");
  EXPECT_EQ(app.ok("plugin:app|identifier"), "tech.morvane.kestrova");
  EXPECT_EQ(app.ok("plugin:app|fw_version"), std::string(framework_version));
  EXPECT_EQ(app.ok("plugin:app|supports_multiple_windows"), true);
  struct Case {
    const char* cmd;
    const char* text;
  };
  // Two refusals are told apart by their text. A command that passes the access table but has no
  // handler is named without its plugin prefix, while one stopped by the table keeps the full
  // "plugin:window|set_title" form.
  for (const auto& k : std::vector<Case>{
           {"plugin:tray|new", "Command new not found"},
           {"plugin:tray|set_icon", "Command set_icon not found"},
           {"plugin:app|register_listener", "Command register_listener not found"},
           {"plugin:app|remove_listener", "Command remove_listener not found"},
           {"plugin:webview|internal_toggle_devtools", "Command internal_toggle_devtools not found"},
           {"plugin:window|activity_name", "Command activity_name not found"},
           {"plugin:window|scene_identifier", "Command scene_identifier not found"},
           {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
           {"plugin:os|hostname", "Command plugin:os|hostname not allowed by ACL"},
           {"plugin:updater|check", "updater is not available on this platform"},
           {"plugin:updater|download", "updater is not available on this platform"},
           {"plugin:updater|download_and_install", "updater is not available on this platform"},
           {"plugin:updater|install", "updater is not available on this platform"},
       }) {
    // Each command is called from all five page addresses, so a text that depended on the caller's
    // address would show up here with that address printed.
    for (const auto& url : five_contexts()) EXPECT_EQ(app.err(k.cmd, Json::object(), url), k.text) << url;
  }
}

TEST(Core, WindowQueriesAndTheMaximizeToggle) {
  ServiceApp app;
  // Whole pixels, written as integers.
  EXPECT_EQ(app.ok("plugin:window|inner_size", Json::object(), five_contexts()[2]).dump(),
            R"({"width":1440,"height":900})");
  EXPECT_EQ(app.ok("plugin:window|title"), "Kestrova");
  EXPECT_EQ(app.ok("plugin:window|get_all_windows"), Json::array({"main"}));
  EXPECT_EQ(app.ok("plugin:webview|get_all_webviews"), (Json::array({{{"label", "main"}, {"windowLabel", "main"}}})));
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the commas.
  EXPECT_EQ(app.ok("plugin:window|primary_monitor")["size"], (Json{{"width", 1920.0}, {"height", 1080.0}}));
  // The point lies to the right of the 1920 pixels reported for the primary monitor; finding no
  // monitor is answered with null, not with an error.
  EXPECT_EQ(app.ok("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}), nullptr);
  EXPECT_EQ(app.ok("plugin:window|is_maximized"), false);
  // The state is read after each toggle, since two toggles that did nothing would also end at
  // false.
  app.ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(app.ok("plugin:window|is_maximized"), true);
  app.ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(app.ok("plugin:window|is_maximized"), false);
  // The label argument picks the window asked about, so an unknown one gets as far as the service.
  // The next call changes the calling window instead and is stopped earlier, by the access table.
  EXPECT_EQ(app.err("plugin:window|inner_size", {{"label", "nope"}}), "window nope not found");
  EXPECT_EQ(app.err("plugin:window|inner_size", Json::object(), five_contexts()[0], "second"),
            "Command plugin:window|inner_size not allowed by ACL");
}

TEST(Core, PathArithmetic) {
  ServiceApp app;
  // The directory name selects the base folder and the relative path is appended to it.
  EXPECT_EQ(app.ok("plugin:path|resolve_directory", {{"directory", "AppCache"}, {"path", "citius/a.pdf"}}),
            (app.cache() / "citius/a.pdf").string());
  EXPECT_EQ(app.err("plugin:path|resolve_directory", {{"directory", "Nowhere"}}), "unknown base directory Nowhere");
  struct Case {
    const char* cmd;
    Json args;
    // Holds JSON rather than a string because is_absolute answers with a boolean.
    Json expected;
  };
  // Normalizing drops "." and lets ".." cancel the component before it, so "/a/./b/../c/" becomes
  // "/a/c", and an empty path becomes ".". Joining "/a", "b/" and "../c.txt" gives "/a/b/../c.txt"
  // and then "/a/c.txt". Resolving starts again at each absolute part, so "/x" and "y" are
  // discarded once "/a" follows.
  for (const auto& k : std::vector<Case>{
           {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
           {"normalize", {{"path", ""}}, "."},
           {"join", {{"paths", {"/a", "b/", "../c.txt"}}}, "/a/c.txt"},
           {"resolve", {{"paths", {"/x", "y", "/a", "b"}}}, "/a/b"},
           {"dirname", {{"path", "/a/b/c.pdf"}}, "/a/b"},
           {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
           {"basename", {{"path", "/a/b/c.pdf"}}, "c.pdf"},
           {"basename", {{"path", "/a/b/c.pdf"}, {"ext", ".pdf"}}, "c"},
           {"is_absolute", {{"path", "a/b"}}, false},
           {"is_absolute", {{"path", "/a"}}, true},
       }) {
    EXPECT_EQ(app.ok(std::string("plugin:path|") + k.cmd, k.args), k.expected) << k.cmd << " " << k.args.dump();
  }
  // A missing extension is an error here, so a page cannot take it for an empty answer.
  EXPECT_EQ(app.err("plugin:path|extname", {{"path", "/a/b"}}), "path has no extension");
}

TEST(Core, EventsReachThePage) {
  ServiceApp app;
  // The name uses the hyphen, colon and slash that the rule quoted at the end of this test
  // permits.
  EXPECT_TRUE(app.ok("plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 3}}).is_number());
  app.ok("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}});
  app.ok("plugin:event|emit_to", {{"target", "main"}, {"event", "to-main"}, {"payload", 2}});
  std::vector<std::pair<std::string, Json>> events;
  // The backend records command answers as well as events, so the list is filtered by kind before
  // comparing. Neither of the two emitted names was listened for, yet both are delivered, in the
  // order they were sent.
  for (const auto& d : app.backend().delivered()) {
    if (d.message.kind == Outgoing::Kind::event) events.emplace_back(d.message.event, d.message.value);
  }
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"page-said", Json{{"n", 1}}}, {"to-main", 2}}));
  // Both the space and the exclamation mark break the naming rule.
  EXPECT_EQ(app.err("plugin:event|emit", {{"event", "bad name!"}}),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

// Encodes one opaque red pixel and one half-transparent blue one as PNG. The row stride is 8
// because two pixels take four bytes each. The pixbuf borrows the local array without copying it,
// so it must be released before the function returns, and the encoded buffer is freed only after
// its bytes are copied out.
std::vector<std::uint8_t> png_2x1() {
  const guint8 pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8, nullptr, nullptr);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buf, buf + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

TEST(Core, ImagesAreResourcesAndCloseOnlyOnce) {
  ServiceApp app;
  const Json rid = app.ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(app.ok("plugin:image|size", {{"rid", rid}}), (Json{{"width", 1}, {"height", 1}}));
  EXPECT_EQ(app.ok("plugin:image|rgba", {{"rid", rid}}), Json::array({1, 2, 3, 4}));
  // A number past the table's range does not wrap onto another resource.
  const std::uint64_t wrapped = (std::uint64_t{1} << 32) + rid.get<std::uint64_t>();
  // Cut to 32 bits, this number would equal the live id: for id 1 it is 4294967297. The image must
  // still be open at this point, or the refusal would prove nothing.
  EXPECT_EQ(app.err("plugin:resources|close", {{"rid", wrapped}}), "resource id " + std::to_string(wrapped) + " is invalid");
  app.ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(app.err("plugin:resources|close", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
  // A negative id fails while the arguments are read, so the text names the argument instead of a
  // resource.
  EXPECT_EQ(app.err("plugin:resources|close", {{"rid", -1}}),
            "invalid args `rid` for command `close`: invalid type: number, expected an unsigned integer");
  // Closing goes through the resources service, but the image service must lose the id too.
  EXPECT_EQ(app.err("plugin:image|size", {{"rid", rid}}), "resource id " + rid.dump() + " is invalid");
  // One RGBA pixel needs four bytes, and only three are given.
  EXPECT_EQ(app.err("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "invalid image: 3 bytes are not 1x1 RGBA pixels");

  Json png = Json::array();
  for (auto b : png_2x1()) png.push_back(b);
  const Json decoded = app.ok("plugin:image|from_bytes", {{"bytes", png}});
  EXPECT_EQ(app.ok("plugin:image|size", {{"rid", decoded}}), (Json{{"width", 2}, {"height", 1}}));
  // PNG is lossless, so the pixels come back exactly, including the alpha of 128.
  EXPECT_EQ(app.ok("plugin:image|rgba", {{"rid", decoded}}), Json::array({255, 0, 0, 255, 0, 0, 255, 128}));
  EXPECT_TRUE(app.err("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}).starts_with("failed to decode image"));
  // Image files are read only where the page may read files.
  const fsys::path outside = app.root() / "home/picture.png";
  write_text(outside, "not read");
  // The file exists but holds no image, so a decoding error here would mean its content was read
  // before the path was checked.
  EXPECT_EQ(app.err("plugin:image|from_path", {{"path", outside.string()}}), "forbidden path: " + outside.string());
}

TEST(Core, MenusBuiltByThePageBecomeTheApplicationMenu) {
  ServiceApp app;
  // The answer is an array whose first element is the resource id, which is why later calls pass
  // item[0], check[0] and so on.
  const Json item = app.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "sync"}, {"text", "Sync"}}}});
  const Json check = app.ok("plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "Auto"}, {"checked", true}}}});
  const Json sub = app.ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "File"}}}});
  app.ok("plugin:menu|append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{check[0], "Check"}}}});
  // The check item went in first, but prepending puts this one ahead of it, giving the order Sync,
  // Auto.
  app.ok("plugin:menu|prepend", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{item[0], "MenuItem"}}}});
  const Json menu = app.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{sub[0], "Submenu"}}}}}});
  EXPECT_EQ(app.ok("plugin:menu|items", {{"rid", sub[0]}, {"kind", "Submenu"}}),
            Json::array({{item[0], "MenuItem"}, {check[0], "Check"}}));
  // The menu's only direct child is the submenu, so finding "sync" shows that the lookup descends
  // into nested menus.
  EXPECT_EQ(app.ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "sync"}}),
            Json::array({item[0], "MenuItem"}));
  // Setting the application menu answers with the one it replaces: null now, and this menu when
  // the default one is set further down.
  EXPECT_EQ(app.ok("plugin:menu|set_as_app_menu", {{"rid", menu[0]}}), nullptr);
  // These changes come after the menu was installed, so the rendered copy must be updated for the
  // checks below to hold.
  app.ok("plugin:menu|set_text", {{"rid", item[0]}, {"kind", "MenuItem"}, {"text", "Sync now"}});
  app.ok("plugin:menu|set_checked", {{"rid", check[0]}, {"kind", "Check"}, {"checked", false}});
  EXPECT_EQ(app.ok("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), false);
  EXPECT_EQ(app.err("plugin:menu|is_checked", {{"rid", item[0]}, {"kind", "MenuItem"}}), "the item is not a check item");
  // The rendering follows the model (the re-render is posted; a query
  // afterwards runs behind it on the main thread).
  app.ok("plugin:window|title");
  const auto rendered = app.backend().app_menu();
  // The pointer-like result is dereferenced next, so an absent menu has to end the test here.
  ASSERT_TRUE(rendered);
  ASSERT_EQ(rendered->children.size(), 1u);
  EXPECT_EQ(rendered->children[0].text, "File");
  EXPECT_EQ(rendered->children[0].children[0].text, "Sync now");
  EXPECT_FALSE(rendered->children[0].children[1].checked);

  const Json def = app.ok("plugin:menu|create_default");
  EXPECT_EQ(app.ok("plugin:menu|set_as_app_menu", {{"rid", def[0]}}), Json::array({menu[0], "Menu"}));
  app.ok("plugin:window|title");
  const auto standard = app.backend().app_menu();
  ASSERT_TRUE(standard);
  const auto& first = standard->children.at(0).children;
  // Quit is searched for by its predefined name, so its place within the first submenu may change.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const MenuNode& n) {
    return n.predefined == "Quit" && n.accelerator == std::optional<std::string>("Ctrl+Q");
  }));
  // Position 0 is the prepended item. One child is left afterwards, so position 9 is past the end
  // and answers null without an error.
  EXPECT_EQ(app.ok("plugin:menu|remove_at", {{"rid", sub[0]}, {"kind", "Submenu"}, {"position", 0}}),
            Json::array({item[0], "MenuItem"}));
  EXPECT_EQ(app.ok("plugin:menu|remove_at", {{"rid", sub[0]}, {"kind", "Submenu"}, {"position", 9}}), nullptr);
}

TEST(Services, OsAndProcess) {
  bool restarted = false;
  ServiceOptions options;
  // The hook only records the call, so nothing is restarted. It captures the flag by reference,
  // and the flag is declared before the application so that it outlives it.
  options.restart = [&restarted]() -> std::expected<void, std::string> {
    restarted = true;
    return {};
  };
  ServiceApp app(std::move(options));
  EXPECT_EQ(app.ok("plugin:os|family"), "unix");
  EXPECT_EQ(app.ok("plugin:os|os_type"), "linux");
  EXPECT_EQ(app.ok("plugin:os|platform"), "linux");
  EXPECT_EQ(app.ok("plugin:os|exe_extension"), "");
  // Architecture and version depend on the machine running the test, so they are only required to
  // be non-empty.
  EXPECT_FALSE(app.ok("plugin:os|arch").get<std::string>().empty());
  EXPECT_FALSE(app.ok("plugin:os|version").get<std::string>().empty());
  app.ok("plugin:process|restart");
  EXPECT_TRUE(restarted);
  EXPECT_EQ(app.ok("plugin:process|exit", {{"code", 3}}), nullptr);
  // The exit request is still answered, and its code becomes the result of the application's run.
  EXPECT_EQ(app.join(), 3);
}

}  // namespace
}  // namespace fw::services::testing
