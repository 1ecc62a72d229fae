/*
 * Checks how folder offers and stored choices combine into checked marks, and the exact JSON text
 * of the mailbox records. Comparing whole dumped strings also fixes the key order and how nulls
 * and empty lists are written.
 */
#include "src/email/account_records.hpp"

#include <gtest/gtest.h>

namespace kestrova::email {
namespace {

// The defaults are mixed, true, false, true, so a result taken from the defaults differs from one
// taken from chosen ids.
const std::vector<FolderOffer> kOffers = {{"INBOX", "INBOX", true}, {"Spam", "Spam", false}, {"A/B", "A/B", true}};

TEST(AccountRecords, CheckedFromTheChosenIdsOrTheDefaults) {
  struct Case { std::optional<std::vector<std::string>> chosen; const char* want; };
  // No choice (nullopt) falls back to the defaults, while an empty list is a real choice of
  // nothing and unchecks all three. Ids match by exact case: "inbox" does not select "INBOX".
  const Case cases[] = {
      {std::nullopt,
       R"([{"id":"INBOX","name":"INBOX","checked":true},{"id":"Spam","name":"Spam","checked":false},{"id":"A/B","name":"A/B","checked":true}])"},
      {std::vector<std::string>{"Spam"},
       R"([{"id":"INBOX","name":"INBOX","checked":false},{"id":"Spam","name":"Spam","checked":true},{"id":"A/B","name":"A/B","checked":false}])"},
      // None of the stored ids is offered: everything unchecked, whatever the defaults.
      {std::vector<std::string>{"inbox", "Gone"},
       R"([{"id":"INBOX","name":"INBOX","checked":false},{"id":"Spam","name":"Spam","checked":false},{"id":"A/B","name":"A/B","checked":false}])"},
      {std::vector<std::string>{},
       R"([{"id":"INBOX","name":"INBOX","checked":false},{"id":"Spam","name":"Spam","checked":false},{"id":"A/B","name":"A/B","checked":false}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(folder_choices(kOffers, c.chosen)).dump(), c.want);
}

TEST(AccountRecords, KeysInOrderWithExplicitNulls) {
  EXPECT_EQ(to_json(MailboxSettings{"m@x.pt", "graph", "", "", std::nullopt, {"AAMk"}}).dump(),
            R"({"address":"m@x.pt","provider":"graph","host":"","username":"","syncSince":null,"folderIds":["AAMk"]})");
  // INBOX is offered unchecked, so the true in the output comes from the chosen ids.
  EXPECT_EQ(to_json(MailboxFolderList{"a@x.pt", "2024-01-01", folder_choices({{"INBOX", "INBOX", false}}, {{"INBOX"}})}).dump(),
            R"({"address":"a@x.pt","syncSince":"2024-01-01","folders":[{"id":"INBOX","name":"INBOX","checked":true}]})");
  EXPECT_EQ(to_json(GraphBegin{"p-1", "a@m365.pt", {}}).dump(), R"({"pendingId":"p-1","address":"a@m365.pt","folders":[]})");
}

}  // namespace
}  // namespace kestrova::email
