// The mailbox probe, folder, test and settings commands against Dovecot and
// the scripted fake server.
#include <gtest/gtest.h>

#include "src/email/commands/mailbox_commands.hpp"
#include "tests/email/cache/cache_fixture.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/fake_imap_server.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::email::commands {
namespace {

using Json = nlohmann::ordered_json;
using kestrova::testing::FakeImapServer;

// Calls the command functions directly, with no driver between. Member order matters: the CA must
// exist before the server built from it, and the directory and secret store before the state. The
// constructor body runs after all of them and makes IMAP connections trust the test CA.
class MailboxCommands : public ::testing::Test {
 protected:
  MailboxCommands() {
    imap::Options options;
    options.extra_roots_pem = ca.pem();
    state.set_imap_options(options);
  }
  // A wrong password still yields an id, which the login failure test relies on. If the commit
  // itself fails, the result is an empty string.
  std::string commit(const std::string& host, const std::string& password, std::vector<std::string> folders) {
    CommitArgs args{std::nullopt, std::nullopt, "imap", "ana@firma.pt", host, server.user(), password,
                    std::string("2025-01-01"), std::move(folders)};
    auto status = commit_mailbox(state, *secrets, args);
    EXPECT_TRUE(status) << status.error();
    return status ? (*status)["id"].get<std::string>() : std::string();
  }
  AccountRow row(const std::string& id) { return find_account(state, id).value(); }

  kestrova::testing::TestCa ca = kestrova::testing::TestCa::create();
  kestrova::testing::Dovecot server{ca};
  testing::TempDir dir;
  std::shared_ptr<kestrova::testing::MemorySecretStore> secrets =
      std::make_shared<kestrova::testing::MemorySecretStore>();
  EmailState state = EmailState::create(
      [d = dir.path()]() -> std::expected<std::filesystem::path, std::string> { return d; }, secrets);
};

TEST_F(MailboxCommands, ProbeOffersDefaultsAndStoresNothing) {
  EmailState fresh = EmailState::create(
      [d = dir.path() / "other"]() -> std::expected<std::filesystem::path, std::string> { return d; }, secrets);
  // The padded host and username must be trimmed for the login to succeed.
  auto folders = probe_imap(*secrets, state.imap_options(), "ana@firma.pt", " " + server.host() + " ",
                            " " + server.user(), server.password(), std::nullopt);
  ASSERT_TRUE(folders) << folders.error();
  for (const auto& f : *folders) {
    EXPECT_EQ(f["id"], f["name"]);
    EXPECT_EQ(f["checked"], f["id"] != "Junk" && f["id"] != "Trash") << f.dump();
  }
  EXPECT_EQ(folders->size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other"));
  EXPECT_EQ(secrets->size(), 0u);
}

TEST_F(MailboxCommands, ProbeUsesAStoredPasswordOnlyForItsOwnServer) {
  const std::string id = commit(server.host(), server.password(), {"INBOX", "Junk"});
  // Blank fields count as empty, so host, username and password all come from the secret stored
  // under the id.
  auto folders = probe_imap(*secrets, state.imap_options(), "", "  ", " ", "", id);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->size(), 4u);
  for (const auto& f : *folders)  // the defaults, whatever the account chose
    if (f["id"] == "Junk") EXPECT_EQ(f["checked"], false);

  // The stored password belongs to another host, so it does not fill in for the empty field here.
  // Zero connections at the fake show that the refusal comes before anything is sent.
  FakeImapServer elsewhere(ca, {});
  EXPECT_EQ(probe_imap(*secrets, state.imap_options(), "ana@firma.pt", elsewhere.host(), "ana", "", id).error(),
            "password is required");
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_EQ(probe_imap(*secrets, state.imap_options(), "ana@firma.pt", "", "ana", "", std::nullopt).error(),
            "password is required");
  // An id with no secret gets its own error although the password is empty too: the secret is
  // looked up before a password is demanded.
  EXPECT_EQ(probe_imap(*secrets, state.imap_options(), "ana@firma.pt", "", "ana", "", "unknown").error(),
            "mailbox secret is missing");
}

TEST_F(MailboxCommands, FolderListChecksExactlyTheChosenIds) {
  // The chosen ids need not match the server's folders: Gone and inbox are accepted at commit and
  // must not add a checked entry to the list.
  const std::string id = commit(server.host(), server.password(), {"INBOX", "Junk", "Gone", "inbox"});
  auto list = list_mailbox_folders(state, id);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["address"], "ana@firma.pt");
  EXPECT_EQ((*list)["syncSince"], "2025-01-01");
  for (const auto& f : (*list)["folders"]) EXPECT_EQ(f["checked"], f["id"] == "INBOX" || f["id"] == "Junk") << f.dump();
  EXPECT_EQ(list_mailbox_folders(state, "nope").error(), "mailbox not found");
}

TEST_F(MailboxCommands, TestSetsTheStatusAndLeavesTheLastRun) {
  const std::string id = commit(server.host(), "wrong", {"INBOX"});
  EXPECT_EQ(test_mailbox(state, id).error(),
            "IMAP login failed: server refused the command: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(row(id).status, "needs_reauth");
  EXPECT_EQ(row(id).last_sync_at, std::nullopt);
  // The password mended by a new commit: the test passes again.
  CommitArgs mend{id, std::nullopt, "imap", "ana@firma.pt", server.host(), server.user(), server.password(),
                  std::nullopt, {"INBOX"}};
  ASSERT_TRUE(commit_mailbox(state, *secrets, mend));
  // The mend was committed under the same id, so it replaced this account's password, and the
  // passing test turns needs_reauth back into ok.
  EXPECT_EQ(test_mailbox(state, id).value(), nullptr);
  EXPECT_EQ(row(id).status, "ok");
  EXPECT_EQ(row(id).last_sync_at, std::nullopt);

  ASSERT_TRUE(secrets::remove(*secrets, id));
  // Set by hand because the passing test above left ok; the last check then shows that failing for
  // want of a secret does not clear the mark.
  ASSERT_TRUE(state.with_db([&](const cache::Db& db) { return cache::set_status(db, id, "needs_reauth", false); }));
  EXPECT_EQ(test_mailbox(state, id).error(), "mailbox secret is missing");
  EXPECT_EQ(row(id).status, "needs_reauth");
}

TEST_F(MailboxCommands, TestPassesWhenLogoutFails) {
  // Two scripts for two connections, one per call below. The first answers LOGOUT with NO, the
  // second closes the connection instead. A login that succeeded is enough for the test to pass
  // both times.
  FakeImapServer fake(ca, {{{"LOGIN \"ana\" \"pw\"", {"{tag} OK in"}}, {"LOGOUT", {"{tag} NO never"}}},
                           {{"LOGIN \"ana\" \"pw\"", {"{tag} OK in"}}, {"LOGOUT", {FakeImapServer::kClose}}}});
  // A keychain item without an account row: tested all the same.
  ASSERT_TRUE(secrets::save(*secrets, "loose", EmailSecret{EmailSecret::Imap{"ana", "pw", fake.host()}}));
  EXPECT_EQ(test_mailbox(state, "loose").value(), nullptr);
  EXPECT_EQ(test_mailbox(state, "loose").value(), nullptr);
}

TEST_F(MailboxCommands, SettingsNeverCarryThePassword) {
  const std::string id = commit(server.host(), server.password(), {"Sent", "INBOX", "Arquivo"});
  auto settings = mailbox_settings(state, id);
  ASSERT_TRUE(settings) << settings.error();
  // The folders were committed as Sent, INBOX, Arquivo and come back sorted. ordered_json keeps
  // keys in insertion order, so comparing the text fixes the key order as well as the values.
  EXPECT_EQ(settings->dump(), Json({{"address", "ana@firma.pt"}, {"provider", "imap"}, {"host", server.host()},
                                    {"username", server.user()}, {"syncSince", "2025-01-01"},
                                    {"folderIds", {"Arquivo", "INBOX", "Sent"}}})
                                  .dump());
  EXPECT_EQ(settings->dump().find(server.password()), std::string::npos);
  ASSERT_TRUE(secrets::remove(*secrets, id));
  EXPECT_EQ(mailbox_settings(state, id).error(), "mailbox secret is missing");
  // This id has neither a row nor a secret; that the account error wins shows the row is looked up
  // first.
  EXPECT_EQ(mailbox_settings(state, "nope").error(), "mailbox not found");
}

}  // namespace
}  // namespace kestrova::email::commands
