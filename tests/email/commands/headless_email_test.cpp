// The e-mail commands through kestrova-headless as a whole process, on a
// real cache file and the desktop's secret service (a throwaway keyring).
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "src/email/cache/cache.hpp"
#include "tests/e2e/headless_process.hpp"
#include "tests/support/new_message.hpp"

namespace {

using e2e::Json;

// The id ties an answer to its call, since done.answer looks it up by that number. It has to be
// unique within one session only; later sessions use low numbers again.
std::string call(int id, std::string_view cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// On a failure this records the fault with the process's error output and returns null, so the
// test goes on. A null may then still equal an expected nullptr, but the test has already failed.
Json ok(const e2e::Finished& done, int id) {
  Json a = done.answer(id);
  EXPECT_TRUE(a.contains("ok")) << "call " << id << ": " << a.dump() << "\n" << done.err;
  return a.contains("ok") ? a["ok"] : Json();
}

// The counterpart of ok: a call that succeeded is recorded as a failure and gives an empty text.
std::string err(const e2e::Finished& done, int id) {
  Json a = done.answer(id);
  EXPECT_TRUE(a.contains("err")) << "call " << id << ": " << a.dump();
  return a.contains("err") ? a["err"].get<std::string>() : std::string();
}

// Five processes run one after another on the same folders. What a later one knows of the mailbox
// must have come from the cache file or the keyring, as no memory is shared.
TEST(HeadlessEmail, MailboxLifecycle) {
  e2e::Folders folders;
  const Json mailbox = {{"provider", "imap"}, {"address", "ana@firma.pt"}, {"host", "imap.firma.pt:993"},
                        {"username", "ana"}, {"password", "s3cret-pw"}, {"syncSince", "2025-01-01"},
                        {"folderIds", {"INBOX", "Arquivo"}}};
  auto first = e2e::run_headless(folders.flags(), {
      call(1, "email_commit_mailbox", mailbox),
      call(2, "email_list_accounts", Json::object()),
      call(3, "email_set_interval", {{"accountId", "x"}, {"seconds", 10.0}}),
      call(4, "email_set_interval", {{"accountId", "x"}, {"seconds", 299}}),
  });
  ASSERT_EQ(first.exit_status, 0) << first.err;
  Json status = ok(first, 1);
  const std::string id = status["id"];
  EXPECT_EQ(ok(first, 2), Json::array({status}));
  // rfind with position 0 is a starts-with test, so only the fixed head of the message is pinned.
  // The value 10.0 fails while arguments are decoded, although it is a whole number; 299 is
  // decoded and then refused by the command's own limit.
  EXPECT_EQ(err(first, 3).rfind("invalid args `seconds` for command `email_set_interval`", 0), 0u);
  EXPECT_EQ(err(first, 4), "interval must be at least 300 seconds");
  // The password was part of a request and must not turn up in the process's error output.
  EXPECT_EQ(first.err.find("s3cret-pw"), std::string::npos);

  // A message arrives in the cache as the sync run would store it.
  auto cache_file = folders.root() / "data" / "tech.morvane.kestrova" / "email.sqlite";
  {
    // The enclosing block ends the life of db, and with it the test's own connection, before the
    // next process opens the same file.
    auto db = kestrova::email::cache::open(cache_file);
    ASSERT_TRUE(db.has_value()) << db.error();
    const std::string raw = "From: b@tribunal.pt\r\nSubject: Despacho\r\n\r\ncorpo";
    kestrova::email::NewMessage m = kestrova::testing::new_message(id, "7");
    m.sender = "b@tribunal.pt";
    m.subject = "Despacho";
    m.sent_at = "2025-07-01T10:00:00+01:00";
    m.body_text = "corpo";
    m.raw = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    ASSERT_TRUE(kestrova::email::cache::upsert_message(*db, m));
    // 3000 bytes divide evenly by three and make 4000 base64 characters without padding.
    std::string pdf(3000, '\x25');
    ASSERT_TRUE(kestrova::email::cache::replace_attachments(*db, id, "7",
        {{0, "despacho.pdf", "application/pdf", "attachment", {}, base::sha256_hex(pdf),
          kestrova::email::Bytes(pdf.begin(), pdf.end())}}));
  }

  const Json acct = {{"accountId", id}};
  const Json msg = {{"accountId", id}, {"providerMessageId", "7"}};
  // Calls of one session run at once, as the page's would: each session
  // holds calls that do not depend on each other.
  auto second = e2e::run_headless(folders.flags(), {
      call(1, "email_set_interval", {{"accountId", id}, {"seconds", 9223372036854775807LL}}),
      call(2, "email_sync_due", acct),
      call(3, "email_list_messages", {{"accountId", id}, {"limit", 10}}),
      call(4, "email_get_message", msg),
      call(5, "email_list_attachments", msg),
      call(6, "email_read_attachment", {{"accountId", id}, {"providerMessageId", "7"}, {"ordinal", 0}}),
      call(7, "email_mark_ingested", msg),
      call(9, "email_put_classification", {{"accountId", id}, {"contentKey", "k"}, {"snapshotKey", "s"},
                                           {"resultJson", "{\"caso\":1}"}}),
      call(11, "email_put_suggestions", {{"accountId", id}, {"providerMessageId", "7"},
                                         {"suggestions", Json::array({Json::array({"c1", "nome da parte"})})}}),
      call(12, "email_put_suggestions", {{"accountId", id}, {"providerMessageId", "7"},
                                         {"suggestions", Json::array({Json::array({"c1", "a", "b"})})}}),
      call(14, "email_list_local_folders", acct),
  });
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(ok(second, 1), nullptr);
  // Call 1 may set the huge interval before or after this one runs. The answer is the same,
  // because without a last run the interval does not count.
  EXPECT_EQ(ok(second, 2), true);  // never synchronised
  Json page = ok(second, 3);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["messages"][0]["subject"], "Despacho");
  EXPECT_EQ(ok(second, 4)["bodyText"], "corpo");
  Json list = ok(second, 5);
  auto bytes = base::base64_decode(ok(second, 6).get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(static_cast<std::int64_t>(bytes->size()), list[0]["sizeBytes"].get<std::int64_t>());
  EXPECT_EQ(base::sha256_hex(std::string(bytes->begin(), bytes->end())), list[0]["sha256"]);
  // Call 12 sends three parts where a pair is expected and fails in decoding. The stored
  // suggestions stay untouched, so the pair from call 11 is still found by the third session.
  EXPECT_EQ(err(second, 12).rfind("invalid args `suggestions` for command `email_put_suggestions`", 0), 0u);
  EXPECT_EQ(ok(second, 14), Json::array({"Arquivo", "INBOX"}));
  for (int id : {7, 9, 11}) EXPECT_EQ(ok(second, id), nullptr) << id;

  // Reads back what the second session wrote, in a new process, so the order of those writes no
  // longer matters.
  auto third = e2e::run_headless(folders.flags(), {
      call(8, "email_is_ingested", msg),
      call(10, "email_get_classification", {{"accountId", id}, {"contentKey", "k"}}),
      call(13, "email_list_suggestions", acct),
      call(15, "email_commit_mailbox", {{"accountId", id}, {"provider", "imap"}, {"address", "ana@firma.pt"},
                                        {"host", ""}, {"username", "ana"}, {"password", ""},
                                        {"folderIds", {"INBOX"}}}),
  });
  EXPECT_EQ(ok(third, 8), true);
  EXPECT_EQ(ok(third, 10), "{\"caso\":1}");
  EXPECT_EQ(ok(third, 13), Json::parse(R"([{"providerMessageId":"7","caseId":"c1","reason":"nome da parte"}])"));
  // The request names no interval, so a commit on an existing mailbox must keep the one set
  // earlier. The value is the largest signed 64-bit number, which a double cannot hold exactly; it
  // has to pass through JSON as an integer.
  EXPECT_EQ(ok(third, 15)["intervalSecs"], 9223372036854775807LL);  // the stored password was kept

  // Disconnecting gets a session of its own, because calls running beside it could see the mailbox
  // either before or after its removal.
  auto fourth = e2e::run_headless(folders.flags(), {call(16, "email_disconnect", acct)});
  EXPECT_EQ(ok(fourth, 16), nullptr);

  auto fifth = e2e::run_headless(folders.flags(), {
      call(17, "email_list_accounts", Json::object()),
      call(18, "email_get_message", msg),
      call(19, "email_list_suggestions", acct),
      call(20, "email_commit_mailbox", {{"accountId", id}, {"provider", "imap"}, {"address", "ana@firma.pt"},
                                        {"host", ""}, {"username", "ana"}, {"password", ""},
                                        {"folderIds", {"INBOX"}}}),
  });
  EXPECT_EQ(ok(fifth, 17), Json::array());
  EXPECT_EQ(ok(fifth, 18), nullptr);
  EXPECT_EQ(ok(fifth, 19), Json::array());
  // Nothing of the mailbox is left in the keyring either.
  EXPECT_EQ(err(fifth, 20), "mailbox secret is missing");
}

}  // namespace
