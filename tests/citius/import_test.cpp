// The import of active cases against the substitute platform: event order,
// failure rules, lock use.
#include "src/citius/import.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "src/citius/secrets.hpp"
#include "tests/citius/platform.hpp"
#include "tests/support/citius_fake_cases.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace {

using namespace kestrova::citius;
using namespace std::chrono_literals;
using kestrova::testing::CitiusCases;
using kestrova::testing::CitiusFake;
using kestrova::testing::FakeCourt;
using kestrova::testing::FakeParty;
using kestrova::testing::FakeProcess;
using kestrova::testing::FakeSection;
using kestrova::testing::MemorySecretStore;

// A row with an icon cell and a value cell is the shape the detail page parser reads contacts
// from.
std::string lawyer_page(const std::string& email) {
  return "<table><tr><td><img src=\"/imagens/email.gif\"></td><td>" + email + "</td></tr></table>";
}

// The role before the name is what marks the party as a lawyer. The address stands only on the
// party's own page, so the import has to request that page to learn it.
FakeParty lawyer(std::string id, std::string name, std::string email) {
  return FakeParty{std::move(id), "<b>Mandat\xC3\xA1rio:</b> " + name, lawyer_page(email)};
}

// Five process entries in three sections: P1 and P2 in S1, P2 again in S2, P3 and P4 in S3. A full
// run over them gives eight events, namely started, four processes, two warnings and done, and the
// later tests rely on that count.
class Import : public citius_test::PlatformWithCases {
protected:
  Import() {
    FakeProcess first{"P1", "1234/20.0T8LSB - Ac\xC3\xA7\xC3\xA3o Comum"};
    // Ana and Rui share an address that differs only in letter case, so P1 has three lawyers but
    // must report two addresses.
    first.parties = {FakeParty{"101", "<b>Autor:</b> JO\xC3\x83O", "", 200,
                               {lawyer("201", "Ana", "ana@exemplo.pt"), lawyer("202", "Rui", "ANA@exemplo.pt")}},
                     FakeParty{"102", "R\xC3\xA9u: EMPRESA", "", 200, {lawyer("203", "Eva", "eva@x.pt")}}};
    // Without a " - " in the title, the case number and the label are the same text.
    FakeProcess second{"P2", "77/21.1YRLSB"};
    FakeProcess failing{"P3", "5/22.0T8PRT - Execu\xC3\xA7\xC3\xA3o"};
    // Only the page with P3's parties fails; the process itself is still listed in the tree.
    failing.parties_status = 500;
    // An empty title yields no case number, so this entry must be skipped with a warning.
    FakeProcess empty{"P4", ""};
    cases.update([&](CitiusCases::Model& m) {
      m.courts = {FakeCourt{"C1", "Comarca de Lisboa",
                            {FakeSection{"S1", "Ju\xC3\xADzo Local C\xC3\xADvel", {first, second}},
                             FakeSection{"S2", "Ju\xC3\xADzo Central", {second}}}},
                  FakeCourt{"C2", "Comarca do Porto", {FakeSection{"S3", "Execu\xC3\xA7\xC3\xA3o", {failing, empty}}}}};
    });
  }
};

// A process whose parties cannot be read is still reported, without addresses and after its
// warning. P2 appears twice because it is listed in two sections and the import does not merge
// them. The final count is 4: five entries less the one without a number.
TEST_F(Import, ReportsEveryProcessWithItsLawyers) {
  auto outcome = import_active_processes(events.sink(), state);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const std::string failing_url = fake.base_url() + "/habilus/myhabilus/i.aspx?ID=P3&UNO=S3";
  // Comparing the whole list pins the order of the events as well as the order of the keys in each
  // payload.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{
                R"(citius-import {"type":"started"})",
                "citius-import {\"type\":\"process\",\"courtCaseNumber\":\"1234/20.0T8LSB\",\"label\":\"1234/20.0T8LSB - "
                "Ac\xC3\xA7\xC3\xA3o Comum\",\"lawyerEmails\":[\"ana@exemplo.pt\",\"eva@x.pt\"]}",
                R"(citius-import {"type":"process","courtCaseNumber":"77/21.1YRLSB","label":"77/21.1YRLSB","lawyerEmails":[]})",
                R"(citius-import {"type":"process","courtCaseNumber":"77/21.1YRLSB","label":"77/21.1YRLSB","lawyerEmails":[]})",
                "citius-import {\"type\":\"warning\",\"courtCaseNumber\":\"5/22.0T8PRT\",\"message\":\"failed to fetch "
                "Mandat\xC3\xA1rio emails for 5/22.0T8PRT: i.aspx returned HTTP 500 at " + failing_url + "\"}",
                "citius-import {\"type\":\"process\",\"courtCaseNumber\":\"5/22.0T8PRT\",\"label\":\"5/22.0T8PRT - "
                "Execu\xC3\xA7\xC3\xA3o\",\"lawyerEmails\":[]}",
                R"(citius-import {"type":"warning","message":"skipping process with empty number: "})",
                R"(citius-import {"type":"done","processesEmitted":4})",
            }));
}

// Failing to expand the tree is fatal, where a failing party page is only a warning. The broken
// section belongs to the second court, yet nothing from the first is reported either, so the whole
// tree is read before any process event goes out.
TEST_F(Import, AFailingExpansionGivesErrorAndDoneZero) {
  cases.update([](CitiusCases::Model& m) { m.courts[1].sections[0].status = 502; });
  auto outcome = import_active_processes(events.sink(), state);
  ASSERT_FALSE(outcome);
  const std::string message = "TreeElements.ashx returned HTTP 502 at " + fake.base_url() + "/habilus/Ajax/TreeElements.ashx";
  EXPECT_EQ(outcome.error().message, message);
  EXPECT_EQ(events.payloads(), (std::vector<std::string>{R"({"type":"started"})",
                                                         R"({"type":"error","message":")" + message + R"("})",
                                                         R"({"type":"done","processesEmitted":0})"}));
  // Nothing past the walk was asked for.
  for (const auto& r : fake.requests()) EXPECT_NE(r.path, "/habilus/myhabilus/i.aspx");
}

// The cases run in order on one fixture and each inherits what the last one left behind. The wrong
// password is still stored when the captcha is switched on, so the third case also shows that the
// captcha is reported ahead of refused credentials.
TEST_F(Import, FailuresBeforeTheWalk) {
  struct Case {
    std::function<void()> arrange;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { ASSERT_TRUE(secrets::clear(*store)); }, "CITIUS credentials are not configured"},
           {[&] {
              ASSERT_TRUE(secrets::save(*store, {"ana.costa", "wrong"}));
              fake.update([](CitiusFake::Settings& s) { s.refusal_error.reset(); });
            },
            "invalid username or password"},
           {[&] { fake.update([](CitiusFake::Settings& s) { s.captcha = true; }); },
            "CITIUS requires a CAPTCHA; automated login is not possible"},
       }) {
    // An ASSERT inside arrange returns from that lambda only, so the import below runs even if the
    // setup failed.
    c.arrange();
    // A fresh log for each case keeps the events of earlier cases out of the comparison.
    citius_test::EventLog log;
    auto outcome = import_active_processes(log.sink(), state);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(log.payloads(), (std::vector<std::string>{R"({"type":"started"})",
                                                        R"({"type":"error","message":")" + c.message + R"("})",
                                                        R"({"type":"done","processesEmitted":0})"}));
  }
}

TEST_F(Import, LostEventsAreLoggedOnceEachAndTheRunStillSucceeds) {
  // Must exist before the import starts, or the warnings would not be collected.
  base::log::Capture capture(base::log::Level::warn);
  events.refuse(true);
  auto outcome = import_active_processes(events.sink(), state);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(events.lines().empty());
  const auto warnings = capture.messages("app_lib::citius::import");
  EXPECT_EQ(warnings.size(), 8u);  // as many as the events of the run above
  for (const auto& w : warnings) EXPECT_EQ(w, "failed to emit citius-import event: the application has shut down");
  // The whole tree was still walked and every lawyer asked for.
  std::size_t details = 0;
  // The comparison adds 0 or 1. The three requests belong to lawyers 201, 202 and 203; the pages
  // of 101 and 102 are not fetched, since neither is a lawyer.
  for (const auto& r : fake.requests()) details += r.path == "/habilus/myhabilus/id.aspx";
  EXPECT_EQ(details, 3u);
}

// The first run is held inside a request while the second queues up behind it. If the lock covered
// single requests instead of the whole run, the events of the two would mix.
TEST_F(Import, TwoImportsAtOnceDoNotInterleave) {
  // The first import's process listing waits until the second has asked for the lock.
  std::promise<void> second_waiting;
  // Shared because the handler waits on it once for each import. After set_value the second wait
  // returns at once.
  auto waiting = second_waiting.get_future().share();
  // Stands in for the normal listing but answers from the same model, so both runs still see the
  // full tree. The time limit keeps a broken test from hanging here.
  fake.protected_route("GET", "/habilus/myhabilus/myhabilus.aspx", [&](const kestrova::testing::RecordedRequest&) {
    waiting.wait_for(10s);
    return kestrova::testing::Reply::text(200, CitiusCases::processos_page(cases.model().courts), "text/html");
  });
  // If an ASSERT below leaves the test early, the destructor of a std::async future waits for its
  // thread. The promise and the shared future are declared earlier and so outlive both imports.
  auto first = std::async(std::launch::async, [&] { return import_active_processes(events.sink(), state); });
  ASSERT_TRUE(fake.server().wait_for_requests(1, 10s));
  while (state.client().queued() < 1) std::this_thread::yield();  // the first holds it
  // Started only once the first import is counted in the queue; otherwise either could go first.
  auto second = std::async(std::launch::async, [&] { return import_active_processes(events.sink(), state); });
  while (state.client().queued() < 2) std::this_thread::yield();
  // Both imports are in the queue by now. Releasing the listing sooner could let the first finish
  // before the second had started, and the test would show nothing about the lock.
  second_waiting.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const auto lines = events.payloads();
  ASSERT_EQ(lines.size(), 16u);
  // With eight events a run, the first takes places 0 to 7 and the second 8 to 15. An event
  // slipping in from the other run would shift one of these borders.
  for (std::size_t run = 0; run < 2; ++run) {
    EXPECT_EQ(lines[run * 8], R"({"type":"started"})");
    EXPECT_EQ(lines[run * 8 + 7], R"({"type":"done","processesEmitted":4})");
  }
}

}  // namespace
