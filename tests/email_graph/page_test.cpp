// The page's email_begin_graph: the authorize URL goes out through the
// application's opener (here a headless backend that plays the browser).
#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "src/email/commands/graph_commands.hpp"
#include "src/command/context.hpp"
#include "tests/email/cache/cache_fixture.hpp"
#include "tests/email_graph/fake_browser.hpp"
#include "tests/email_graph/graph_fixture.hpp"
#include "tests/framework/test_app.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::email::graph {
namespace {

using testing::FakeBrowser;
using testing::get;

// Opens URLs by handing them to the fake browser.
class BrowserBackend : public fw::headless::HeadlessBackend {
 public:
  // The browser is held by reference while the backend moves into the application, so the browser
  // must outlive the application.
  explicit BrowserBackend(FakeBrowser& browser) : browser_(browser) {}
  // A request for anything but a URL becomes an error, so a command that opened a file or folder
  // instead would make the test fail.
  std::expected<void, std::string> open(const fw::OpenRequest& request) override {
    if (request.kind != fw::OpenRequest::Kind::url) return std::unexpected(std::string("not a URL"));
    return browser_.opener()(request.target);
  }

 private:
  FakeBrowser& browser_;
};

class GraphPageCommands : public testing::GraphTest {};

TEST_F(GraphPageCommands, BeginOpensTheBrowserAndCancelDropsTheEntry) {
  fake.folder("", "F1", "Inbox", "inbox");
  // The fake browser hands over the state it found in the authorize URL, and the callback has to
  // repeat it to be accepted.
  FakeBrowser browser(fake, [](const std::string& state, int) {
    return std::vector<std::string>{get("/callback?code=abc&state=" + state)};
  });
  email::testing::TempDir dir;
  fw::Builder builder;
  // The connection is copied into the state here, so later changes to the fixture's connection
  // would not reach the commands. The path callback refers to dir, which is declared before the
  // application and so destroyed after it.
  builder.manage(EmailState::create([&]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); },
                                    std::make_shared<kestrova::testing::MemorySecretStore>(),
                                    std::make_shared<const Connection>(connection)));
  auto app = builder.build(fw::testing_app::small_context({}), std::make_unique<BrowserBackend>(browser));
  ASSERT_TRUE(app) << app.error();
  CommandContext ctx(*app);

  auto begun = page::email_begin_graph(ctx);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ((*begun)["address"], "ana@firma.pt");
  // This is the JSON the page receives, with its key order fixed by the comparison.
  EXPECT_EQ((*begun)["folders"].dump(), R"([{"id":"F1","name":"Inbox","checked":true}])");
  EXPECT_EQ(browser.answers(), std::vector<std::string>{std::string(kReplyPage)});
  EXPECT_TRUE(browser.url().starts_with(fake.identity_base() + "/common/oauth2/v2.0/authorize?"));

  const std::string id = (*begun)["pendingId"];
  auto cancelled = page::email_cancel_pending(ctx, id);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  // The outer result says whether the lookup worked, the inner optional whether an entry was
  // there. Success with nothing inside shows that the cancel dropped it.
  auto left = ctx.state<EmailState>().pending().take(id);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

}  // namespace
}  // namespace kestrova::email::graph
