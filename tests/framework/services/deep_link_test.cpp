/*
 * Checks how links passed on the command line are picked out and handed to the page. The
 * end-to-end cases build a small application that grants one command to one window, run it on a
 * second thread, send a single call and read the first message delivered. The link filter and the
 * reader of configured schemes are also tested directly, without an application.
 */
#include "framework/services/deep_link.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"

namespace fw::deep_link {
namespace {

Context context_with_scheme() {
  ResolvedAccess access;
  AccessEntry local;
  local.windows.push_back(Glob::parse("main").value());
  access.allowed_commands["plugin:deep-link|get_current"] = {local};
  Context context;
  context.identity = {"Test", "1.0.0", "test.deep.link"};
  WindowConfig window;
  context.windows.push_back(window);
  context.frontend_url = base::url::parse("https://app.example/").value();
  context.development_url = base::url::parse("http://localhost:3001/").value();
  context.plugin_settings["deep-link"] = Json{{"desktop", {{"schemes", {"kestrova"}}}}};
  context.authority = std::make_shared<AccessAuthority>(AccessAuthority::create({}, std::move(access)).value());
  return context;
}

// Answers get_current for an application started with `args`.
Json current_for(std::vector<std::string> args) {
  Builder builder;
  builder.plugin(plugin(std::move(args)));
  auto backend = std::make_unique<headless::HeadlessBackend>();
  // Ownership moves into the application in the next statement, so this raw pointer is valid only
  // while the application lives.
  auto* driver = backend.get();
  auto app = builder.build(context_with_scheme(), std::move(backend));
  EXPECT_TRUE(app);
  // Running blocks until exit, so it needs its own thread; the exit below must come before the
  // join, or the join would wait forever.
  std::thread loop([&] { app->run(); });
  EXPECT_TRUE(driver->wait_ready(std::chrono::seconds(5)));
  IpcMessage call;
  call.cmd = "plugin:deep-link|get_current";
  call.callback = 1;
  call.window = call.webview = "main";
  call.page_url = "https://app.example/";
  driver->send(call);
  EXPECT_TRUE(driver->wait_delivered(1, std::chrono::seconds(5)));
  auto delivered = driver->delivered();
  app->exit(0);
  loop.join();
  EXPECT_EQ(delivered.at(0).message.kind, Outgoing::Kind::answer_ok);
  return delivered.at(0).message.value;
}

TEST(DeepLink, GetCurrentAnswersTheLinksOfTheFirstStart) {
  EXPECT_EQ(current_for({"/usr/bin/kestrova", "kestrova://case/12", "--background", "kestrova://x"}),
            Json({"kestrova://case/12", "kestrova://x"}));
  EXPECT_EQ(current_for({"/usr/bin/kestrova"}), Json(nullptr));
  // The first argument is the program path and is skipped even when it looks like a link.
  EXPECT_EQ(current_for({"kestrova://the-program-path-itself"}), Json(nullptr));
}

TEST(DeepLink, LinksAreMatchedByteForByte) {
  const std::vector<std::string> schemes{"kestrova"};
  // Case, both slashes and the starting position must match, while a link with nothing after the
  // slashes, or with a space, is kept unchanged.
  const std::vector<std::string> args{"KESTROVA://x", "kestrova:/x", "kestrova://", "kestrova:", "xkestrova://a",
                                      "kestrova://a b"};
  EXPECT_EQ(links_among(args, schemes), (std::vector<std::string>{"kestrova://", "kestrova://a b"}));
}

TEST(DeepLink, SchemesComeFromTheServiceSettings) {
  Context context;
  EXPECT_TRUE(schemes(context).empty());
  // The number and the empty string are dropped without spoiling the valid entry.
  context.plugin_settings["deep-link"] = Json{{"desktop", {{"schemes", {"kestrova", 3, ""}}}}};
  EXPECT_EQ(schemes(context), std::vector<std::string>{"kestrova"});
  // A setting of the wrong shape yields no schemes rather than an exception.
  context.plugin_settings["deep-link"] = Json{{"desktop", "kestrova"}};
  EXPECT_TRUE(schemes(context).empty());
}

}  // namespace
}  // namespace fw::deep_link
