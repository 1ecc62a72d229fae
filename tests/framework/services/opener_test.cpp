// The opener's scope decisions and refusal texts; nothing is launched on the
// headless backend, which records what it was handed.
#include "tests/framework/services/service_app.hpp"

namespace fw::services::testing {
namespace {

TEST(Opener, OpensOnlyWhatItsScopesAdmitAndRefusesNamedPrograms) {
  ServiceApp app;
  const fsys::path home = app.root() / "home";
  // The files named by the cache and Documents cases are created first, so a refusal of one of
  // them comes from the scope and not from a missing file.
  write_text(home / "Documents/deep/er/contrato.pdf", "pdf");
  write_text(app.cache() / "document_versions/v1.docx", "v1");
  write_text(app.cache() / "document_versions/sub/v2.docx", "v2");
  write_text(app.cache() / "citius/acordao.pdf", "pdf");
  const std::string doc = (home / "Documents/deep/er/contrato.pdf").string();
  struct Case {
    std::string cmd;
    Json args;
    std::string refusal;  // empty: opened
  };
  // Naming a program turns an admitted target into a refused one: the same document opens on its
  // own but not with "evince", and the refusal text then includes the program.
  const std::vector<Case> cases = {
      {"open_url", {{"url", "https://jurisprudencia.example/acordao/1"}}, ""},
      {"open_url", {{"url", "mailto:ana@example.pt"}}, ""},
      {"open_url", {{"url", "tel:+351210000000"}}, ""},
      {"open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"open_url", {{"url", "https://example.org/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.org/ with firefox"},
      {"open_path", {{"path", doc}}, ""},
      {"open_path", {{"path", (app.cache() / "document_versions/v1.docx").string()}}, ""},
      // "*" is one level: a version in a subfolder is not in the scope.
      {"open_path", {{"path", (app.cache() / "document_versions/sub/v2.docx").string()}},
       "Not allowed to open path " + (app.cache() / "document_versions/sub/v2.docx").string()},
      {"open_path", {{"path", (app.cache() / "citius/acordao.pdf").string()}},
       "Not allowed to open path " + (app.cache() / "citius/acordao.pdf").string()},
      {"open_path", {{"path", "/etc/passwd"}}, "Not allowed to open path /etc/passwd"},
      {"open_path", {{"path", doc}, {"with", "evince"}}, "Not allowed to open path " + doc + " with evince"},
  };
  for (const auto& url : five_contexts()) {
    for (const auto& k : cases) {
      Answer a = app.call("plugin:opener|" + k.cmd, k.args, url);
      if (k.refusal.empty()) {
        EXPECT_TRUE(a.ok) << k.args.dump() << ": " << a.value.dump();
      } else {
        // The value is compared without looking at the ok flag, since a successful call would not
        // carry this text.
        EXPECT_EQ(a.value, k.refusal) << "from " << url;
      }
    }
  }
  const auto opened = app.backend().opened();
  // Three addresses and two paths are admitted in each of the five contexts, which makes 25. A
  // higher count would mean that a refused target was handed to the backend.
  ASSERT_EQ(opened.size(), 5u * 5u);
  EXPECT_EQ(opened[0].kind, OpenRequest::Kind::url);
  EXPECT_EQ(opened[0].target, "https://jurisprudencia.example/acordao/1");
  EXPECT_EQ(opened[3].kind, OpenRequest::Kind::path);
  // Requests are recorded in table order, so index 3 is the first admitted path. The backend
  // receives the resolved path, which may differ from the page's spelling.
  EXPECT_EQ(opened[3].target, resolve_path(doc).value().string());
}

TEST(Opener, RevealsExistingItemsOnly) {
  ServiceApp app;
  write_text(app.root() / "home/Downloads/a.pdf", "a");
  const std::string a = (app.root() / "home/Downloads/a.pdf").string();
  // The command takes either a list under "paths" or a single item under "path", as the next call
  // does.
  app.ok("plugin:opener|reveal_item_in_dir", {{"paths", {a}}});
  EXPECT_EQ(app.err("plugin:opener|reveal_item_in_dir", {{"path", a + ".missing"}}),
            "failed to reveal " + a + ".missing: it does not exist");
  const auto opened = app.backend().opened();
  // Only the existing file was handed over; the missing one failed before reaching the backend.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, OpenRequest::Kind::reveal);
}

}  // namespace
}  // namespace fw::services::testing
