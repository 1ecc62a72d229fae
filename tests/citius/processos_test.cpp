// The court tree: node reading, label rules and the full walk against the
// substitute platform.
#include "src/citius/processos.hpp"

#include <gtest/gtest.h>

#include "tests/citius/platform.hpp"
#include "tests/support/citius_fake_cases.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace {

using namespace kestrova::citius;
using kestrova::testing::CitiusCases;
using kestrova::testing::CitiusFake;
using kestrova::testing::FakeCourt;
using kestrova::testing::FakeProcess;
using kestrova::testing::FakeSection;

// Writes each span as "[id|label]" in list order, so one string comparison checks values, order,
// duplicates and omissions together.
std::string ids(const std::vector<TreeSpan>& spans) {
  std::string out;
  for (const TreeSpan& s : spans) out += "[" + s.id + "|" + s.label + "]";
  return out;
}

// Each list item isolates one rule of reading ids. White space is trimmed before percent decoding,
// so " 12345 " loses its blanks while "a%20" keeps the decoded one. A byte that is not valid
// UTF-8, as from %E9, becomes U+FFFD; a malformed escape such as %zz stays literal, and so does a
// plus sign. Spans with no id or a blank one are left out, but a repeated id is kept.
TEST(TreeSpans, IdsAreTrimmedDecodedAndNeverEmpty) {
  const std::string html =
      "<ul><li><span class=\"process\" id=\" 12345 \"> 1/20.0T8LSB <b>- Ac\xC3\xA7\xC3\xA3o</b> </span></li>"
      "<li><span class=\"process x\" id=\"%2F12%2034\">B</span></li>"
      "<li><span class=\"process\" id=\"a%20\">C</span></li>"
      "<li><span class=\"process\" id=\"%E9\">D</span></li>"
      "<li><span class=\"process\" id=\"%zz+\">E</span></li>"
      "<li><span class=\"process\">no id</span><span class=\"process\" id=\"  \">blank</span></li>"
      "<li><span class=\"process\" id=\"12345\">again</span><span class=\"section\" id=\"S\">s</span>"
      "<div class=\"process\" id=\"div\">not a span</div></li></ul>";
  // The label is the text of the span with inner tags dropped and the ends trimmed. The class is
  // matched as one word of the attribute, which is why "process x" counts, and the element must be
  // a span, which is why the div does not.
  EXPECT_EQ(ids(parse_tree_spans(html, "process")),
            "[12345|1/20.0T8LSB - Ac\xC3\xA7\xC3\xA3o][/12 34|B][a |C][\xEF\xBF\xBD|D][%zz+|E][12345|again]");
  EXPECT_EQ(ids(parse_tree_spans(html, "section")), "[S|s]");
  // A whole page reads the same; a kind that is no class name reads nothing.
  EXPECT_EQ(ids(parse_tree_spans("<html><body>" + html + "</body></html>", "section")), "[S|s]");
  // Class names are separated by white space, so a kind with a blank inside cannot equal one of
  // them; it yields an empty list, as an empty kind does.
  EXPECT_TRUE(parse_tree_spans(html, "pro cess").empty());
  EXPECT_TRUE(parse_tree_spans(html, "").empty());
}

// The case number is the trimmed text before the first hyphen with white space on both sides.
// Matching compares that whole number with the trimmed search text.
TEST(TreeLabels, CaseNumberAndMatching) {
  struct Case {
    const char* label;
    const char* number;
  };
  // "A-B" and "A -B" have no such separator and come back whole. Trimming comes first: " - Y"
  // becomes "- Y", whose hyphen no longer has a blank before it, so nothing is cut off. The
  // no-break space C2 A0 is trimmed too; its literal is split in two because a hex escape would
  // otherwise take in the 7 that follows.
  for (const Case& c : {Case{"1234/20.0T8LSB - Ac\xC3\xA7\xC3\xA3o Comum", "1234/20.0T8LSB"},
                        Case{"  1234/20.0T8LSB  ", "1234/20.0T8LSB"}, Case{"A - B - C", "A"}, Case{"A-B", "A-B"},
                        Case{"A -B", "A -B"}, Case{"X  -  Y", "X"}, Case{" - Y", "- Y"},
                        Case{"\xC2\xA0" "7/21 - x", "7/21"}, Case{"", ""}, Case{" \t ", ""}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(court_case_number_from_label(c.label), c.number);
  }
  EXPECT_TRUE(process_label_matches("1234/20.0t8lsb - Ac\xC3\xA7\xC3\xA3o", " 1234/20.0T8LSB "));
  EXPECT_FALSE(process_label_matches("A\xC3\xA7\xC3\xA3o - x", "A\xC3\x87\xC3\x83O"));  // only A-Z fold
  // A number that merely begins like the other does not match, whichever of the two is the longer.
  EXPECT_FALSE(process_label_matches("1234/20.0T8LSB - x", "1234/20"));
  EXPECT_FALSE(process_label_matches("1234/20 - x", "1234/20.0T8LSB"));
}

// Joins a substitute platform, its court model and a client that starts without a session. Members
// are constructed in the order of their declaration, so fake has to stay ahead of cases and
// client, which are built from it.
class CourtTree : public ::testing::Test {
protected:
  CourtTree() : fake(citius_test::test_ca()), cases(fake), client(citius_test::client_for(fake)) {
    auto s = fake.settings();
    credentials = {s.username, s.password};
  }
  // Clearing the recorded requests after the login lets the tests count and index from the first
  // request of the call under test.
  void log_in() {
    ASSERT_TRUE(client.ensure_session_with(credentials));
    fake.clear_requests();
  }
  // Returns the bodies of the tree expansions in the order the platform recorded them; the
  // requests for the Processos page itself are left out by their path.
  std::vector<std::string> tree_posts() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.path == tree_elements_path) out.push_back(r.body);
    return out;
  }

  CitiusFake fake;
  CitiusCases cases;
  CitiusClient client;
  CitiusCredentials credentials;
};

// Writes each process as "[id@uno|label]"; in the expected values of these tests, uno is the id of
// the section the process was found in.
std::string refs(const std::vector<ProcessRef>& list) {
  std::string out;
  for (const ProcessRef& p : list) out += "[" + p.id + "@" + p.uno + "|" + p.label + "]";
  return out;
}

// The walk goes depth first: a court's expansion yields its sections, and each section is expanded
// for its processes before the next court is touched. P1 sits in two sections and is listed twice,
// told apart by uno, so the result is not reduced to distinct ids.
TEST_F(CourtTree, WalksEveryCourtAndSectionInOrder) {
  cases.update([](CitiusCases::Model& m) {
    m.courts = {FakeCourt{"C1", "Comarca de Lisboa",
                          {FakeSection{"S 1", "J1", {FakeProcess{"P1", "1/20.0T8LSB - A"}, FakeProcess{"P2", "2/20"}}},
                           FakeSection{"S2", "J2", {FakeProcess{"P1", "1/20.0T8LSB - A"}}}}},
                FakeCourt{"C2", "Comarca do Porto", {}},
                FakeCourt{"C3", "Comarca de Faro", {FakeSection{"S3", "J3", {FakeProcess{"P3", "3/21"}}}}}};
  });
  log_in();
  auto list = list_active_processes(client);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(refs(*list), "[P1@S 1|1/20.0T8LSB - A][P2@S 1|2/20][P1@S2|1/20.0T8LSB - A][P3@S3|3/21]");
  // Three courts and three sections make six posts. C2 has no sections and costs one post. The id
  // "S 1" travels form-encoded as "S+1", yet comes back in uno with its blank.
  EXPECT_EQ(tree_posts(), (std::vector<std::string>{
                              "type=court&court=C1&text=&chkPM=False&chkM=False&searchOption=1",
                              "type=section&court=C1&section=S+1&text=&chkPM=False&chkM=False&searchOption=1",
                              "type=section&court=C1&section=S2&text=&chkPM=False&chkM=False&searchOption=1",
                              "type=court&court=C2&text=&chkPM=False&chkM=False&searchOption=1",
                              "type=court&court=C3&text=&chkPM=False&chkM=False&searchOption=1",
                              "type=section&court=C3&section=S3&text=&chkPM=False&chkM=False&searchOption=1",
                          }));
  for (const auto& r : fake.requests())
    if (r.method == "POST") EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
}

// C1 expands well and yields P1 before C2 answers 404. The result is then the error alone, so a
// caller cannot take a partial list for the full one.
TEST_F(CourtTree, AFailingExpansionDropsEverythingGathered) {
  cases.update([](CitiusCases::Model& m) {
    m.courts = {FakeCourt{"C1", "A", {FakeSection{"S1", "J1", {FakeProcess{"P1", "1/20"}}}}},
                FakeCourt{"C2", "B", {FakeSection{"S2", "J2", {FakeProcess{"P2", "2/20"}}}}, 404}};
  });
  log_in();
  auto list = list_active_processes(client);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(list.error().message, "TreeElements.ashx returned HTTP 404 at " + fake.base_url() + std::string(tree_elements_path));
}

// A request without a session can be answered by a redirect to the login page or by that page
// itself. Both have to end in the same error, before any tree expansion is posted.
TEST_F(CourtTree, TheLoginPageInsteadOfProcessosIsAnExpiredSession) {
  cases.update([](CitiusCases::Model& m) { m.courts = {FakeCourt{"C1", "A", {}}}; });
  for (auto no_session : {CitiusFake::NoSession::redirect_to_login, CitiusFake::NoSession::login_page}) {
    fake.update([&](CitiusFake::Settings& s) { s.no_session = no_session; });
    auto list = list_active_processes(client);  // never logged in
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, CitiusErrorCode::InvalidCredentials);
    EXPECT_EQ(list.error().message, "session expired while opening Processos");
  }
  EXPECT_TRUE(tree_posts().empty());
}

TEST_F(CourtTree, PagesWithoutNodesGiveEmptyListsNotErrors) {
  log_in();
  // No courts: nothing is posted.
  auto list = list_active_processes(client);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(tree_posts().empty());

  // A Processos answer with status 500 and no courts; a tree answer that is
  // the login page with status 200.
  fake.server().route("GET", std::string(processos_path),
                      kestrova::testing::Reply::text(500, "<html><body>Erro</body></html>", "text/html"));
  // The status of the Processos answer is not what decides here: a 500 page without court nodes
  // reads as no courts, whereas a 404 from a tree expansion is an error.
  list = list_active_processes(client);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  fake.server().route("GET", std::string(processos_path),
                      kestrova::testing::Reply::text(200, CitiusCases::processos_page({FakeCourt{"C1", "A", {}}}),
                                                     "text/html"));
  fake.server().route("POST", std::string(tree_elements_path),
                      kestrova::testing::Reply::text(200, CitiusFake::login_page(false, true, std::nullopt),
                                                     "text/html"));
  // This time C1 is on the page, so its expansion is posted. The login page that comes back holds
  // no section nodes and counts as an empty court, not as an expired session.
  list = list_active_processes(client);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// P0 differs from the wanted number by one trailing letter and must be passed over, P1 matches
// despite its lower-case letters, and P9 would match as well but lies behind the first hit.
TEST_F(CourtTree, SearchCopiesThePageValuesAndStopsAtTheFirstMatch) {
  cases.update([](CitiusCases::Model& m) {
    m.courts = {FakeCourt{"C1", "A", {FakeSection{"S1", "J1", {FakeProcess{"P0", "1234/20.0T8LSBX - x"}}},
                                      FakeSection{"S2", "J2", {FakeProcess{"P1", "1234/20.0t8lsb - Ac\xC3\xA7\xC3\xA3o"}}}}},
                FakeCourt{"C2", "B", {FakeSection{"S3", "J3", {FakeProcess{"P9", "1234/20.0T8LSB"}}}}}};
  });
  // Three inputs are put in front of the tree: one with a value, one with an empty value and one
  // with no value attribute. The posted form has to tell these apart.
  const std::string prefix = "ctl00$ctl00$Conteudo$cpHabilus$";
  std::string page = CitiusCases::processos_page(cases.model().courts);
  page.insert(page.find("<ul"), "<input name=\"" + prefix + "txtFindCache\" value=\"x\"><input name=\"" + prefix +
                                    "sh\" value=\"\"><input name=\"" + prefix + "IDN\">");
  fake.server().route("GET", std::string(processos_path), kestrova::testing::Reply::text(200, page, "text/html"));
  log_in();
  auto found = search_by_process_number(client, "1234/20.0T8LSB");
  ASSERT_TRUE(found) << found.error().message;
  // The result has two layers: the outer one says whether the search ran, the inner one whether it
  // found a process.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "P1");
  EXPECT_EQ((*found)->uno, "S2");
  // Request 0 is the GET of the Processos page and request 1 the search form posted back to it.
  auto fields = CitiusFake::form_fields(fake.requests()[1].body);
  // The positions used below hold for a form of exactly 18 fields, so the count is asserted first.
  ASSERT_EQ(fields.size(), 18u);
  EXPECT_EQ(fields[11], std::make_pair(prefix + "txtFindCache", std::string("x")));
  EXPECT_EQ(fields[15], std::make_pair(prefix + "sh", std::string("")));
  EXPECT_EQ(fields[16], std::make_pair(prefix + "IDN", std::string("0")));  // no value attribute: the default
  // The three posts are the expansions of C1, S1 and S2.
  EXPECT_EQ(tree_posts().size(), 3u);  // C2 was never expanded

  // No match anywhere is no error.
  auto missing = search_by_process_number(client, "1/20");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Covers the two places where a search ends before the tree is walked: a page without the form
// state, and a login page as the answer to the posted form.
TEST_F(CourtTree, SearchFailures) {
  log_in();
  fake.server().route("GET", std::string(processos_path),
                      kestrova::testing::Reply::text(200, "<html><body>no state</body></html>", "text/html"));
  auto found = search_by_process_number(client, "1/20");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "myhabilus.aspx missing __VIEWSTATE");
  // The single request is the GET; without __VIEWSTATE no form is posted.
  EXPECT_EQ(fake.requests().size(), 1u);

  // The GET now returns a page the search can work with, so the run gets as far as the post and
  // fails there.
  fake.server().route("GET", std::string(processos_path),
                      kestrova::testing::Reply::text(200, CitiusCases::processos_page({}), "text/html"));
  fake.server().route("POST", std::string(processos_path),
                      kestrova::testing::Reply::text(200, CitiusFake::login_page(false, true, std::nullopt), "text/html"));
  found = search_by_process_number(client, "1/20");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, CitiusErrorCode::InvalidCredentials);
  EXPECT_EQ(found.error().message, "session expired during process search");
  EXPECT_TRUE(tree_posts().empty());
}

}  // namespace
