// Upload and download: https only, local paths held to the file scopes,
// progress on the call's channel, and nothing left behind on failure.
#include "tests/framework/services/service_app.hpp"
#include "tests/support/fake_https_server.hpp"

namespace fw::services::testing {
namespace {

using kestrova::testing::FakeHttpsServer;
using kestrova::testing::RecordedRequest;
using kestrova::testing::TestCa;
namespace fake = kestrova::testing;

// Gives the services a client that accepts the test authority's certificates, without which the
// connection to the fake server would fail. The certificate text is copied into the function, so
// it does not depend on ca staying alive.
ServiceOptions trusting(const TestCa& ca) {
  ServiceOptions options;
  options.http_client = [pem = ca.pem()] { return base::http::Client({}, base::http::ExtraRoots{pem}); };
  return options;
}

TEST(Transfer, DownloadsIntoTheScopesWithProgress) {
  const auto ca = TestCa::create();
  FakeHttpsServer server(ca);
  const std::string body(200'000, 'p');
  server.route("GET", "/doc.pdf", fake::Reply::text(200, body, "application/pdf"));
  server.route("GET", "/gone", fake::Reply::text(404, "no"));
  ServiceApp app(trusting(ca));
  const fsys::path target = app.cache() / "citius/doc.pdf";
  // 77 is the channel number; progress comes back as channel messages with that callback.
  app.ok("plugin:upload|download",
         {{"url", server.url("/doc.pdf")}, {"filePath", target.string()}, {"onProgress", 77}});
  EXPECT_EQ(read_text(target), body);
  std::vector<Json> progress;
  for (const auto& d : app.backend().delivered()) {
    // The kind is compared as well, since answers carry callback numbers of their own.
    if (d.message.kind == Outgoing::Kind::channel && d.message.callback == Json(77)) progress.push_back(d.message.value);
  }
  ASSERT_FALSE(progress.empty());
  // Progress is a running total, so the last message equals the size of the body.
  EXPECT_EQ(progress.back()["progress"], 200'000);

  // A failed status keeps the old file and leaves no partial one.
  EXPECT_EQ(app.err("plugin:upload|download", {{"url", server.url("/gone")}, {"filePath", target.string()}}),
            "failed to download " + server.url("/gone") + ": HTTP status 404");
  EXPECT_EQ(read_text(target), body);
  // Lists everything in the target's folder, so a partial file left under any name would show up.
  auto only_target = [&] {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(only_target(), std::vector<std::string>{"doc.pdf"});
  // A file at the old fixed partial name is someone else's and is left alone.
  write_text(target.string() + ".part", "not ours");
  // Downloads over the existing target, and must do so without using the ".part" name taken above.
  app.ok("plugin:upload|download", {{"url", server.url("/doc.pdf")}, {"filePath", target.string()}});
  EXPECT_EQ(read_text(target.string() + ".part"), "not ours");
  fsys::remove(target.string() + ".part");
  EXPECT_EQ(only_target(), std::vector<std::string>{"doc.pdf"});

  // The home folder is covered by the scope for opening paths, which must not count for downloads.
  const fsys::path outside = app.root() / "home/.bashrc";
  EXPECT_EQ(app.err("plugin:upload|download", {{"url", server.url("/doc.pdf")}, {"filePath", outside.string()}}),
            "forbidden path: " + outside.string());
  // The target is an allowed path here, so the refusal can come from the address alone.
  EXPECT_EQ(app.err("plugin:upload|download", {{"url", "http://example.org/x"}, {"filePath", target.string()}}),
            "Not allowed to transfer url http://example.org/x: only https addresses are reached");
  // The refusal must come before the file is created.
  EXPECT_FALSE(fsys::exists(outside));
}

TEST(Transfer, UploadsOnlyFilesThePageMayRead) {
  const auto ca = TestCa::create();
  FakeHttpsServer server(ca);
  // Sends the body back, so the answer proves that the file's content arrived.
  server.route("POST", "/up", [](const RecordedRequest& r) { return fake::Reply::text(200, "got " + r.body); });
  ServiceApp app(trusting(ca));
  write_text(app.cache() / "citius/peca.pdf", "peca");
  // The file really exists, so the refusal below cannot be due to a missing file.
  write_text(app.root() / "home/.ssh/id", "secret");
  EXPECT_EQ(app.ok("plugin:upload|upload",
                   {{"url", server.url("/up")}, {"filePath", (app.cache() / "citius/peca.pdf").string()}}),
            "got peca");
  EXPECT_EQ(app.err("plugin:upload|upload",
                    {{"url", server.url("/up")}, {"filePath", (app.root() / "home/.ssh/id").string()}}),
            "forbidden path: " + (app.root() / "home/.ssh/id").string());
  // One request in total: the forbidden file was refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace fw::services::testing
