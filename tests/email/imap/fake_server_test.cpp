// The IMAP transport against a scripted server: the exact commands of a
// sync, and the replies a real server does not give.
#include <gtest/gtest.h>

#include <netdb.h>

#include "src/email/imap/client.hpp"
#include "tests/support/fake_imap_server.hpp"
#include "tests/support/silent_listener.hpp"

namespace kestrova::email::imap {
namespace {

using testing::FakeImapServer;
using testing::ImapScript;
using namespace std::chrono_literals;

const std::string kLogin = "LOGIN \"ana\" \"p\\\"w\\\\\"";

// Tests hand the same number to fetch_line as the UID, so Subject and UID can be checked against
// each other.
std::string message(int n) {
  return "From: Tribunal <t@tribunal.pt>\r\nSubject: Aviso " + std::to_string(n) + "\r\n\r\ncorpo " +
         std::to_string(n) + "\r\n";
}

// GoogleTest builds a new fixture for each test, so each test has its own CA, and the server made
// from it is trusted through options().
class FakeImap : public ::testing::Test {
 protected:
  testing::TestCa ca = testing::TestCa::create();
  // The limits are short so that a script that stalls ends in an error within seconds. Tests that
  // wait for the timeout on purpose lower the inactivity limit further.
  Options options() const { return {ca.pem(), 2s, 2s}; }
  std::expected<Connection, std::string> open(FakeImapServer& server) {
    return connect(server.host(), "ana", "p\"w\\", options());
  }
};

// Each script entry pairs an expected command with the reply lines to send, and {tag} stands for
// the tag of the client's command. The search reply 3 9 7 9 is unsorted and holds 9 twice, yet the
// fetch must ask for 9,7,3: highest first, without repeats.
TEST_F(FakeImap, TranscriptOfAFolderSync) {
  FakeImapServer server(ca, {{
      {kLogin, {"{tag} OK [CAPABILITY IMAP4rev1] Logged in"}},
      {"LIST \"\" *", {"* LIST (\\HasNoChildren) \"/\" INBOX", "{tag} OK done"}},
      {"SELECT \"INBOX\"", {"* 3 EXISTS", "* OK [UIDVALIDITY 77] ok", "* OK [UIDNEXT 10] ok",
                            "* FLAGS (\\Seen \\Deleted)", "{tag} OK [READ-WRITE] selected"}},
      {"UID SEARCH ALL", {"* SEARCH 3 9 7 9", "{tag} OK searched"}},
      {"UID FETCH 9,7,3 BODY.PEEK[]",
       {FakeImapServer::fetch_line(1, 3, message(3)),
        "* 2 FETCH (UID 7 FLAGS ())",                       // no body: expunged meanwhile
        "* 4 FETCH (BODY[] NIL)",                           // no UID
        FakeImapServer::fetch_line(5, 11, message(11)),     // not asked for
        FakeImapServer::fetch_line(3, 9, message(9)), "{tag} OK fetched"}},
      {"LOGOUT", {"* BYE bye", "{tag} OK bye"}},
  }});
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  auto folders = list_folders(*connection);
  ASSERT_TRUE(folders) << folders.error();
  auto synced = sync_folder(*connection, "INBOX", std::nullopt, std::nullopt, 40);
  ASSERT_TRUE(synced) << synced.error();
  // Logging out before the commands are read puts LOGOUT into the list compared below.
  logout(std::move(*connection));

  EXPECT_EQ(server.commands(), (std::vector<std::string>{kLogin, "LIST \"\" *", "SELECT \"INBOX\"", "UID SEARCH ALL",
                                                         "UID FETCH 9,7,3 BODY.PEEK[]", "LOGOUT"}));
  // Of the five FETCH replies, two have both a UID that was asked for and a body. The other three
  // are passed over without failing the sync.
  ASSERT_EQ(synced->fetched.size(), 2u);  // the server's order
  EXPECT_EQ(synced->fetched[0].uid, "3");
  EXPECT_EQ(synced->fetched[1].uid, "9");
  EXPECT_EQ(synced->fetched[1].folder, "INBOX");
  EXPECT_EQ(synced->fetched[1].parsed.subject, "Aviso 9");
  const std::string raw = message(9);
  // The raw bytes must equal what the server sent, line ends included.
  EXPECT_EQ(synced->fetched[1].raw, Bytes(raw.begin(), raw.end()));
  // The cursor follows the UIDs asked for: 9 is the highest and 3 the lowest, so UID 7 counts as
  // done although it came without a body.
  EXPECT_EQ(synced->state, (FolderState{77, 9, 3, std::nullopt}));
}

// Three syncs of one folder share a connection, so the script must list their commands in this
// order. The quote inside the path is escaped like the one in the password, and the stored form
// 2025-07-01 becomes 01-Jul-2025 in the search.
TEST_F(FakeImap, BudgetAndDateShapeTheCommands) {
  FakeImapServer server(ca, {{
      {kLogin, {"{tag} OK in"}},
      {"SELECT \"A/B\\\"c\"", {"{tag} OK selected"}},  // no UIDVALIDITY: 0
      {"UID SEARCH SINCE 01-Jul-2025", {"* SEARCH 1 2 3 4 5 6", "{tag} OK"}},
      {"UID FETCH 6,1 BODY.PEEK[]", {FakeImapServer::fetch_line(1, 6, message(6)), "{tag} OK"}},
      {"SELECT \"A/B\\\"c\"", {"{tag} OK selected"}},
      {"UID SEARCH ALL", {"* SEARCH", "{tag} OK"}},
      {"SELECT \"A/B\\\"c\"", {"* OK [UIDVALIDITY 5] x", "{tag} OK"}},
  }});
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  // A stored 0 continues under a server without UIDVALIDITY.
  auto kept = sync_folder(*connection, "A/B\"c", FolderState{0, 5, 2, std::string("9-9")}, "2025-07-01", 2);
  ASSERT_TRUE(kept) << kept.error();
  // The script answers for UID 6 alone. UID 1 was asked for, so the back-fill still moves down to
  // 1.
  EXPECT_EQ(kept->fetched.size(), 1u);
  EXPECT_EQ(kept->state, (FolderState{0, 6, 1, std::nullopt}));
  // Nothing to fetch: no FETCH, back-fill ends.
  auto empty = sync_folder(*connection, "A/B\"c", kept->state, std::nullopt, 40);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->fetched.empty());
  EXPECT_EQ(empty->state, (FolderState{0, 6, 0, std::nullopt}));
  // An invalid stored date fails after SELECT, before any search.
  auto bad_date = sync_folder(*connection, "A/B\"c", std::nullopt, "2025-13-01", 40);
  EXPECT_EQ(bad_date.error(), "sync date must be YYYY-MM-DD");
  // Seven commands are one LOGIN, three SELECTs, two searches and one FETCH. The last SELECT
  // belongs to the bad date, so no search followed it.
  EXPECT_EQ(server.commands().size(), 7u);
  // A path with a line break is refused before anything is sent.
  EXPECT_EQ(sync_folder(*connection, "A\nB", std::nullopt, std::nullopt, 40).error(), kLineBreak);
  EXPECT_EQ(server.commands().size(), 7u);
}

// The failing syncs run one after another on the same connection. A refused SELECT must therefore
// leave it usable for the next folder.
TEST_F(FakeImap, FolderFailuresReturnNothing) {
  FakeImapServer server(ca, {{
      {kLogin, {"{tag} OK in"}},
      {"SELECT \"Gone\"", {"{tag} NO [NONEXISTENT] Mailbox doesn't exist: Gone"}},
      {"SELECT \"INBOX\"", {"* OK [UIDVALIDITY 1] x", "{tag} OK"}},
      {"UID SEARCH ALL", {"* SEARCH 1 2", "{tag} OK"}},
      {"UID FETCH 2,1 BODY.PEEK[]",
       {FakeImapServer::fetch_line(1, 1, message(1)), FakeImapServer::fetch_line(2, 2, "not a message at all"),
        "{tag} OK"}},
      {"SELECT \"INBOX\"", {"* OK [UIDVALIDITY 1] x", "{tag} OK"}},
      {"UID SEARCH ALL", {"* SEARCH 1 x", "{tag} OK"}},
      {"SELECT \"INBOX\"", {"* OK [UIDVALIDITY 1] x", "{tag} OK"}},
      {"UID SEARCH ALL", {"* SEARCH 1", "{tag} OK"}},
      {"UID FETCH 1 BODY.PEEK[]", {"* 1 FETCH (UID 1 BODY[] {99}", "short)", "{tag} OK"}},
  }});
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  // A tagged NO reads as "refused the command", with the server's own text after it, code
  // included.
  EXPECT_EQ(sync_folder(*connection, "Gone", std::nullopt, std::nullopt, 40).error(),
            "server refused the command: [NONEXISTENT] Mailbox doesn't exist: Gone");
  // UID 1 arrived in good order, but the bad UID 2 fails the whole sync. No state is returned, so
  // the caller has no cursor that would step over the unreadable message.
  EXPECT_EQ(sync_folder(*connection, "INBOX", std::nullopt, std::nullopt, 40).error(), "unreadable message");
  // The x in the search reply is not a number. Taking just the 1 would give an incomplete list,
  // from which a wrong cursor would be worked out.
  EXPECT_EQ(sync_folder(*connection, "INBOX", std::nullopt, std::nullopt, 40).error(), kUnreadable);
  // A literal longer than what follows holds the reply open until the
  // server goes quiet: the inactivity limit ends it.
  auto cut = sync_folder(*connection, "INBOX", std::nullopt, std::nullopt, 40);
  EXPECT_FALSE(cut);
}

// Flags are matched whole: \Spam, \Junk and \Trash leave a folder unchecked, while \Spammy does
// not. \Noselect drops the folder from the list, as it cannot be opened. INBOX.Trash has no flags
// and is unchecked by its name, and the ten-byte literal holds "Processo 1".
TEST_F(FakeImap, ListRepliesAsServersSendThem) {
  FakeImapServer server(ca, {{
      {kLogin, {"{tag} OK in"}},
      {"LIST \"\" *",
       {"* LIST (\\HasChildren \\Noselect) \".\" Public", "* LIST (\\HasNoChildren) \".\" INBOX",
        "* LIST (\\HasNoChildren \\Spam) \".\" \"Caixa\"", "* LIST (\\Spammy) \".\" Lixo2",
        "* LIST (\\Junk) \".\" Arquivo", "* LIST (\\Trash) \".\" Papeis", "* LIST (\\Sent) \".\" \"Enviados agora\"",
        "* LIST () \".\" INBOX.Trash", "* LIST () \".\" {10}", "Processo 1", "* LIST () \".\" INBOX",
        "{tag} OK done"}},
      {"LOGOUT", {"{tag} NO not now"}},
  }});
  auto folders = list_folder_choices(server.host(), "ana", "p\"w\\", options());
  ASSERT_TRUE(folders) << folders.error();
  // The order is the server's, and INBOX appears twice because it was listed twice: repeats are
  // not merged.
  const std::vector<FolderChoice> want = {
      {"INBOX", "INBOX", true},         {"Caixa", "Caixa", false},
      {"Lixo2", "Lixo2", true},         {"Arquivo", "Arquivo", false},
      {"Papeis", "Papeis", false},      {"Enviados agora", "Enviados agora", true},
      {"INBOX.Trash", "INBOX.Trash", false}, {"Processo 1", "Processo 1", true},
      {"INBOX", "INBOX", true},
  };
  EXPECT_EQ(*folders, want);
  // The script answers LOGOUT with NO, and the folders are returned all the same.
  EXPECT_EQ(server.commands().back(), "LOGOUT");
}

// Each inner list is the script of one connection, used in the order the connections are made: a
// listing, a plain login, and a listing that fails.
TEST_F(FakeImap, LogoutOutcomeIsIgnoredAndAListFailureSendsNoLogout) {
  FakeImapServer server(ca, {
      {{kLogin, {"{tag} OK in"}}, {"LIST \"\" *", {"{tag} OK nothing"}}, {"LOGOUT", {FakeImapServer::kClose}}},
      {{kLogin, {"{tag} OK in"}}, {"LOGOUT", {"{tag} BAD no"}}},
      {{kLogin, {"{tag} OK in"}}, {"LIST \"\" *", {"{tag} BAD [CLIENTBUG] nope"}}},
  });
  auto empty = list_folder_choices(server.host(), "ana", "p\"w\\", options());
  ASSERT_TRUE(empty) << empty.error();
  // OK without a LIST line is a success with no folders, not an error.
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(login(server.host(), "ana", "p\"w\\", options()));
  auto failed = list_folder_choices(server.host(), "ana", "p\"w\\", options());
  // BAD gives "rejected the command" where NO gives "refused the command", so the two texts keep
  // the kinds of answer apart.
  EXPECT_EQ(failed.error(), "server rejected the command: [CLIENTBUG] nope");
  // The list ends with LIST: after the failed listing the client sends no LOGOUT.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{kLogin, "LIST \"\" *", "LOGOUT", kLogin, "LOGOUT", kLogin,
                                                         "LIST \"\" *"}));
}

// The four scripts match the four connections below, in order: a refusal, a bare close, a BYE
// before the close, and silence.
TEST_F(FakeImap, LoginFailures) {
  FakeImapServer server(ca, {
      {{kLogin, {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."}}},
      {{kLogin, {FakeImapServer::kClose}}},
      {{kLogin, {"* BYE going away", FakeImapServer::kClose}}},
      {{kLogin, {FakeImapServer::kHang}}},
  });
  EXPECT_EQ(open(server).error(), "IMAP login failed: server refused the command: [AUTHENTICATIONFAILED] "
                                  "Authentication failed.");
  EXPECT_EQ(open(server).error(), "IMAP login failed: connection closed by server");
  // An untagged BYE does not complete the command, so the close that follows gives the same error
  // as a close without it.
  EXPECT_EQ(open(server).error(), "IMAP login failed: connection closed by server");
  Options quick = options();
  quick.inactivity_timeout = 300ms;
  EXPECT_EQ(connect(server.host(), "ana", "p\"w\\", quick).error(), "IMAP login failed: Connection timed out (os error 110)");
  // A refused argument sends nothing at all.
  const int before = server.connections();
  EXPECT_EQ(connect(server.host(), "ana\n", "pw", options()).error(), "IMAP login failed: argument contains a line break");
  EXPECT_EQ(connect(server.host(), "ana", "p\rw", options()).error(), "IMAP login failed: argument contains a line break");
  EXPECT_EQ(server.connections(), before);
  for (const auto& c : server.commands()) EXPECT_EQ(c, kLogin);
}

// On Linux, writing to a socket whose peer has gone raises SIGPIPE by default, and that signal
// ends the process. The client has to turn it into an ordinary error.
TEST_F(FakeImap, AServerGoneBeforeAWriteIsAnErrorNotTheEndOfTheProgram) {
  FakeImapServer server(ca, {{{kLogin, {"{tag} OK in", FakeImapServer::kClose}}}});
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  // Megabytes to a closed connection: the kernel answers with a reset.
  auto selected = sync_folder(*connection, std::string(8 << 20, 'x'), std::nullopt, std::nullopt, 40);
  ASSERT_FALSE(selected);
  // Which error comes first depends on when the close and the reset reach the client, so three
  // texts are accepted.
  EXPECT_TRUE(selected.error() == "Broken pipe (os error 32)" ||
              selected.error() == "Connection reset by peer (os error 104)" || selected.error() == kClosed)
      << selected.error();
}

TEST_F(FakeImap, TrustAndNames) {
  FakeImapServer trusted(ca, {{{kLogin, {"{tag} OK in"}}}, {{kLogin, {"{tag} OK in"}}}});
  // Only the built-in roots: the test CA is unknown.
  auto untrusted = connect(trusted.host(), "ana", "p\"w\\", Options{});
  EXPECT_EQ(untrusted.error(), "certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(connect("localhost:" + std::to_string(trusted.port()), "ana", "p\"w\\", options()));
  // This certificate comes from the same trusted CA but names just other.example, so the name
  // check alone can fail. An address and a host name give different messages.
  FakeImapServer other(ca, {{{kLogin, {"{tag} OK in"}}}, {{kLogin, {"{tag} OK in"}}}}, "* OK", {"other.example"}, {});
  EXPECT_EQ(open(other).error(), "certificate verify failed: IP address mismatch");
  EXPECT_EQ(connect("localhost:" + std::to_string(other.port()), "ana", "pw", options()).error(),
            "certificate verify failed: hostname mismatch");
  // Four connections were tried and one LOGIN arrived, from the localhost case. The certificate is
  // checked before the password is sent.
  EXPECT_TRUE(trusted.commands().size() == 1 && other.commands().empty());
}

TEST_F(FakeImap, AddressesThatDoNotConnect) {
  testing::SilentListener silent;
  Options quick = options();
  quick.inactivity_timeout = 300ms;
  // The error has no "IMAP login failed" in front of it, because the attempt ends before LOGIN is
  // sent.
  EXPECT_EQ(connect("127.0.0.1:" + std::to_string(silent.port()), "ana", "pw", quick).error(),
            "Connection timed out (os error 110)");
  EXPECT_EQ(connect("127.0.0.1:notaport", "ana", "pw", options()).error(), gai_strerror(EAI_NONAME));
  EXPECT_EQ(connect("[127.0.0.1]:1", "ana", "pw", options()).error(), gai_strerror(EAI_NONAME));
  int closed_port;
  {
    // The listener lives just long enough to be given a free port. Leaving the block closes it, so
    // the connection below meets a port where nobody listens.
    testing::SilentListener gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(connect("127.0.0.1:" + std::to_string(closed_port), "ana", "pw", options()).error(),
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace kestrova::email::imap
