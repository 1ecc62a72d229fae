// The Microsoft sign-in with a fake browser that follows the authorize URL
// to the loopback port, the profile address, the sign-in commands and the
// secret saver of the sync run.
#include "src/email/graph/sign_in.hpp"


#include <gtest/gtest.h>


#include "base/uuid.hpp"
#include "src/email/cache/cache.hpp"
#include "src/email/commands/graph_commands.hpp"
#include "tests/email/cache/cache_fixture.hpp"
#include "tests/email_graph/fake_browser.hpp"
#include "tests/email_graph/graph_fixture.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::email::graph {
namespace {

using testing::GraphTest;
using testing::kNow;
using testing::FakeBrowser;
using testing::Items;
using testing::get;
using testing::kNotFound;
using testing::query_of;
using testing::value_of;

// Follows a sign-in from the authorize URL to a stored secret. The opener receives the URL, the
// fake browser replays a scripted list of raw requests to the loopback port, and sign_in then
// exchanges the code and reads the profile address. The derived command fixture adds a cache and a
// secret store, to trace the secret through the pending entry to commit or cancel, and through the
// saver during a folder walk. Token answers are queued before the call that uses them, and the
// clock stays at kNow so expiry times compare exactly.
class GraphSignIn : public GraphTest {
 protected:
  // The fake also records profile and folder requests, so only token posts are kept, in the order
  // they arrived.
  std::vector<std::string> token_requests() {
    std::vector<std::string> out;
    for (auto& r : fake.requests())
      if (r.path == "/common/oauth2/v2.0/token") out.push_back(r.body);
    return out;
  }
};

TEST_F(GraphSignIn, WholeSignInThroughTheBrowser) {
  FakeBrowser browser(fake, [](const std::string& state, int) {
    // Three requests come before the real callback: another path, the callback path with the wrong
    // method, and a connection that sends nothing. None of them may end the wait, even though the
    // POST carries the right state.
    return std::vector<std::string>{get("/favicon.ico"), "POST /callback?code=x&state=" + state + " HTTP/1.1\r\n\r\n",
                                    "", get("/callback?code=abc&state=" + state)};
  });
  auto done = sign_in(connection, browser.opener());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->address, "ana@firma.pt");
  EXPECT_EQ(done->secret, (EmailSecret{EmailSecret::Graph{"RT-2", "AT-1", kNow + 3600}}));
  // The first two get the not-found answer, the silent connection gets nothing, and only the
  // accepted callback gets the closing page.
  EXPECT_EQ(browser.answers(), (std::vector<std::string>{kNotFound, kNotFound, "", std::string(kReplyPage)}));

  std::vector<std::string> names;
  for (auto& [k, v] : browser.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope",
                                             "code_challenge", "code_challenge_method", "prompt", "state"}));
  EXPECT_TRUE(browser.url().starts_with(fake.identity_base() + "/common/oauth2/v2.0/authorize?client_id="));
  const std::string redirect = value_of(browser.items(), "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  // 43 is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a character,
  // rounded up.
  EXPECT_EQ(value_of(browser.items(), "code_challenge").size(), 43u);
  EXPECT_EQ(value_of(browser.items(), "state").size(), 43u);
  EXPECT_EQ(value_of(browser.items(), "scope"), fake.server().origin() + "/Mail.Read offline_access");

  // The code went to the token endpoint with the verifier the fake checked.
  const auto forms = token_requests();
  ASSERT_EQ(forms.size(), 1u);
  // The form body has the same shape as a query, so a leading "?" lets the same reader split it.
  const auto form = query_of("?" + forms[0]);
  EXPECT_EQ(value_of(form, "code"), "abc");
  // The token endpoint must be given the same redirect address as the authorize URL, port
  // included.
  EXPECT_EQ(value_of(form, "redirect_uri"), redirect);
  EXPECT_EQ(value_of(form, "code_verifier").size(), 43u);
  EXPECT_EQ(forms[0].find("scope"), std::string::npos);
}

TEST_F(GraphSignIn, CallbacksWithoutAValidCodeEndTheSignIn) {
  // These are GETs on the callback path, so unlike a stray request they end the sign-in at once.
  // The state is missing or wrong in the first two. The others have the right state but no usable
  // code: an error answer, a name in the wrong case, a name without "=", and a code that stands
  // only in a header.
  const std::vector<std::function<std::string(const std::string&)>> callbacks = {
      [](const std::string&) { return get("/callback?code=abc"); },
      [](const std::string&) { return get("/callback?code=abc&state=forged"); },
      [](const std::string& s) { return get("/callback?error=access_denied&error_description=no&state=" + s); },
      [](const std::string& s) { return get("/callback?Code=abc&state=" + s); },
      [](const std::string& s) { return get("/callback?code&state=" + s); },
      [](const std::string& s) { return "GET /callback?state=" + s + " HTTP/1.1\r\nX: ?code=1\r\n\r\n"; },
  };
  for (const auto& callback : callbacks) {
    FakeBrowser browser(fake, [&](const std::string& state, int) { return std::vector<std::string>{callback(state)}; });
    auto done = sign_in(connection, browser.opener());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Microsoft sign-in did not return a code");
    EXPECT_EQ(browser.answers(), std::vector<std::string>{""});  // closed, no page
  }
  // Not one of the six reached the token endpoint, so a code that comes with a wrong state is
  // never exchanged.
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(GraphSignIn, CodeIsDecodedOnceAndEncodedAgain) {
  // "a+b%2Fc" is decoded to "a b/c" and encoded again as "a%20b%2Fc". An empty code is still a
  // code and is sent. "%zz" is no valid escape, so it stays as text and its percent sign becomes
  // "%25". The closing "&" makes sure the whole value is compared.
  for (const auto& [sent, form] : std::vector<std::pair<std::string, std::string>>{
           {"a+b%2Fc", "code=a%20b%2Fc&"}, {"", "code=&"}, {"%zz", "code=%25zz&"}}) {
    // The fake outlives each round, and the count of token requests below is per round.
    fake.server().clear_requests();
    FakeBrowser browser(fake, [&](const std::string& state, int) {
      // A second code parameter is added to show that the first one is used.
      return std::vector<std::string>{get("/callback?code=" + sent + "&code=second&state=" + state)};
    });
    ASSERT_TRUE(sign_in(connection, browser.opener()));
    ASSERT_EQ(token_requests().size(), 1u);
    EXPECT_NE(token_requests()[0].find(form), std::string::npos) << token_requests()[0];
  }
}

TEST_F(GraphSignIn, FailuresAfterTheCallback) {
  auto callback = [](const std::string& state, int) {
    return std::vector<std::string>{get("/callback?code=abc&state=" + state)};
  };
  {
    fake.queue_token(400, R"({"error":"invalid_grant"})");
    FakeBrowser browser(fake, callback);
    EXPECT_EQ(sign_in(connection, browser.opener()).error(), "Microsoft token request failed");
    // The browser's answer waits for the exchange, so when that fails the connection closes
    // without a page.
    EXPECT_EQ(browser.answers(), std::vector<std::string>{""});
  }
  {
    // The page is shown once the code is exchanged, even if the profile then fails.
    fake.profile(R"({"mail":null,"userPrincipalName":"u@x.pt"})");
    FakeBrowser browser(fake, callback);
    EXPECT_EQ(sign_in(connection, browser.opener()).error(), "Microsoft profile has no mailbox address");
    EXPECT_EQ(browser.answers(), std::vector<std::string>{std::string(kReplyPage)});
  }
  // When the opener fails, its text is returned unchanged and the sign-in does not go on to wait
  // for a callback.
  auto refused = sign_in(connection, [](const std::string&) -> Result<void> {
    return std::unexpected("xdg-open failed: exit status: 3");
  });
  EXPECT_EQ(refused.error(), "xdg-open failed: exit status: 3");
}

TEST_F(GraphSignIn, TheWaitForTheBrowserIsBounded) {
  SignInOptions options;
  // The limit is kept short because this test really waits until it runs out.
  options.limit = std::chrono::milliseconds(300);
  // The opener reports success but nothing ever connects to the port.
  auto silent = sign_in(connection, [](const std::string&) -> Result<void> { return {}; }, options);
  EXPECT_EQ(silent.error(), "Microsoft sign-in timed out");

  // Only requests other than the callback arrive: the limit still ends it.
  FakeBrowser browser(fake, [](const std::string&, int) { return std::vector<std::string>{get("/favicon.ico")}; });
  EXPECT_EQ(sign_in(connection, browser.opener(), options).error(), "Microsoft sign-in timed out");
  EXPECT_EQ(browser.answers(), std::vector<std::string>{kNotFound});
}

TEST_F(GraphSignIn, SignInsAtOnceHaveTheirOwnPorts) {
  auto callback = [](const std::string& state, int) {
    return std::vector<std::string>{get("/callback?code=abc&state=" + state)};
  };
  // Both browsers share one fake server and one connection, so only the port and the state keep
  // the two sign-ins apart.
  FakeBrowser first(fake, callback), second(fake, callback);
  // The async policy puts each sign-in on its own thread. A deferred one would run inside get(),
  // one after the other, and the test would no longer show them overlapping.
  auto a = std::async(std::launch::async, [&] { return sign_in(connection, first.opener()); });
  auto b = std::async(std::launch::async, [&] { return sign_in(connection, second.opener()); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // The port is part of the redirect address, so different addresses mean different ports.
  EXPECT_NE(value_of(first.items(), "redirect_uri"), value_of(second.items(), "redirect_uri"));
  EXPECT_NE(value_of(first.items(), "state"), value_of(second.items(), "state"));
  EXPECT_EQ(first.answers(), std::vector<std::string>{std::string(kReplyPage)});
  EXPECT_EQ(second.answers(), std::vector<std::string>{std::string(kReplyPage)});
}

TEST_F(GraphSignIn, ProfileAddress) {
  struct Case {
    std::string body;
    int status;
    std::string expected;  // the address or the error text
  };
  // The address is kept exactly as received, with its case and trailing blank. The user principal
  // name is used only when "mail" is absent: a null or a number there is an error and does not
  // fall back. A body that is not an object has no address either, and a failed status keeps its
  // own text.
  const std::vector<Case> cases = {
      {R"({"mail":"Ana@Firma.pt ","userPrincipalName":"u@x"})", 200, "Ana@Firma.pt "},
      {R"({"userPrincipalName":"u@x.pt"})", 200, "u@x.pt"},
      {R"({"mail":null,"userPrincipalName":"u@x.pt"})", 200, "Microsoft profile has no mailbox address"},
      {R"({"mail":5})", 200, "Microsoft profile has no mailbox address"},
      {R"([])", 200, "Microsoft profile has no mailbox address"},
      {R"({})", 401, "Microsoft Graph returned 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    fake.profile(c.body, c.status);
    auto address = profile_address(connection, "AT-1");
    // The address and the error text share one expected column, so either outcome is compared the
    // same way.
    EXPECT_EQ(address ? *address : address.error(), c.expected) << c.body;
  }
  EXPECT_EQ(fake.requests().at(0).target, "/v1.0/me?$select=mail,userPrincipalName");
}

// The commands, on a real cache file and an in-memory secret store.
class GraphSignInCommands : public GraphSignIn {
 protected:
  // The base fixture has already set up the connection when it is copied here, so a test that
  // changes it later would not affect the commands. Folder F3 sits below F1, which gives the
  // listing a path with two parts.
  GraphSignInCommands()
      : store(std::make_shared<kestrova::testing::MemorySecretStore>()),
        state(EmailState::create([this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); },
                                 store, std::make_shared<const Connection>(connection))) {
    fake.folder("", "F1", "Inbox", "inbox");
    fake.folder("", "F2", "Lixo", "junkemail");
    fake.folder("F1", "F3", "Clientes");
  }
  Opener browser_for(FakeBrowser& browser) { return browser.opener(); }

  // The order of these members matters: the state is built from the store, and its path callback
  // reads dir, so both must be built before it and destroyed after it.
  email::testing::TempDir dir;
  std::shared_ptr<kestrova::testing::MemorySecretStore> store;
  EmailState state;
};

TEST_F(GraphSignInCommands, BeginKeepsTheSignInUntilCommitOrCancel) {
  // The sign-in's token is about to expire: the folder listing refreshes it,
  // and the refreshed secret is the one kept.
  fake.queue_token(200, R"({"access_token":"AT-1","expires_in":30})");
  FakeBrowser browser(fake, [](const std::string& state, int) {
    return std::vector<std::string>{get("/callback?code=abc&state=" + state)};
  });
  // A fixed id source takes the place of the random one, so the whole answer can be compared as
  // text.
  auto begun = commands::begin_graph(state, browser.opener(), {}, [] { return std::string("p-1"); });
  ASSERT_TRUE(begun) << begun.error();
  // Folders come in listing order, named by path. The one with the well-known name "junkemail" is
  // offered unchecked.
  EXPECT_EQ(begun->dump(),
            R"({"pendingId":"p-1","address":"ana@firma.pt","folders":[{"id":"F1","name":"Inbox","checked":true},)"
            R"({"id":"F2","name":"Lixo","checked":false},{"id":"F3","name":"Inbox/Clientes","checked":true}]})");
  auto kept = state.pending().take("p-1");
  ASSERT_TRUE(kept && *kept);
  // The first token had 30 seconds left, inside the one-minute margin, so it was refreshed before
  // the listing. The fake's normal answer then gave RT-2 and a full hour.
  EXPECT_EQ((*kept)->secret, (EmailSecret::Graph{"RT-2", "AT-1", kNow + 3600}));
  // The entry was taken out above to look at it, so it goes back under the same id for the steps
  // below.
  ASSERT_TRUE(state.pending().insert("p-1", std::move(**kept)));

  // cancel: case-sensitive, idempotent, null every time.
  for (std::string id : {"P-1", "nope", "p-1", "p-1"}) {
    auto r = commands::cancel_pending(state, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  commands::CommitArgs args;
  args.pending_id = "p-1";
  args.provider = "graph";
  args.folder_ids = {"F1"};
  // A commit after the cancel fails, and the store stays empty.
  EXPECT_EQ(commands::commit_mailbox(state, *store, args).error(), "microsoft sign-in expired");
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(GraphSignInCommands, APendingIdIsALowerCaseV4UuidAndCommitStoresTheSecret) {
  fake.queue_token(200, R"({"access_token":"AT-1","expires_in":3600})");  // no refresh token
  FakeBrowser browser(fake, [](const std::string& state, int) {
    return std::vector<std::string>{get("/callback?code=abc&state=" + state)};
  });
  // With no id source given, the command makes its own id, which is checked below.
  auto begun = commands::begin_graph(state, browser.opener());
  ASSERT_TRUE(begun) << begun.error();
  const std::string id = (*begun)["pendingId"];
  auto uuid = base::Uuid::parse_hyphenated(id);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  // Ids are compared with case, as the cancel test shows, so the lower-case form has to be the one
  // handed out.
  EXPECT_EQ(uuid->to_lower(), id);

  commands::CommitArgs args;
  args.pending_id = id;
  args.provider = "graph";
  args.folder_ids = {"F1", "F3"};
  auto committed = commands::commit_mailbox(state, *store, args);
  ASSERT_TRUE(committed) << committed.error();
  // The secret is stored under the id of the new account, not under the pending id.
  auto secret = secrets::load(*store, (*committed)["id"].get<std::string>());
  ASSERT_TRUE(secret && *secret);
  // An hour is left, so the listing did not refresh the token, and the missing refresh token is
  // kept as an empty string.
  EXPECT_EQ(**secret, (EmailSecret{EmailSecret::Graph{"", "AT-1", kNow + 3600}}));
}

TEST_F(GraphSignInCommands, SecretSaverWritesOnlyForAnExistingAccount) {
  // The account row has to exist first, because the saver looks for it before it writes.
  ASSERT_TRUE(state.with_db([](const cache::Db& db) { return cache::insert_account(db, "acc-1", "graph", "a@x", {}); }));
  const EmailSecret rotated{EmailSecret::Graph{"RT-9", "AT-9", kNow + 3600}};
  auto saver = commands::graph_secret_saver(state, *store, "acc-1");
  ASSERT_TRUE(saver(rotated));
  EXPECT_EQ(secrets::load(*store, "acc-1").value(), rotated);

  // Disconnected while the run was under way: nothing is written back.
  ASSERT_TRUE(secrets::remove(*store, "acc-1"));
  ASSERT_TRUE(state.with_db([](const cache::Db& db) { return cache::delete_account(db, "acc-1"); }));
  // The saver still reports success, so a run is not failed by the user disconnecting; it just
  // leaves the store empty.
  ASSERT_TRUE(saver(rotated));
  EXPECT_EQ(store->size(), 0u);

  // A walk whose token rotates keeps the new one even though it then fails.
  ASSERT_TRUE(state.with_db([](const cache::Db& db) { return cache::insert_account(db, "acc-2", "graph", "b@x", {}); }));
  // The folder listing fails with a 503, which is not retried, but the token refresh comes before
  // it and succeeds.
  fake.fail_next("/v1.0/me/mailFolders", 503);
  WalkInput in;
  // The expiry equals the current time, so the token is due and the walk must refresh it first.
  in.secret = EmailSecret{EmailSecret::Graph{"RT-1", "AT-old", kNow}};
  in.chosen = {"F1"};
  auto walked = sync_folders(connection, in, commands::graph_secret_saver(state, *store, "acc-2"));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text, "Microsoft Graph returned 503 Service Unavailable");
  auto stored = secrets::load(*store, "acc-2");
  ASSERT_TRUE(stored && *stored);
  // The saver ran as soon as the token had changed, not at the end of the walk. Had it waited for
  // success, RT-2 would have been lost with the failure and the store would hold nothing for this
  // account.
  EXPECT_EQ(std::get<EmailSecret::Graph>((*stored)->value).refresh_token, "RT-2");
}

}  // namespace
}  // namespace kestrova::email::graph
