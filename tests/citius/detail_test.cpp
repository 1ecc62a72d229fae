// The case page reader.
#include "src/citius/detail.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::citius;

// Flattens either result into one line to compare: a refusal with its text, or the five fields
// split by bars, with "-" for an absent one. The process number is not shown.
std::string outcome(std::string_view page) {
  auto parsed = parse_case_header(page);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return "refused: " + *refusal;
  const CaseHeader& h = std::get<CaseHeader>(parsed);
  auto show = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return show(h.court) + "|" + show(h.court_section) + "|" + show(h.species) + "|" + show(h.action_value) + "|" +
         show(h.filed_at);
}

TEST(CaseHeaderPage, FieldsAndRefusals) {
  struct Case {
    std::string page;
    std::string outcome;
  };
  // Runs of white space shrink to one blank, and 12/05/2021 is read day first as midnight UTC. A
  // date in the form 2021-05-12 is treated as absent. Either tribunal or process number is enough
  // for a header, but a non-blank lblError refuses the page even when a tribunal is there.
  for (const Case& c : {
           Case{"<span id=\"lblTribunal\">Tribunal  de\nLisboa</span><span id=\"lblUnOrganica\">J2</span>"
                "<span id=\"lblNProcesso\">1/20</span><span id=\"lblEsp\">A\xC3\xA7\xC3\xA3o</span>"
                "<span id=\"lblVal\">1.234,56 \xE2\x82\xAC</span><span id=\"lblDA\">12/05/2021</span><span id=\"lblError\"> </span>",
                "Tribunal de Lisboa|J2|A\xC3\xA7\xC3\xA3o|1234.56|2021-05-12T00:00:00.000Z"},
           Case{"<span id=\"lblNProcesso\">1/20</span><span id=\"lblDA\">2021-05-12</span>", "-|-|-|-|-"},
           Case{"<span id=\"lblTribunal\">T</span><span id=\"lblError\"> Processo \n inexistente </span>",
                "refused: Processo inexistente"},
           Case{"<span id=\"lblTribunal\"> </span><span id=\"lblNProcesso\"></span>",
                "refused: case header missing tribunal and process number"},
           Case{"", "refused: case header missing tribunal and process number"},
       }) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(outcome(c.page), c.outcome);
  }
}

// With a comma, dots are thousands marks and the comma becomes the decimal point: 1.234,56 gives
// 1234.56. Without one, dots stay, so 1.000 is kept as it is and 1.000.000 is no number. Currency
// signs and blanks, no-break ones included, are dropped first, and what remains must be a whole
// number, decimal or exponent form.
TEST(CaseHeaderPage, ActionValueCleaning) {
  for (auto [text, value] : std::vector<std::pair<std::string, std::string>>{
           {"1.234,56 \xE2\x82\xAC", "1234.56"},
           {"\xE2\x82\xAC\xC2\xA0" "12\xC2\xA0" "345,00", "12345.00"},
           {"1.000 \xE2\x82\xAC", "1.000"},
           {"0,50", "0.50"},
           {"-5", "-5"},
           {"1e3", "1e3"},
           {"+2.5E-2", "+2.5E-2"},
           {"1.000.000 \xE2\x82\xAC", "-"},
           {"1,2,3", "-"},
           {"-", "-"},
           {"n/d", "-"},
           {"1e", "-"},
           {".", "-"},
           {"\xE2\x82\xAC", "-"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(clean_action_value(text).value_or("-"), value);
  }
}

}  // namespace
