/*
 * Pins the rules for mail synchronisation as tables of inputs and exact results: reading and
 * bounding dates, building the IMAP search, picking folders, matching vanished messages and
 * admitting runs. The date tests build on each other, from valid_date through parse_iso_date and
 * normalize_sync_since to imap_search_criteria, and every date failure must carry the same error
 * text. The last two tests cover RunGate, the only stateful type here, first in sequence and then
 * under a race.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/email/rules.hpp"

namespace kestrova::email::rules {
namespace {

// Made a std::string so it can be compared with returned errors and placed in std::unexpected.
const std::string kErr(kDateError);

// Years run from 1970 to 9999 inclusive. The leap rule is the full Gregorian one: 2000 divides by
// 400 and has a 29 February, while 2100 divides only by 100 and has none.
TEST(Rules, ValidDate) {
  struct Case {
    std::int32_t y;
    std::uint32_t m, d;
    bool valid;
  };
  const Case cases[] = {
      {2024, 2, 29, true},  {2000, 2, 29, true},  {2023, 2, 29, false}, {2100, 2, 29, false},
      {1969, 12, 31, false}, {10000, 1, 1, false}, {1970, 1, 1, true},   {9999, 12, 31, true},
      {2025, 0, 1, false},  {2025, 13, 1, false}, {2025, 1, 0, false},  {2025, 4, 31, false},
      {2025, 4, 30, true},  {2025, 12, 31, true}, {2025, 2, 28, true},  {-2025, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(valid_date(c.y, c.m, c.d), c.valid);
  }
}

// There must be exactly three fields split by "-". Each may have one plus sign and extra leading
// zeros, but no spaces.
TEST(Rules, ParseIsoDate) {
  struct Case {
    const char* text;
    std::optional<Date> date;
  };
  // The large numbers guard against wrap-around: 4294967297 is 2^32 + 1, which cut to 32 bits
  // would pass as month 1.
  const Case cases[] = {
      {"2025-7-1", Date{2025, 7, 1}},
      {"2025-07-01", Date{2025, 7, 1}},
      {"+2025-+07-+01", Date{2025, 7, 1}},
      {"02025-007-0001", Date{2025, 7, 1}},
      {"2025-07-01-", std::nullopt},
      {"2025-07-01-01", std::nullopt},
      {"2025/07/01", std::nullopt},
      {"2025-07", std::nullopt},
      {"2025- 07-01", std::nullopt},
      {" 2025-07-01", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"2025-07-", std::nullopt},
      {"+-07-01", std::nullopt},
      {"++2025-07-01", std::nullopt},
      {"2025-0x7-01", std::nullopt},
      {"99999999999-01-01", std::nullopt},
      {"2025-4294967297-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_iso_date(c.text);
    if (c.date) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.date);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kErr);
    }
  }
}

// There are three outcomes: a date in padded form, success with no date for missing or blank text,
// and an error. parse_iso_date refuses surrounding spaces, so trimming has to come first, and it
// covers Unicode spaces such as U+2003 and U+3000.
TEST(Rules, NormalizeSyncSince) {
  struct Case {
    std::optional<std::string> text;
    std::expected<std::optional<std::string>, std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::optional<std::string>()},
      {"", std::optional<std::string>()},
      {"   ", std::optional<std::string>()},
      {"\u2003\t\n", std::optional<std::string>()},
      {" 2025-7-1 ", std::optional<std::string>("2025-07-01")},
      {"\u00a02025-12-25\u3000", std::optional<std::string>("2025-12-25")},
      {"1970-1-1", std::optional<std::string>("1970-01-01")},
      {"2025-02-30", std::unexpected(kErr)},
      {"soon", std::unexpected(kErr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    // Compares the whole expected object, so a blank input that turned into an error would fail as
    // well.
    EXPECT_EQ(normalize_sync_since(c.text), c.want);
  }
}

// No date means search everything. Otherwise the day is padded to two digits and the month is an
// English abbreviation, as IMAP requires: " 2024-1-9 " gives 09-Jan-2024.
TEST(Rules, ImapSearchCriteria) {
  struct Case {
    std::optional<std::string> since;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::string("ALL")},
      {" ", std::string("ALL")},
      {"2025-07-01", std::string("SINCE 01-Jul-2025")},
      {"2025-12-25", std::string("SINCE 25-Dec-2025")},
      {" 2024-1-9 ", std::string("SINCE 09-Jan-2024")},
      {"2025-13-01", std::unexpected(kErr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.value_or("(none)"));
    EXPECT_EQ(imap_search_criteria(c.since), c.want);
  }
}

TEST(Rules, ReceivedOnOrAfter) {
  // Dates too short to judge, such as "" and "2025-07", count as recent, so a message is kept
  // rather than dropped. The day "00" is not a real date, yet it still sorts before 2025-07-01.
  const std::pair<const char*, bool> cases[] = {
      {"2025-06-30T23:59:59Z", false}, {"2025-07-01T00:00:00Z", true}, {"2025-07-01", true},
      {"", true},                      {"2025-07", true},              {"2026-01-01T00:00:00+05:00", true},
      {"2025-07-00T10:00:00Z", false},
  };
  for (const auto& [date, want] : cases) {
    SCOPED_TRACE(date);
    EXPECT_EQ(received_on_or_after(date, "2025-07-01"), want);
  }
}

// Only the last path segment counts, split at "/" or ".", trimmed and compared as a whole without
// regard to case, accented letters included. So "Trash/Receipts" and "Junk Archive" stay checked,
// and "Trash." ends in an empty segment. Either flag unchecks a folder whatever its name.
TEST(Rules, FolderCheckedByDefault) {
  struct Case {
    const char* path;
    bool junk, trash, checked;
  };
  const Case cases[] = {
      {"INBOX.Trash", false, false, false},
      {"Archive/Spam", false, false, false},
      {"Deleted Items", false, false, false},
      {"Itens Exclu\u00eddos", false, false, false},
      {"ITENS EXCLU\u00cdDOS", false, false, false},
      {"Correio n\u00e3o solicitado", false, false, false},
      {"Lixo Eletr\u00f3nico", false, false, false},
      {"LIXO", false, false, false},
      {"Pasta/ junk email ", false, false, false},
      {"Inbox", false, false, true},
      {"Sent", false, false, true},
      {"Trash/Receipts", false, false, true},
      {"Junk Archive", false, false, true},
      {"Trash.", false, false, true},
      {"", false, false, true},
      {"Inbox", true, false, false},
      {"Inbox", false, true, false},
      {"Not UTF-8 \xff", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folder_checked_by_default(c.path, c.junk, c.trash), c.checked);
  }
}

TEST(Rules, ReconcileVanished) {
  // The first three rows share an id and sender once brackets, spaces and case are set aside.
  // "live" must be passed over because its flag is false, and "first" wins over "second" by order.
  const std::vector<StoredIdentity> rows = {
      {"live", "<abc@x.pt>", "ana@x.pt", false},
      {"first", "<ABC@X.PT>", " Ana@X.pt ", true},
      {"second", "abc@x.pt", "ana@x.pt", true},
      {"unicode", "\u00c9t\u00e9@x.pt", "ana@x.pt", true},
      {"empty", "", "ana@x.pt", true},
  };
  struct Case {
    const char* message_id;
    const char* sender;
    std::optional<std::string> want;
  };
  // An id that is empty once brackets and spaces are stripped matches nothing, not even the stored
  // row with an empty id.
  const Case cases[] = {
      {"abc@x.pt", "ana@x.pt", "first"},
      {" <<abc@x.pt>> ", "\tANA@X.PT ", "first"},
      {"abc@x.pt", "bea@x.pt", std::nullopt},
      {"", "ana@x.pt", std::nullopt},
      {"<><>", "ana@x.pt", std::nullopt},
      {"   ", "ana@x.pt", std::nullopt},
      // The wanted side is lower-cased in full; the stored side only by ASCII.
      {"\u00c9T\u00c9@X.PT", "ana@x.pt", std::nullopt},
      {"\u00e9t\u00e9@x.pt", "ana@x.pt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    auto got = reconcile_vanished(rows, c.message_id, c.sender);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
  // A stored id already in lower case does match, because the wanted "ÉTÉ" is fully lower-cased to
  // "été".
  const std::vector<StoredIdentity> lower = {{"u", "\u00e9t\u00e9@x.pt", "ana@x.pt", true}};
  EXPECT_EQ(reconcile_vanished(lower, "\u00c9T\u00c9@X.PT", "ana@x.pt"), "u");
}

// The gate is kept per account: "a" can start again only after finish, and "b" is unaffected by
// it.
TEST(Rules, RunGateAdmitsOneRunPerAccount) {
  RunGate gate;
  EXPECT_TRUE(gate.try_start("a"));
  EXPECT_FALSE(gate.try_start("a"));
  EXPECT_TRUE(gate.try_start("b"));
  gate.finish("a");
  EXPECT_TRUE(gate.try_start("a"));
  // Finishing an account that never started must do nothing, so "b" still counts as running.
  gate.finish("never-started");
  EXPECT_FALSE(gate.try_start("b"));
}

// No thread calls finish, so exactly one start may succeed however the eight are scheduled, even
// one after another.
TEST(Rules, RunGateAdmitsExactlyOneOfManyRacingStarts) {
  RunGate gate;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (gate.try_start("acc")) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace kestrova::email::rules
