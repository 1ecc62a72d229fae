// The IMAP transport against a real Dovecot on loopback.
#include <gtest/gtest.h>

#include <map>

#include "src/email/imap/client.hpp"
#include "tests/support/dovecot.hpp"

namespace kestrova::email::imap {
namespace {

// The number goes into the Subject, the Message-ID and the body, so a fetched message can be
// matched to the one that was appended. No Date header is written, which leaves the server's
// internal date as the one date these messages have.
std::string message(int n) {
  return "From: Tribunal <t@tribunal.pt>\r\nTo: ana@firma.pt\r\nSubject: Aviso " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@tribunal.pt>\r\n\r\ncorpo " + std::to_string(n) + "\r\n";
}

// Both ends are included: messages(1, 3) gives three texts, in the order they are to be appended.
std::vector<std::string> messages(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(message(n));
  return out;
}

class DovecotImap : public ::testing::Test {
 protected:
  // One CA and one server serve the whole suite. Tests keep apart by creating folders of their
  // own, so a new test needs a folder name no other test uses.
  static void SetUpTestSuite() {
    ca_ = new testing::TestCa(testing::TestCa::create());
    server_ = new testing::Dovecot(*ca_);
  }
  // Reverse order of creation: the server was built from the CA, so it goes first.
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  testing::Dovecot& server() { return *server_; }
  Options options() { return {ca_->pem()}; }

  // One run over one folder, as the sync run does it.
  FolderSync run(const std::string& folder, const std::optional<FolderState>& state,
                 const std::optional<std::string>& since = std::nullopt, std::size_t budget = 40) {
    // A new connection for each run means that nothing but the state argument carries over from
    // one run to the next.
    auto connection = connect(server().host(), server().user(), server().password(), options());
    EXPECT_TRUE(connection) << connection.error();
    // EXPECT does not stop the function, so the failed connection must not be dereferenced. The
    // empty FolderSync then makes the caller's own checks fail too.
    if (!connection) return {};
    auto synced = sync_folder(*connection, folder, state, since, budget);
    EXPECT_TRUE(synced) << synced.error();
    // The connection is moved away here, so it must not be used after this line; the result in
    // synced is read afterwards.
    logout(std::move(*connection));
    return synced ? std::move(*synced) : FolderSync{};
  }

  static testing::TestCa* ca_;
  static testing::Dovecot* server_;
};
testing::TestCa* DovecotImap::ca_ = nullptr;
testing::Dovecot* DovecotImap::server_ = nullptr;

// The state returned by one run is the input of the next. Traced by UID: run 1 takes 100 to 61,
// run 2 takes 105 to 101 and 60 to 26, run 3 takes 25 to 1, run 4 takes 155 to 116 and owes 115 to
// 106, run 5 takes those ten, and run 6 finds nothing and sets the back-fill to 0.
TEST_F(DovecotImap, RunsFetchEveryMessageOnceNewestFirstAndLeaveThemUnseen) {
  server().create("Processos");
  server().append("Processos", messages(1, 100));
  std::map<std::string, int> fetched;
  std::optional<FolderState> state;
  struct Step {
    int arrive_from, arrive_to;  // new messages before the run (0: none)
    std::size_t fetched;
    std::int64_t highest;
    std::optional<std::int64_t> backfill;
    std::optional<std::string> gaps;  // as stored in the folder's row
  };
  const Step steps[] = {
      {0, 0, 40, 100, 61, std::nullopt},      // the newest 40
      {101, 105, 40, 105, 26, std::nullopt},  // 5 new, then back-fill
      {0, 0, 25, 105, 1, std::nullopt},       // nothing new: the rest of the back-fill
      {106, 155, 40, 155, 1, "115-106"},      // 50 new: the budget leaves 10 owed
      {0, 0, 10, 155, 1, std::nullopt},       // the owed range
      {0, 0, 0, 155, 0, std::nullopt},        // nothing left: back-fill over
  };
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.arrive_from) server().append("Processos", messages(step.arrive_from, step.arrive_to));
    auto result = run("Processos", state);
    ASSERT_EQ(result.fetched.size(), step.fetched) << "run " << n;
    for (const auto& m : result.fetched) {
      // Counted over the whole walk, so a message fetched again by a later run shows up as 2.
      ++fetched[m.uid];
      // The folder is new and filled in order, so UID n belongs to message n and the two numbers
      // can be compared as text.
      EXPECT_EQ(m.parsed.subject, "Aviso " + m.uid) << "run " << n;
    }
    EXPECT_EQ(result.state.highest_uid, step.highest) << "run " << n;
    EXPECT_EQ(result.state.backfill_uid, step.backfill) << "run " << n;
    EXPECT_EQ(result.state.delta_cursor, step.gaps) << "run " << n;
    ASSERT_TRUE(result.state.uid_validity.has_value());
    if (state) {
      EXPECT_EQ(result.state.uid_validity, state->uid_validity);
    }
    state = result.state;
    // Fetching must not set the Seen flag, or the user's unread mail would turn read.
    EXPECT_TRUE(server().seen("Processos").empty()) << "run " << n;
  }
  // 155 different UIDs, with a count of 1 for each below, together prove that nothing was skipped
  // or repeated.
  EXPECT_EQ(fetched.size(), 155u);
  for (const auto& [uid, times] : fetched) EXPECT_EQ(times, 1) << uid;
  // Mail arriving after the back-fill ended still comes.
  server().append("Processos", messages(156, 156));
  auto late = run("Processos", state);
  ASSERT_EQ(late.fetched.size(), 1u);
  EXPECT_EQ(late.fetched[0].uid, "156");
}

TEST_F(DovecotImap, ANewUidValidityRestartsTheCursor) {
  server().create("Arquivo");
  server().append("Arquivo", messages(1, 3));
  auto first = run("Arquivo", std::nullopt);
  ASSERT_EQ(first.fetched.size(), 3u);
  FolderState stored = first.state;
  stored.delta_cursor = "2-1";  // restarting clears it with the rest
  // A folder deleted and created again under the same name gets another UIDVALIDITY, and its UIDs
  // start again at 1. The old numbers then say nothing about the new mail.
  server().remove("Arquivo");
  server().create("Arquivo");
  server().append("Arquivo", messages(11, 12));
  auto again = run("Arquivo", stored);
  ASSERT_EQ(again.fetched.size(), 2u);
  EXPECT_NE(again.state.uid_validity, first.state.uid_validity);
  // The count of two would not prove a restart by itself, since the stored gap 2-1 names the same
  // UIDs. The exact state does: highest 2 instead of the old 3, back-fill at 1, no gaps.
  EXPECT_EQ(again.state, (FolderState{again.state.uid_validity, 2, 1, std::nullopt}));
}

TEST_F(DovecotImap, SinceUsesTheInternalDateAndEndsTheBackfillThere) {
  server().create("Datas");
  // The third argument is the internal date the server keeps beside the message, here one month
  // before the limit for 1 to 3 and one day after it for 4 and 5.
  server().append("Datas", messages(1, 3), "01-Jun-2025 10:00:00 +0000");
  server().append("Datas", messages(4, 5), "02-Jul-2025 10:00:00 +0000");
  auto first = run("Datas", std::nullopt, "2025-07-01");
  ASSERT_EQ(first.fetched.size(), 2u);
  // The search again gives 5 and 4, both already covered by the first run. Nothing is wanted, so
  // the back-fill ends at 0 although UIDs 1 to 3 still exist before the date.
  auto second = run("Datas", first.state, "2025-07-01");
  EXPECT_TRUE(second.fetched.empty());
  EXPECT_EQ(second.state.backfill_uid, std::optional<std::int64_t>(0));
}

TEST_F(DovecotImap, FoldersLoginAndRefusals) {
  auto folders = list_folder_choices(server().host(), server().user(), server().password(), options());
  ASSERT_TRUE(folders) << folders.error();
  std::map<std::string, bool> checked;
  for (const auto& f : *folders) checked[f.path] = f.checked;
  // at() throws for a missing folder, so these lines also check that the four folders are listed.
  EXPECT_TRUE(checked.at("INBOX"));
  EXPECT_FALSE(checked.at("Junk"));
  EXPECT_FALSE(checked.at("Trash"));
  EXPECT_TRUE(checked.at("Sent"));

  EXPECT_TRUE(login(server().host(), server().user(), server().password(), options()));
  auto connection = connect(server().host(), server().user(), server().password(), options());
  ASSERT_TRUE(connection);
  // rfind with position 0 matches at the start or not at all, so this compares a prefix and leaves
  // open what the server adds after the folder name.
  EXPECT_EQ(sync_folder(*connection, "Nada", std::nullopt, std::nullopt, 40).error().rfind(
                "server refused the command: Mailbox doesn't exist: Nada", 0),
            0u);
  // Last: the server slows further logins from this address after a refusal.
  EXPECT_EQ(login(server().host(), server().user(), "wrong", options()).error(),
            "IMAP login failed: server refused the command: [AUTHENTICATIONFAILED] Authentication failed.");
}

}  // namespace
}  // namespace kestrova::email::imap
