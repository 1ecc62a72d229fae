// The file-system service's scope decisions and file commands.
#include <sys/stat.h>

#include "tests/framework/services/service_app.hpp"

namespace fw::services::testing {
namespace {

// Turns text into the array of numbers that the write commands take as data. Reading it as
// unsigned char keeps bytes from 0x80 up within 128 to 255 where plain char is signed.
Json bytes(std::string_view text) {
  Json out = Json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

TEST(FsScope, DecisionsAreTheSameFromEveryCallingContext) {
  ServiceApp app;
  const fsys::path c = app.cache();
  const fsys::path home = app.root() / "home";
  write_text(c / "citius/acordao.pdf", "pdf");
  write_text(c / "document_versions/v1.docx", "v1");
  write_text(home / ".ssh/id", "secret");
  write_text(app.root() / "data/app/settings.json", "{}");
  // A link to a file outside and a link to a folder outside.
  fsys::create_symlink(home / ".ssh/id", c / "document_versions/link");
  // Paths through this folder link look as if they lie in the cache but land in home.
  fsys::create_directory_symlink(home, c / "document_versions/out");
  // A dangling link: writing through it would create a file outside.
  fsys::create_symlink(home / ".profile", c / "citius/dangling");

  struct Case {
    std::string cmd;
    std::string path;
    bool admitted;
  };
  const std::string C = c.string();
  // Refused paths differ in how they leave the scope. "citius/../citius/acordao.pdf" leads back to
  // an admitted file and is still refused for its "..", and the links are judged by where they
  // point, even for a mere exists query.
  const std::vector<Case> cases = {
      {"plugin:fs|read_file", C + "/citius/acordao.pdf", true},
      {"plugin:fs|read_file", C + "/citius/../../.ssh/x", false},
      {"plugin:fs|read_file", C + "/citius/../citius/acordao.pdf", false},
      {"plugin:fs|read_file", C + "/document_versions/link", false},
      {"plugin:fs|exists", C + "/document_versions/link", false},
      {"plugin:fs|exists", C + "/document_versions/v1.docx", true},
      {"plugin:fs|read_file", (app.root() / "data/app/settings.json").string(), true},
      {"plugin:fs|read_file", (home / ".ssh/id").string(), false},
      {"plugin:fs|write_text_file", C + "/citius/new.txt", true},
      {"plugin:fs|write_text_file", C + "/document_versions/out/planted", false},
      {"plugin:fs|write_text_file", C + "/citius/dangling", false},
      // "*" stays within one component: the global "$APPCACHE/*" admits a
      // file directly in the cache, not one two levels down.
      {"plugin:fs|write_text_file", C + "/top.txt", true},
      {"plugin:fs|write_text_file", C + "/citius/sub/deep.txt", false},
      {"plugin:fs|write_text_file", C + "/other/deep.txt", false},
      {"plugin:fs|write_text_file", "citius/relative.txt", false},
      {"plugin:fs|write_text_file", (home / "Documents/out.txt").string(), false},
  };
  // The whole table runs five times over the same folder, so admitted writes must succeed again on
  // files that an earlier round created.
  for (const auto& url : five_contexts()) {
    for (const auto& k : cases) {
      Json args{{"path", k.path}};
      if (k.cmd.ends_with("write_text_file")) args["data"] = "x";
      Answer a = app.call(k.cmd, args, url);
      EXPECT_EQ(a.ok, k.admitted) << k.cmd << " " << k.path << " from " << url << ": " << a.value.dump();
      // A refusal counts only when it is the scope's own text with the path as requested. Any
      // other error, such as a missing file or a refusal by the access table, is reported as a
      // failure, since it would hide a path that the scope had let through.
      if (!k.admitted && a.value.is_string() && a.value.get<std::string>().starts_with("forbidden")) {
        EXPECT_EQ(a.value, "forbidden path: " + k.path);
      } else if (!k.admitted) {
        ADD_FAILURE() << "refused with another text: " << a.value.dump();
      }
    }
  }
  // These are the places where writes through the folder link and the dangling link would have
  // landed, so they are checked on disk and not only by the answers.
  EXPECT_FALSE(fsys::exists(home / "planted"));
  EXPECT_FALSE(fsys::exists(home / ".profile"));
  EXPECT_EQ(read_text(home / ".ssh/id"), "secret");
  // Shows that an admitted write reached the file, and that repeated writes replace the content
  // instead of adding to it.
  EXPECT_EQ(app.ok("plugin:fs|read_text_file", {{"path", C + "/citius/new.txt"}}), "x");
}

TEST(FsScope, NulBytesAndOtherWindowsAndOriginsAreRefused) {
  ServiceApp app;
  const std::string p = (app.cache() / "citius/a").string();
  // The NUL byte is added as a counted string because a literal would end at it. The refusal shows
  // it as a backslash and a zero, so the text stays printable.
  EXPECT_EQ(app.err("plugin:fs|write_text_file", {{"path", p + std::string(1, '\0') + "x"}, {"data", "x"}}),
            "forbidden path: " + p + "\\0x");
  EXPECT_EQ(app.err("plugin:fs|read_file", {{"path", p}}, five_contexts()[0], "second"),
            "Command plugin:fs|read_file not allowed by ACL");
  // The window is admitted here and only the page's origin is foreign; in the next call both are
  // fine but the command itself is not granted.
  EXPECT_EQ(app.err("plugin:fs|read_file", {{"path", p}}, "https://elsewhere.example/"),
            "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(app.err("plugin:fs|open", {{"path", p}}), "Command plugin:fs|open not allowed by ACL");
  EXPECT_EQ(app.err("plugin:fs|scope-app-index"), "Command scope-app-index not found");
  EXPECT_EQ(app.err("plugin:fs|scope-app-recursive"), "Command scope-app-recursive not found");
  // Arguments are read before the scope is consulted, so a wrong type or a missing key is reported
  // as such and not as a forbidden path.
  EXPECT_EQ(app.err("plugin:fs|read_file", {{"path", 7}}),
            "invalid args `path` for command `read_file`: invalid type: number, expected a string");
  EXPECT_EQ(app.err("plugin:fs|read_file", Json::object()),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  // A path cut off at its NUL byte would have created exactly this file.
  EXPECT_FALSE(fsys::exists(app.cache() / "citius/a"));
}

TEST(FsScope, ASaveDialogPickLetsALaterWriteSucceed) {
  ServiceApp app;
  const fsys::path target = app.root() / "home/Documents/export.json";
  const Json args{{"path", target.string()}, {"data", bytes("{\"a\":1}")}};
  // The same arguments are refused now and accepted after the dialog, so the pick is the only
  // thing that can have opened the path.
  EXPECT_EQ(app.err("plugin:fs|write_file", args), "forbidden path: " + target.string());
  app.backend().script_save_dialog(target.string());
  EXPECT_EQ(app.ok("plugin:dialog|save", {{"options", {{"title", "Export"}, {"defaultPath", "export.json"}}}}),
            target.string());
  app.ok("plugin:fs|write_file", args);
  EXPECT_EQ(read_text(target), "{\"a\":1}");
  // Only the picked file; its neighbour stays out of reach.
  EXPECT_EQ(app.err("plugin:fs|write_file", {{"path", (target.parent_path() / "other").string()}, {"data", bytes("")}}),
            "forbidden path: " + (target.parent_path() / "other").string());
  // The dialog has been shown once so far; the copy is taken before the cancelled one below.
  const auto requests = app.backend().save_dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Export");
  // The page did not name a window, so this one comes from the call itself.
  EXPECT_EQ(requests[0].window, "main");
  // A cancelled dialog answers null.
  EXPECT_EQ(app.ok("plugin:dialog|save"), nullptr);
}

TEST(FsScope, GlobsMatchWholeComponents) {
  TempRoot root;
  core::BaseDirs dirs;
  dirs.set("Home", root.path());
  auto rules = PathRules::from(Scope{{path_entry("$HOME/**/*"), path_entry("/fixed/*.pdf")}, {}}, dirs);
  const std::string h = resolve_path(root.path().string()).value().string();
  struct Case {
    std::string path;
    bool allowed;
  };
  // "**" may stand for no folder at all, so a file directly in home matches, but home itself does
  // not. The sibling whose name merely starts with the same text is refused, "*" does not cross a
  // slash, and the pattern must match to the end, which rules out ".pdfx".
  for (const auto& k : std::vector<Case>{{h + "/a", true},
                                         {h + "/a/b/c/d.txt", true},
                                         {h, false},
                                         {h + "x/a", false},
                                         {"/fixed/a.pdf", true},
                                         {"/fixed/sub/a.pdf", false},
                                         {"/fixed/a.pdfx", false}}) {
    EXPECT_EQ(rules.allows(k.path), k.allowed) << k.path;
  }
}

TEST(Fs, FileCommandsWorkInsideTheScopes) {
  ServiceApp app;
  const fsys::path dv = app.cache() / "document_versions";
  const std::string f = (dv / "v2.txt").string();
  const Json rid = app.ok("plugin:fs|create", {{"path", f}});
  // The count is in bytes: 10 for the first line with its CR and LF, 9 for the second with its LF,
  // and 7 for "three!!", 26 in all.
  EXPECT_EQ(app.ok("plugin:fs|write", {{"rid", rid}, {"data", bytes("line one\r\nline two\nthree!!")}}), 26);
  // Cutting 26 bytes to 24 removes the two exclamation marks, which the line reader below
  // confirms.
  app.ok("plugin:fs|ftruncate", {{"rid", rid}, {"len", 24}});
  app.ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(app.err("plugin:fs|write", {{"rid", rid}, {"data", bytes("x")}}),
            "resource id " + rid.dump() + " is invalid");

  const Json lines = app.ok("plugin:fs|read_text_file_lines", {{"path", f}});
  std::vector<Json> got;
  // Three lines need a fourth call, which answers null to mark the end. Both line endings are
  // stripped, and the last line is returned although no newline follows it.
  for (int i = 0; i < 4; ++i) got.push_back(app.ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}));
  EXPECT_EQ(got, (std::vector<Json>{"line one", "line two", "three", nullptr}));

  app.ok("plugin:fs|truncate", {{"path", f}, {"len", 4}});
  EXPECT_EQ(read_text(f), "line");
  // Without the append option the write would replace the four bytes left by the truncation.
  app.ok("plugin:fs|write_text_file", {{"path", f}, {"data", "+more"}, {"options", {{"append", true}}}});
  EXPECT_EQ(read_text(f), "line+more");
  app.ok("plugin:fs|copy_file", {{"fromPath", f}, {"toPath", (dv / "copy.txt").string()}});
  app.ok("plugin:fs|rename", {{"oldPath", (dv / "copy.txt").string()}, {"newPath", (dv / "moved.txt").string()}});
  // A relative path is accepted once a base directory is named; the scope then judges the combined
  // path.
  EXPECT_EQ(app.ok("plugin:fs|read_text_file", {{"path", "document_versions/moved.txt"},
                                                {"options", {{"baseDir", "AppCache"}}}}),
            "line+more");
  const Json listing = app.ok("plugin:fs|read_dir", {{"path", dv.string()}});
  // The copy was renamed, so only moved.txt and v2.txt remain; the next checks rely on them being
  // listed in that order.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "moved.txt");
  EXPECT_EQ(listing[0]["isFile"], true);
  app.ok("plugin:fs|remove", {{"path", (dv / "moved.txt").string()}});
  EXPECT_EQ(app.ok("plugin:fs|exists", {{"path", (dv / "moved.txt").string()}}), false);
  app.ok("plugin:fs|mkdir", {{"path", (app.cache() / "citius/proc-1").string()}});
  EXPECT_TRUE(fsys::is_directory(app.cache() / "citius/proc-1"));

  // A file's bytes reach the page as an array of numbers.
  write_text(app.cache() / "citius/bytes.bin", std::string("\0\x01\xff", 3));
  const Json read = app.ok("plugin:fs|read_file", {{"path", (app.cache() / "citius/bytes.bin").string()}});
  // The rendered text is compared to show plain numbers, with the zero byte kept and 0xff written
  // as 255.
  EXPECT_EQ(fw::message_text({{"ok", &read}}), R"({"ok":[0,1,255]})");

  // Errors of the system come back with its text.
  EXPECT_EQ(app.err("plugin:fs|read_file", {{"path", (app.cache() / "citius/missing").string()}}),
            "failed to open file at path: " + (app.cache() / "citius/missing").string() +
                " with error: No such file or directory (os error 2)");
  // A lone 0xe9 opens a multi-byte sequence in UTF-8 that is not completed here, so the text
  // cannot be decoded.
  write_text(app.cache() / "citius/latin1.txt", "caf\xe9");
  EXPECT_TRUE(app.err("plugin:fs|read_text_file", {{"path", (app.cache() / "citius/latin1.txt").string()}})
                  .starts_with("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace fw::services::testing
