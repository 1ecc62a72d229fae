// The synchronisation run against the substitute platform: the event
// sequence, the requests, the stored documents and the failure rules.
#include "src/citius/sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "src/citius/historico.hpp"
#include "src/citius/processos.hpp"
#include "src/citius/secrets.hpp"
#include "tests/citius/platform.hpp"
#include "tests/support/citius_fake_cases.hpp"
#include "tests/support/secret_store_memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kestrova::citius;
using namespace kestrova::testing;
namespace fs = std::filesystem;

// Used both as the annex name in the pop-up and in the expected attachment name, so that the two
// cannot drift apart.
const std::string peticao = "Peti\xC3\xA7\xC3\xA3o";

// The fixture fills the substitute platform with one court of two sections, P1 in the first and P2
// in the second. The tests then change single statuses or pop-ups in this model, so a change to
// the data here moves the expected events, the request trail and the counts of several tests at
// once.
class SyncRun : public citius_test::PlatformWithCases {
protected:
  SyncRun() {
    // The label goes on after the court number, while the options below give the number alone, so
    // finding P1 shows that a label with trailing text still matches.
    FakeProcess first{"P1", "1234/20.0T8LSB - Ac\xC3\xA7\xC3\xA3o Comum"};
    // The nested party must come out as an event of its own, with 101 as its parent id. The role
    // is the bold text without its colon, the tax id comes from the NIF paragraph and the email
    // from the mailto link.
    first.parties = {FakeParty{"101", "<b>Autor:</b> JO\xC3\x83O SILVA", "<p>NIF: 123456789</p>", 200,
                               {FakeParty{"201", "<b>Mandat\xC3\xA1rio:</b> Ana", "<a href=\"mailto:ana@x.pt\"></a>"}}}};
    // The platform lists the newest movement first, over two pages, while the events go out oldest
    // first: 4711, 4712, 4713. 4600 stands behind 4700, which is a known reference in the first
    // tests. The walk ends at the first known row, so 4600 is never planned although nobody listed
    // it as known.
    first.history = {
        {FakeMovement{"4713", "14/03/2024", "Notifica\xC3\xA7\xC3\xA3o", "", "", "", "W3"},
         FakeMovement{"4712", "13/03/2024", "Conclus\xC3\xA3o"}},
        {FakeMovement{"4711", "12/03/2024", "Despacho", "Mandat\xC3\xA1rio", "JO\xC3\x83O SILVA", "Autor", "W1", " (3 anexos)"},
         FakeMovement{"4700", "01/03/2024", "Peti\xC3\xA7\xC3\xA3o", "", "", "", "W0"}, FakeMovement{"4600"}}};
    // P2 has no parties, so its events go straight from the header to the planned count.
    FakeProcess third{"P2", "77/21.1YRLSB"};
    // The literal is cut in two because a hex escape takes in as many hex digits as follow, and
    // the "a" would become part of \xA7.
    third.history = {{FakeMovement{"5001", "02/02/2024", "Senten\xC3\xA7" "a", "", "", "", "W5"}}};
    cases.update([&](CitiusCases::Model& m) {
      m.courts = {FakeCourt{"C1", "Comarca de Lisboa",
                            {FakeSection{"S1", "J1", {first}}, FakeSection{"S2", "J2", {third}}}}};
      // This reference is what makes movement 4713 unread: the run marks a movement by finding it
      // among the unread notifications, not by anything in the history row.
      m.notifications = {FakeNotification{"Tribunal", "14-03-2024", "Notifica\xC3\xA7\xC3\xA3o", "Lisboa", "J1",
                                          "1234/20.0T8LSB", "AC", "4713"}};
      // W1 covers two ways of naming a document. An annex with several files gives "annex — file";
      // one without a file list gives the annex name alone.
      m.popups["W1"] = FakePopup{true,
                                 {FakeAnnex{"A1", peticao, {FakeFile{"F1", "a.pdf", "D1a"}, FakeFile{"F2", "b.pdf", "D1b"}}},
                                  FakeAnnex{"A2", "Documentos", {}, "D2"}}};
      // An annex without a name is stored as "Documento".
      m.popups["W3"] = FakePopup{false, {FakeAnnex{"", "", {}, "D3"}}};
      // Here the pop-up itself fails, which costs the movement its documents and gives a warning,
      // but does not fail the case.
      m.popups["W5"] = FakePopup{true, {}, 404};
      // One document that cannot be had is passed over without a warning and without using up an
      // ordinal: D2 follows as number 1, not 2.
      m.documents["D1b"] = FakeDocument{404, "<html>Not found</html>"};
    });
  }

  // Known references are compared as they stand. " 4713" with its space does not match 4713, which
  // is therefore still sent, while "4700" matches and ends the walk. The case c2 is in no section
  // and must be skipped.
  SyncOptions three_cases() const {
    return SyncOptions{true,
                       {SyncCaseOptions{"c1", "1234/20.0T8LSB", {"4700", " 4713"}},
                        SyncCaseOptions{"c2", "999/99.9XXXX", {}}, SyncCaseOptions{"c3", "77/21.1YRLSB", {}}}};
  }
  // The cache folder is handed over as a function because finding it can fail, and the run has to
  // report that itself; here it always succeeds.
  Result<void> run(const SyncOptions& options) {
    return sync_cases(events.sink(), state, options, [this] { return std::expected<fs::path, std::string>(cache.path()); });
  }
  // The payloads, with each stored file's path checked and put as its name pattern.
  std::vector<std::string> payloads_with_paths(std::vector<fs::path>& stored) {
    std::vector<std::string> out;
    // Static, so the pattern is compiled once and not on each call.
    static const std::regex path_key(R"re("path":"([^"]*)")re");
    for (std::string line : events.payloads()) {
      std::smatch m;
      if (std::regex_search(line, m, path_key)) {
        // The match refers to positions inside line, so the path is copied out before line gets
        // its new text.
        fs::path p = m[1].str();
        stored.push_back(p);
        EXPECT_EQ(p.parent_path(), cache.path() / "citius");
        // The first 14 characters are the fixed part of the name: "citius-4711-0-" is 7 + 4 + 3.
        // The random characters after it differ from run to run and are dropped. This needs
        // references of four digits and ordinals of one.
        line = std::regex_replace(line, path_key, "\"path\":\"<" + p.filename().string().substr(0, 14) + ">\"");
      }
      out.push_back(line);
    }
    return out;
  }

  TempDir cache;
};

TEST_F(SyncRun, ThreeCasesGiveTheExactEventSequenceAndTheFiles) {
  auto outcome = run(three_cases());
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::vector<fs::path> stored;
  const std::string base = fake.base_url();
  // Both cases get the same header, since it is read from the case page and not from the court and
  // section names of the search tree. The text starts after the caseId and includes the closing
  // brace.
  const std::string header =
      "\"court\":\"Tribunal Judicial da Comarca de Lisboa\",\"courtSection\":\"Ju\xC3\xADzo Local C\xC3\xADvel de Lisboa - Juiz 2\","
      "\"species\":\"A\xC3\xA7\xC3\xA3o de Processo Comum\",\"actionValue\":\"1234.56\",\"filedAt\":\"2021-05-12T00:00:00.000Z\"}";
  // The call also fills stored, in the order of the events, for the file checks below. A movement
  // is followed at once by its own attachments. The totals add up as 2 cases, since the skipped c2
  // does not count, 3 + 1 movements, and 2 + 1 + 0 attachments. The failed pop-up of 5001 leaves
  // c3 finished and counted.
  EXPECT_EQ(payloads_with_paths(stored),
            (std::vector<std::string>{
                R"({"type":"started"})",
                "{\"type\":\"unreadNotifications\",\"notifications\":[{\"origem\":\"Tribunal\",\"dataElaboracao\":\"14-03-2024\","
                "\"acto\":\"Notifica\xC3\xA7\xC3\xA3o\",\"tribunal\":\"Lisboa\",\"unOrg\":\"J1\",\"processo\":\"1234/20.0T8LSB\","
                "\"especie\":\"AC\",\"referencia\":\"4713\"}]}",
                R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/20.0T8LSB"})",
                R"({"type":"caseHeader","caseId":"c1",)" + header,
                "{\"type\":\"party\",\"caseId\":\"c1\",\"role\":\"Autor\",\"name\":\"JO\xC3\x83O SILVA\",\"taxId\":\"123456789\","
                "\"citiusIntervenienteId\":\"101\",\"contacts\":[]}",
                "{\"type\":\"party\",\"caseId\":\"c1\",\"role\":\"Mandat\xC3\xA1rio\",\"name\":\"Ana\",\"citiusIntervenienteId\":\"201\","
                "\"parentCitiusIntervenienteId\":\"101\",\"contacts\":[{\"type\":\"email\",\"value\":\"ana@x.pt\"}],\"email\":\"ana@x.pt\"}",
                R"({"type":"caseMovementsPlanned","caseId":"c1","total":3})",
                "{\"type\":\"movement\",\"caseId\":\"c1\",\"reference\":\"4711\",\"occurredAt\":\"2024-03-12T00:00:00.000Z\","
                "\"name\":\"Despacho\",\"destination\":\"Mandat\xC3\xA1rio\",\"quality\":\"Autor\",\"partyName\":\"JO\xC3\x83O SILVA\","
                "\"isUnread\":false,\"willFetchAttachments\":true}",
                "{\"type\":\"attachment\",\"caseId\":\"c1\",\"reference\":\"4711\",\"ordinal\":0,\"name\":\"" + peticao +
                    " \xE2\x80\x94 a.pdf\",\"path\":\"<citius-4711-0->\"}",
                R"({"type":"attachment","caseId":"c1","reference":"4711","ordinal":1,"name":"Documentos","path":"<citius-4711-1->"})",
                "{\"type\":\"movement\",\"caseId\":\"c1\",\"reference\":\"4712\",\"occurredAt\":\"2024-03-13T00:00:00.000Z\","
                "\"name\":\"Conclus\xC3\xA3o\",\"isUnread\":false,\"willFetchAttachments\":false}",
                "{\"type\":\"movement\",\"caseId\":\"c1\",\"reference\":\"4713\",\"occurredAt\":\"2024-03-14T00:00:00.000Z\","
                "\"name\":\"Notifica\xC3\xA7\xC3\xA3o\",\"isUnread\":true,\"willFetchAttachments\":true}",
                R"({"type":"attachment","caseId":"c1","reference":"4713","ordinal":0,"name":"Documento","path":"<citius-4713-0->"})",
                R"({"type":"caseFinished","caseId":"c1"})",
                R"({"type":"caseStarted","caseId":"c2","courtCaseNumber":"999/99.9XXXX"})",
                R"({"type":"caseSkipped","caseId":"c2","reason":"process not found in CITIUS Processos search"})",
                R"({"type":"caseStarted","caseId":"c3","courtCaseNumber":"77/21.1YRLSB"})",
                R"({"type":"caseHeader","caseId":"c3",)" + header,
                R"({"type":"caseMovementsPlanned","caseId":"c3","total":1})",
                "{\"type\":\"movement\",\"caseId\":\"c3\",\"reference\":\"5001\",\"occurredAt\":\"2024-02-02T00:00:00.000Z\","
                "\"name\":\"Senten\xC3\xA7" "a\",\"isUnread\":false,\"willFetchAttachments\":true}",
                R"({"type":"warning","caseId":"c3","message":"failed to download attachments for 5001: DocHistoricoPopup returned HTTP 404 at )" +
                    base + R"(/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=W5"})",
                R"({"type":"caseFinished","caseId":"c3"})",
                R"({"type":"done","casesProcessed":2,"movementsEmitted":4,"attachmentsEmitted":3})",
            }));
  const std::regex name(R"(^citius-(4711-[01]|4713-0)-[A-Za-z0-9]{6}\.pdf$)");
  // In the order of the events: D1a and D2 belong to 4711, D3 to 4713. D1b is absent because it
  // was answered with 404.
  const std::vector<std::string> contents = {"%PDF-1.4 D1a", "%PDF-1.4 D2", "%PDF-1.4 D3"};
  // Fatal, because the loop uses the same index for stored and contents.
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE(std::regex_match(stored[i].filename().string(), name)) << stored[i];
    std::ifstream in(stored[i], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents[i]);
    struct stat st {};
    ASSERT_EQ(::stat(stored[i].c_str(), &st), 0);
    // The mask removes the file type bits. Court documents are to be readable and writable by
    // their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A second run stores new files beside the first run's, never over them.
  ASSERT_TRUE(run(three_cases()));
  std::size_t files = 0;
  // Three files from each run make 6. The count also shows that the failed downloads left no
  // partial file behind.
  for (const auto& entry : fs::directory_iterator(cache.path() / "citius")) files += entry.is_regular_file();
  EXPECT_EQ(files, 6u);
  // The paths are those of the first run, so reading them again proves that the second run did not
  // write over them.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::ifstream in(stored[i], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents[i]);
  }
}

// The order of the requests matters as much as their content, because the platform's forms expect
// the hidden state of the page answered just before.
TEST_F(SyncRun, TheRequestsOfOneCase) {
  // Logging in beforehand and then clearing the record keeps the login requests out of the trail,
  // which starts with the session check on Entrada.aspx.
  ASSERT_TRUE(state.client().lock()->ensure_session(*store));
  fake.clear_requests();
  // The court number has a space at both ends. It is sent as given, as the "+" signs in the bodies
  // show, and P1 is still found.
  ASSERT_TRUE(run(SyncOptions{false, {SyncCaseOptions{"c1", " 1234/20.0T8LSB ", {"4700"}}}}));
  std::vector<std::string> trail;
  for (const auto& r : fake.requests()) trail.push_back(r.method + " " + r.target);
  const std::string popup = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
  const std::string acto = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";
  // The history is walked to its end, both pages, before the first document is asked for. The tree
  // is asked for the court and then for S1, where P1 is found, so S2 is never requested.
  // Notifications are read even with fetchUnread off, since they decide which movements are
  // unread. Within W1 the first file is shown by the GET, and only the others need a postback.
  EXPECT_EQ(trail, (std::vector<std::string>{
                       "GET /habilus/myhabilus/Entrada.aspx",
                       "GET /habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0",
                       "GET /habilus/myhabilus/myhabilus.aspx",
                       "POST /habilus/myhabilus/myhabilus.aspx",
                       "POST /habilus/Ajax/TreeElements.ashx",
                       "POST /habilus/Ajax/TreeElements.ashx",
                       "GET /habilus/myhabilus/dp.aspx?ID=P1&UNO=S1",
                       "GET /habilus/myhabilus/i.aspx?ID=P1&UNO=S1",
                       "GET /habilus/myhabilus/id.aspx?ID=101",
                       "GET /habilus/myhabilus/id.aspx?ID=201",
                       "GET /habilus/myhabilus/h.aspx?ID=P1&UNO=S1",
                       "POST /habilus/myhabilus/h.aspx?ID=P1&UNO=S1",
                       "GET " + popup + "W1",
                       "GET " + acto + "D1a",
                       "POST " + popup + "W1",
                       "GET " + acto + "D1b",
                       "POST " + popup + "W1",
                       "GET " + acto + "D2",
                       // 4713 is unread and fetchUnread is off: its documents stay.
                   }));
  const auto requests = fake.requests();
  // This is the controls' name prefix in its form encoding, where %24 stands for a dollar sign.
  const std::string prefix = "ctl00%24ctl00%24Conteudo%24cpHabilus%24";
  // The form goes back whole, empty fields included, with the hidden state taken from the page. A
  // browser sends an image button as a pair of coordinates, hence btnGet.x and btnGet.y. The
  // encoding turns spaces into "+" and the slash of the number into %2F.
  EXPECT_EQ(requests[3].body, "appPath=%2Fhabilus&__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=%2FwEPDwUProc"
                              "&__VIEWSTATEGENERATOR=&__EVENTVALIDATION=&" + prefix + "chkPMCache=False&" + prefix +
                                  "chkM=on&" + prefix + "chkMCache=False&" + prefix + "rdbOpt=1&" + prefix +
                                  "rdbOptCache=1&" + prefix + "txtFindCache=&" + prefix + "txtFind=+1234%2F20.0T8LSB+&" +
                                  prefix + "btnGet.x=15&" + prefix + "btnGet.y=19&" + prefix + "sh=0&" + prefix +
                                  "IDN=0&" + prefix + "UnO=0");
  // The tree requests repeat the search text and its options, and must agree with the form posted
  // before them: chkM is on in both.
  EXPECT_EQ(requests[4].body, "type=court&court=C1&text=+1234%2F20.0T8LSB+&chkPM=False&chkM=True&searchOption=1");
  EXPECT_EQ(requests[5].body,
            "type=section&court=C1&section=S1&text=+1234%2F20.0T8LSB+&chkPM=False&chkM=True&searchOption=1");
  // The post asks for the second page but still carries pindex=0, the page it comes from. The step
  // forward lies in the coordinates of btnPSeguinte.
  EXPECT_EQ(requests[11].body, "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=VSH0&__VIEWSTATEGENERATOR=&__EVENTVALIDATION="
                               "&DrpPager=20&txtLID=&txtFID=&pindex=0&pcount=2&btnPSeguinte.x=5&btnPSeguinte.y=6");
  const std::string files = "ucActoView%24ucDocumentosAto%24ddlDocumentos";
  // The event target names the control that changed, here the file list, which moves from the
  // first file to F2 within annex A1.
  EXPECT_EQ(requests[14].body, "__EVENTTARGET=" + files + "&__EVENTARGUMENT=&__LASTFOCUS=&__VIEWSTATE=VSP0-0"
                               "&__VIEWSTATEGENERATOR=&__EVENTVALIDATION=&lstAnexos=A1&" + files + "=F2");
  // Changing the annex sends F2 along, the file still selected on the last page, and that page's
  // view state, VSP0-1. The state has to come from the latest answer, not from the first one, even
  // though the document in between failed.
  EXPECT_EQ(requests[16].body, "__EVENTTARGET=lstAnexos&__EVENTARGUMENT=&__LASTFOCUS=&__VIEWSTATE=VSP0-1"
                               "&__VIEWSTATEGENERATOR=&__EVENTVALIDATION=&lstAnexos=A2&" + files + "=F2");
}

// Each failure here ends the run before it reaches a case, but they differ in what the listener
// sees: missing credentials give an error and a "done" with zeros, folder trouble gives neither.
TEST_F(SyncRun, FailuresBeforeTheCases) {
  // No credentials: error and done, the command fails with the same text.
  ASSERT_TRUE(secrets::clear(*store));
  auto outcome = run(three_cases());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "CITIUS credentials are not configured");
  EXPECT_EQ(events.payloads(),
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"error","message":"CITIUS credentials are not configured"})",
                                      R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}));

  // A file where the folder should be: "started" alone.
  citius_test::EventLog only_started;
  TempDir other;
  { std::ofstream(other.path() / "citius") << "x"; }
  // The credentials are still cleared at this point, yet the folder's error is the one returned.
  // So the folder is made before the credentials are looked at, and this order is part of what is
  // tested.
  outcome = sync_cases(only_started.sink(), state, three_cases(),
                       [&] { return std::expected<fs::path, std::string>(other.path()); });
  ASSERT_FALSE(outcome);
  // Only the beginning is compared, since the rest is the system's own text for the failure.
  EXPECT_TRUE(outcome.error().message.starts_with("failed to create citius attachments dir: ")) << outcome.error().message;
  EXPECT_EQ(only_started.payloads(), std::vector<std::string>{R"({"type":"started"})"});
  outcome = sync_cases(only_started.sink(), state, three_cases(),
                       [] { return std::expected<fs::path, std::string>(std::unexpected("no home")); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "failed to resolve app cache dir: no home");
  // Missing credentials and folder errors are found locally, so the platform has not been
  // contacted in any of the three runs.
  EXPECT_TRUE(fake.requests().empty());
}

// This separates what ends a case from what only warns. A failed history is an error for its case,
// while failed notifications, header or parties are warnings and the work continues. The command
// as a whole succeeds either way.
TEST_F(SyncRun, CaseFailuresAndWarningsLetTheRunGoOn) {
  cases.update([](CitiusCases::Model& m) {
    m.notifications_status = 500;
    auto& first = m.courts[0].sections[0].processes[0];
    first.header_status = 503;
    first.parties_status = 500;
    m.courts[0].sections[1].processes[0].history_status = 500;
  });
  // The case that fails comes first, so c1 proves that the run goes on after it. For c1 the known
  // reference is 4713, the newest row, so the walk ends at once and plans 0 movements, although
  // 4712 and 4711 were never listed as known.
  ASSERT_TRUE(run(SyncOptions{false, {SyncCaseOptions{"c3", "77/21.1YRLSB", {}}, SyncCaseOptions{"c1", "1234/20.0T8LSB", {"4713"}}}}));
  const std::string base = fake.base_url() + "/habilus/myhabilus/";
  const std::string header =
      "\"court\":\"Tribunal Judicial da Comarca de Lisboa\",\"courtSection\":\"Ju\xC3\xADzo Local C\xC3\xADvel de Lisboa - Juiz 2\","
      "\"species\":\"A\xC3\xA7\xC3\xA3o de Processo Comum\",\"actionValue\":\"1234.56\",\"filedAt\":\"2021-05-12T00:00:00.000Z\"}";
  // c3 has an error and no "caseFinished", and is left out of the total: casesProcessed is 1, for
  // c1 alone. The notifications warning has no caseId because it belongs to no case.
  EXPECT_EQ(events.payloads(),
            (std::vector<std::string>{
                R"({"type":"started"})",
                R"({"type":"warning","message":"failed to fetch unread notifications: NotCitIndex.aspx returned HTTP 500 at )" + base +
                    R"(NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0"})",
                R"({"type":"caseStarted","caseId":"c3","courtCaseNumber":"77/21.1YRLSB"})",
                R"({"type":"caseHeader","caseId":"c3",)" + header,
                R"({"type":"error","caseId":"c3","message":"h.aspx returned HTTP 500 at )" + base + R"(h.aspx?ID=P2&UNO=S2"})",
                R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/20.0T8LSB"})",
                R"({"type":"warning","caseId":"c1","message":"failed to fetch case header: dp.aspx returned HTTP 503 at )" + base +
                    R"(dp.aspx?ID=P1&UNO=S1"})",
                R"({"type":"warning","caseId":"c1","message":"failed to fetch parties: i.aspx returned HTTP 500 at )" + base +
                    R"(i.aspx?ID=P1&UNO=S1"})",
                R"({"type":"caseMovementsPlanned","caseId":"c1","total":0})",
                R"({"type":"caseFinished","caseId":"c1"})",
                R"({"type":"done","casesProcessed":1,"movementsEmitted":0,"attachmentsEmitted":0})",
            }));
}

TEST_F(SyncRun, TheHistoryWalkEndsWhenThePagerGoesNowhere) {
  // A pager that always offers the next page and answers with the same page.
  ASSERT_TRUE(state.client().lock()->ensure_session(*store));
  // The route answers GET and POST alike with page 0 of two, so a next page is always on offer and
  // the walk needs another reason to stop.
  fake.server().route("*", "/habilus/myhabilus/h.aspx", [](const RecordedRequest&) {
    return Reply::text(200, CitiusCases::history_page({{FakeMovement{"2"}, FakeMovement{"1"}}, {}}, 0, "h.aspx"),
                       "text/html");
  });
  auto client = state.client().lock();
  auto rows = walk_historico(*client, "P1", "S1", {});
  ASSERT_TRUE(rows) << rows.error().message;
  // Two rows and not four: those of the repeated page are not added again.
  ASSERT_EQ(rows->size(), 2u);
  // The page lists 2 before 1, and the walk returns the oldest first.
  EXPECT_EQ((*rows)[0].reference, "1");
  std::size_t posts = 0;
  for (const auto& r : fake.requests()) posts += r.method == "POST" && r.path == "/habilus/myhabilus/h.aspx";
  // One POST is needed to discover that the page did not change. More would mean that the walk
  // trusts the pager, and here it would never end.
  EXPECT_EQ(posts, 1u);
}

TEST_F(SyncRun, DocumentsOfTwoAnnexesWithTwoFilesEach) {
  cases.update([](CitiusCases::Model& m) {
    // The second annex is the one shown first, so the first must be posted back too.
    m.popups["W9"] = FakePopup{true,
                               {FakeAnnex{"A1", "Anexo 1", {FakeFile{"F1", "a.pdf", "T11"}, FakeFile{"F2", "b.pdf", "T12"}}},
                                FakeAnnex{"A2", "Anexo 2", {FakeFile{"F3", "c.pdf", "T21"}, FakeFile{"F4", "d.pdf", "T22"}}, "", true}}};
    m.documents["T12"] = FakeDocument{200, ""};                                       // empty: passed over
    m.documents["T21"] = FakeDocument{200, CitiusFake::erro_page()};                  // the error page: passed over
  });
  auto client = state.client().lock();
  ASSERT_TRUE(client->ensure_session(*store));
  fake.clear_requests();
  // The test calls the download directly, without a run, so the pop-up's postbacks can be followed
  // on their own.
  auto stored = download_attachments(*client, "W9", "4711", cache.path() / "citius");
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].name, "Anexo 1 \xE2\x80\x94 a.pdf");
  EXPECT_EQ((*stored)[0].ordinal, 0u);
  EXPECT_EQ((*stored)[1].name, "Anexo 2 \xE2\x80\x94 d.pdf");
  // Ordinals count the stored documents, not those tried. T12 is empty and T21 is the error page,
  // so T22, the fourth file, gets number 1.
  EXPECT_EQ((*stored)[1].ordinal, 1u);
  EXPECT_TRUE((*stored)[1].path.filename().string().starts_with("citius-4711-1-"));
  // An entry reads as event target, then annex and file as posted. A field missing from the form
  // would show as an empty string.
  std::vector<std::string> posted;
  for (const auto& r : fake.requests())
    if (r.method == "POST") posted.push_back(CitiusCases::form_value(r, "__EVENTTARGET").value_or("") + "=" +
                                             CitiusCases::form_value(r, "lstAnexos").value_or("") + "/" +
                                             CitiusCases::form_value(r, "ucActoView$ucDocumentosAto$ddlDocumentos").value_or(""));
  // The first annex's first file is shown after its postback, so no file postback for it.
  EXPECT_EQ(posted, (std::vector<std::string>{"lstAnexos=A1/F3", "ucActoView$ucDocumentosAto$ddlDocumentos=A1/F2",
                                              "lstAnexos=A2/F2", "ucActoView$ucDocumentosAto$ddlDocumentos=A2/F4"}));

  // A pop-up that is the error page gives nothing and asks for nothing more.
  cases.update([](CitiusCases::Model& m) { m.popups["W9"].error_page = true; });
  // An error page in place of the pop-up is a success with an empty list, unlike the HTTP 404 of
  // W5, which is a failure.
  stored = download_attachments(*client, "W9", "4711", cache.path() / "citius");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST(PersistBytes, ExclusiveNamesNeverReplaceAFile) {
  TempDir dir;
  // A source that draws the same characters twice, then others.
  int calls = 0;
  // The source fills the whole span with one value and counts its calls afterwards, so calls 0 and
  // 1 both draw zeros and call 2 draws ones. The counter is captured by reference and must outlive
  // the source.
  base::RandomSource same_then_other = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    for (auto& b : out) b = calls < 2 ? 0 : 1;
    ++calls;
    return {};
  };
  // The folder does not exist yet, so persist_bytes has to create it. Zero bytes give the letter A
  // six times.
  auto first = persist_bytes("one", "4711", 0, dir.path() / "citius", same_then_other);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->filename(), "citius-4711-0-AAAAAA.pdf");
  // The second call draws AAAAAA again, finds that name taken and draws once more, which gives
  // BBBBBB. The test relies on one call to the source for each name tried.
  auto second = persist_bytes("two", "4711", 0, dir.path() / "citius", same_then_other);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "citius-4711-0-BBBBBB.pdf");
  std::ifstream in(*first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  // The reference becomes part of the file name, and one with a slash would lead out of the
  // folder. It is refused with an error rather than altered to fit.
  auto refused = persist_bytes("x", "../1", 0, dir.path(), same_then_other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "failed to create temp file: invalid reference");
}

}  // namespace
