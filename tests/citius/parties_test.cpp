// Parties: the tree walk, the detail page, and the two fetchers against the
// substitute platform.
#include "src/citius/parties.hpp"

#include <gtest/gtest.h>

#include "tests/citius/platform.hpp"
#include "tests/support/citius_fake_cases.hpp"

namespace {

using namespace kestrova::citius;
using kestrova::testing::CitiusCases;
using kestrova::testing::CitiusFake;
using kestrova::testing::FakeCourt;
using kestrova::testing::FakeParty;
using kestrova::testing::FakeProcess;
using kestrova::testing::FakeSection;

// Writes each party as [id|role|name|parent], with "-" for no parent, so an empty role shows up as
// two bars in a row.
std::string listed(const std::vector<TreeParty>& parties) {
  std::string out;
  for (const TreeParty& p : parties) out += "[" + p.id + "|" + p.role + "|" + p.name + "|" + p.parent_id.value_or("-") + "]";
  return out;
}

// Ids are percent-decoded and trimmed, so "%31%32 " becomes 12. The role is the bold text if there
// is any, else the text before the first colon; without either it stays empty and the whole text
// is the name. In "<b>:</b> Outra: Parte" the bold part decides, so the later colon remains in the
// name.
TEST(PartiesTree, RolesNamesAndParents) {
  struct Case {
    std::string html;
    std::string parties;
  };
  const std::string mandatario = "Mandat\xC3\xA1rio";
  // In the nested case C sits in a list below B, but since that list is not one of dependants, C
  // takes the parent of B's level, which is A. E sits below D in the same way and gets none,
  // because D's level has no parent.
  for (const Case& c : {
           Case{"<ul id=\"interv\"><li><span class=\"interv destaque\" id=\"%31%32 \"><b>Autor:</b> NOME  DA PARTE</span></li></ul>",
                "[12|Autor|NOME DA PARTE|-]"},
           Case{"<ul id=\"interv\"><li><span class=\"interv\" id=\"7\"><strong>" + mandatario + "</strong>: Nome do " +
                    mandatario + "</span></li></ul>",
                "[7|" + mandatario + "|Nome do " + mandatario + "|-]"},
           Case{"<ul id=\"interv\"><li><span class=\"interv\" id=\"1\">R\xC3\xA9u: EMPRESA, LDA</span></li>"
                "<li><span class=\"interv\" id=\"2\">EMPRESA, LDA</span></li>"
                "<li><span class=\"interv\" id=\"3\"><b>:</b> Outra: Parte</span></li>"
                "<li><span class=\"interv\" id=\"8\"><b>" + mandatario + "</b></span></li></ul>",
                "[1|R\xC3\xA9u|EMPRESA, LDA|-][2||EMPRESA, LDA|-][3||Outra: Parte|-][8|" + mandatario + "||-]"},
           // Dependants take the entry before their list; other lists the level's parent.
           Case{"<ul id=\"interv\"><li><span class=\"interv\" id=\"A\">Autor: X</span>"
                "<ul id=\"Dependentes\"><li><span class=\"interv\" id=\"B\">Mandat\xC3\xA1rio: Y</span>"
                "<ul id=\"outros\"><li><span class=\"interv\" id=\"C\">Perito: Z</span></li></ul></li></ul></li>"
                "<li><span class=\"interv\" id=\"D\">R\xC3\xA9u: W</span><ul id=\"outros\"><li>"
                "<span class=\"interv\" id=\"E\">Testemunha: V</span></li></ul></li></ul>",
                "[A|Autor|X|-][B|" + mandatario + "|Y|A][C|Perito|Z|A][D|R\xC3\xA9u|W|-][E|Testemunha|V|-]"},
           // Skipped entries never become the parent.
           Case{"<ul id=\"interv\"><li><span class=\"interv\">Autor: X</span><span class=\"interv\" id=\"  \">Y: Z</span>"
                "<span class=\"interv\" id=\"9\"> </span>"
                "<ul id=\"dependentes\"><li><span class=\"interv\" id=\"B\">Mandat\xC3\xA1rio: Y</span></li></ul></li></ul>",
                "[B|" + mandatario + "|Y|-]"},
           // Only direct children count, only the class token "interv", only the first list.
           Case{"<ul id=\"interv\"><li><div><span class=\"interv\" id=\"1\">Autor: X</span></div>"
                "<span class=\"intervX\" id=\"2\">Autor: Y</span><span class=\"Interv\" id=\"3\">Autor: Z</span></li>"
                "<ul><li><span class=\"interv\" id=\"4\">Autor: Q</span></li></ul>"
                "<li><span class=\"interv\" id=\"5\">Autor: R</span></li></ul>"
                "<ul id=\"interv\"><li><span class=\"interv\" id=\"6\">Autor: S</span></li></ul>",
                "[5|Autor|R|-]"},
           Case{CitiusFake::login_page(false, true, std::nullopt), ""},
       }) {
    // Adds the page to the failure text, as the compared strings alone would not show which case
    // failed.
    SCOPED_TRACE(c.html);
    EXPECT_EQ(listed(parse_intervenientes_tree(c.html)), c.parties);
  }
}

// The role is trimmed, read in any letter case and may go on after the word, as in "Mandatário
// Judicial". The accented letter may be á, ã or a plain a, but not ä, and the feminine form is
// refused. A landline is judged without its spaces: "21 123 45 67" has nine digits and passes, "21
// 123 456" has eight and fails, as do a leading 9 and a country prefix.
TEST(PartiesRules, LawyerRolesAndLandlines) {
  for (auto [role, lawyer] : std::vector<std::pair<std::string, bool>>{
           {"Mandat\xC3\xA1rio", true}, {"MANDAT\xC3\x81RIO", true}, {" mandatario ", true},
           {"Mandat\xC3\xA1rio Judicial", true}, {"Mandat\xC3\xA3rio", true}, {"Mandat\xC3\xA1ria", false},
           {"Mandante", false}, {"Mandat\xC3\xA4rio", false}, {"", false}}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(is_mandatario_role(role), lawyer);
  }
  for (auto [value, landline] : std::vector<std::pair<std::string, bool>>{
           {"21 123 45 67", true}, {"213456789", true}, {"+351 21 123 4567", false}, {"912345678", false},
           {"21 123 456", false}, {"", false}}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(looks_like_landline(value), landline);
  }
}

// Puts contacts, tax number and e-mail on one line, with "-" for a value that is absent, so one
// comparison covers the whole detail.
std::string contacts(const PartyDetail& d) {
  nlohmann::ordered_json j = d.contacts;
  return j.dump() + " tax=" + d.tax_id.value_or("-") + " email=" + d.email.value_or("-");
}

// The type of contact hangs on the icon's file name, so the tests choose it through this argument.
std::string row(const std::string& icon, const std::string& value) {
  return "<tr><td><img src=\"" + icon + "\"></td><td>" + value + "</td></tr>";
}

// The tax number is the first run of digits after the first "nif" in any letter case, so "123 456
// 789" gives 123. The letters also occur inside "unificado", and as no digits follow there, the
// result is empty.
TEST(PartyDetailPage, TaxNumberContactsAndFallback) {
  struct Case {
    std::string html;
    std::string detail;
  };
  for (const Case& c : {
           Case{"<div>NIF: 123456789</div>", "[] tax=123456789 email=-"},
           Case{"<div>NIF:: 123 456 789</div>", "[] tax=123 email=-"},
           Case{"<table><tr><td>Nif</td><td>123456789</td></tr></table>", "[] tax=123456789 email=-"},
           Case{"<p>N\xC3\xBAmero unificado</p><p>NIF 123</p>", "[] tax=- email=-"},
           Case{"<p>NIF\xC2\xA0:\xC2\xA0" "501</p>", "[] tax=501 email=-"},
           Case{"<table>" + row("/imagens/email.gif", "sem arroba") + row("globo.png", "a@b.pt") +
                    row("/img/Morada.png", "Rua X,  1000 Lisboa") + row("telemovel.png", "912 345 678") +
                    row("telefone.png", "213 456 789") + row("telefone.png", "912 345 678") +
                    row("link.png", "https://x.pt") + row("link.png", "HTTPS://X.PT") + row("fax.gif", "213 456 789") +
                    "</table>",
                R"([{"type":"email","value":"sem arroba"},{"type":"email","value":"a@b.pt"},)"
                R"({"type":"address","value":"Rua X, 1000 Lisboa"},{"type":"mobile","value":"912 345 678"},)"
                R"({"type":"landline","value":"213 456 789"},{"type":"other","value":"912 345 678"},)"
                R"({"type":"website","value":"https://x.pt"},{"type":"other","value":"HTTPS://X.PT"},)"
                R"({"type":"other","value":"213 456 789"}] tax=- email=a@b.pt)"},
           // Rows without an icon, a source or a second cell, or with no value, give nothing.
           Case{"<table><tr><td><img></td><td>a@b.pt</td></tr><tr><td><img src=\"\"></td><td>a@b.pt</td></tr>"
                "<tr><td>x</td><td>a@b.pt</td></tr><tr><td><img src=\"email.gif\"></td></tr>" +
                    row("email.gif", " ") + "</table>",
                "[] tax=- email=-"},
           // The second cell's link: its text, else its mailto address.
           Case{"<table>" + row("email.gif", "<a href=\"mailto:x@y.pt\"></a>") +
                    row("email.gif", "<a href=\"mailto: z@y.pt \"> </a>") + "</table>",
                R"([{"type":"email","value":"x@y.pt"},{"type":"email","value":"z@y.pt"}] tax=- email=z@y.pt)"},
           // No e-mail row: the first mailto link with a candidate, added last.
           Case{"<table>" + row("telefone.png", "213 456 789") + "</table><a href=\"mailto:\"></a>"
                "<a href=\"mailto: ana@exemplo.pt \"></a><a href=\"mailto:b@c.pt\">b@c.pt</a>",
                R"([{"type":"landline","value":"213 456 789"},{"type":"email","value":"ana@exemplo.pt"}] tax=- email=ana@exemplo.pt)"},
           Case{"<a href=\"MAILTO:a@b.pt\"></a>", "[] tax=- email=-"},
       }) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(contacts(parse_party_detail(c.html)), c.detail);
  }
}

// The space after the number ends its digits before the text of the table begins. On the page of
// party 101 the next text is a phone number, whose digits must not join the tax number.
std::string detail_page(const std::vector<std::string>& emails, const std::string& extra = "") {
  std::string out = "<div>NIF: 500100200 </div><table>";
  for (const std::string& e : emails) out += row("/imagens/email.gif", "<a href=\"mailto:" + e + "\">" + e + "</a>");
  return out + extra + "</table>";
}

// Two parties with lawyers below them: 201 and 202 under 101, 203 under 102. The pages of 202 and
// 102 fail, so each test meets both good and broken detail pages in a single walk.
class PartyFetch : public ::testing::Test {
protected:
  PartyFetch() : fake(citius_test::test_ca()), cases(fake), client(citius_test::client_for(fake)) {
    auto s = fake.settings();
    // An ASSERT returns from its function and cannot be used in a constructor, so a failed login
    // is only recorded here.
    EXPECT_TRUE(client.ensure_session_with({s.username, s.password}));
    // The slash in this id and the hyphen in the section's id make the escaping visible: they
    // arrive as P%2F1 and S%2D1.
    FakeProcess process{"P/1", "1/20.0T8LSB - A"};
    process.parties = {
        FakeParty{"101", "<b>Autor:</b> JO\xC3\x83O SILVA", detail_page({}, row("/imagens/telefone.png", "213 456 789")), 200,
                  {FakeParty{"201", "<b>Mandat\xC3\xA1rio:</b> Dr.\xC2\xAA Ana Costa", detail_page({"ana@x.pt", "Ana@Exemplo.pt"})},
                   FakeParty{"202", "<b>Mandat\xC3\xA1rio:</b> Bruno", detail_page({"b@x.pt"}), 500}}},
        FakeParty{"102", "R\xC3\xA9u: EMPRESA, LDA", "", 404,
                  {FakeParty{"203", "Mandat\xC3\xA1rio Judicial: Carla", detail_page({"ANA@x.pt", "carla@x.pt"})}}},
    };
    cases.update([&](CitiusCases::Model& m) { m.courts = {FakeCourt{"C1", "A", {FakeSection{"S-1", "J", {process}}}}}; });
    // Drops the requests of the login, so the tests can compare the recorded list as a whole.
    fake.clear_requests();
  }

  // The order matters: cases and client are built on fake, and since members are destroyed in
  // reverse, the client goes before the server it talks to.
  CitiusFake fake;
  CitiusCases cases;
  CitiusClient client;
};

// Each lawyer gives the e-mail field first and then the contact rows, and an address already seen
// in any letter case is dropped. The failing page of 202 costs only that lawyer's addresses and
// not the whole call.
TEST_F(PartyFetch, LawyersAddressesInOrderWithoutRepeats) {
  auto emails = fetch_mandatario_emails(client, "P/1", "S-1");
  ASSERT_TRUE(emails) << emails.error().message;
  // Ana's last row first, then her rows in order; Bruno's page fails; Carla's
  // first address repeats Ana's in another case.
  EXPECT_EQ(*emails, (std::vector<std::string>{"Ana@Exemplo.pt", "ana@x.pt", "carla@x.pt"}));
  std::vector<std::string> targets;
  for (const auto& r : fake.requests()) targets.push_back(r.target);
  // One request for the tree, then one for each lawyer in tree order, 202's failing page included.
  // Parties 101 and 102 are not requested, as their roles are not those of lawyers.
  EXPECT_EQ(targets, (std::vector<std::string>{"/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S%2D1",
                                               "/habilus/myhabilus/id.aspx?ID=201", "/habilus/myhabilus/id.aspx?ID=202",
                                               "/habilus/myhabilus/id.aspx?ID=203"}));
}

// Here the detail of every party is wanted, not just the lawyers'. A party whose page fails stays
// in the list with its id and parent but no contacts, tax number or e-mail.
TEST_F(PartyFetch, EveryPartyWithItsDetailOrAnEmptyOne) {
  auto parties = fetch_parties(client, "P/1", "S-1");
  ASSERT_TRUE(parties) << parties.error().message;
  ASSERT_EQ(parties->size(), 5u);
  std::string out;
  for (const Party& p : *parties)
    out += p.id + ":" + p.parent_id.value_or("-") + ":" + std::to_string(p.contacts.size()) + ":" +
           p.tax_id.value_or("-") + ":" + p.email.value_or("-") + " ";
  // Party 101 has one contact, its phone, and no e-mail. 202 and 102 show what a failed page
  // leaves behind. 203 keeps both of its addresses, because repeats are dropped only when the
  // lawyers' addresses are gathered, not within a party's contacts.
  EXPECT_EQ(out, "101:-:1:500100200:- 201:101:2:500100200:Ana@Exemplo.pt 202:101:0:-:- 102:-:0:-:- 203:102:2:500100200:carla@x.pt ");
}

// Without the tree there is no party to go on with, so the error reaches the caller, whereas a
// single failing detail page is absorbed by both fetchers.
TEST_F(PartyFetch, AFailingTreePageFailsBothFetchers) {
  cases.update([](CitiusCases::Model& m) { m.courts[0].sections[0].processes[0].parties_status = 500; });
  const std::string expected = "i.aspx returned HTTP 500 at " + fake.base_url() + "/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S%2D1";
  auto emails = fetch_mandatario_emails(client, "P/1", "S-1");
  ASSERT_FALSE(emails);
  EXPECT_EQ(emails.error().message, expected);
  auto parties = fetch_parties(client, "P/1", "S-1");
  ASSERT_FALSE(parties);
  EXPECT_EQ(parties.error().message, expected);
  EXPECT_EQ(parties.error().code, CitiusErrorCode::UnexpectedResponse);
  // A detail page's failure alone has its own text.
  auto detail = fetch_party_detail(client, "202");
  // Asked for directly, the same page of 202 that the fetchers pass over does return its error, so
  // skipping it is the fetchers' choice and not that of the single request.
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message, "id.aspx returned HTTP 500 at " + fake.base_url() + "/habilus/myhabilus/id.aspx?ID=202");
}

}  // namespace
