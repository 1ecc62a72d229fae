// The history page reader and its scanners.
#include "src/citius/historico.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::citius;

// Puts a row's nine fields on one line, with "-" for an absent one, so a whole page can be
// compared as a single string.
std::string summary(const HistoricoRow& r) {
  auto show = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return r.date_text + "|" + r.reference + "|" + r.act_name + "|" + show(r.occurred_at) + "|" + show(r.destination) +
         "|" + show(r.party_name) + "|" + show(r.quality) + "|" + show(r.popup_token) + "|" +
         (r.attachment_count ? std::to_string(*r.attachment_count) : "-");
}

std::string rows_of(const HistoricoPage& page) {
  std::string out;
  for (const auto& r : page.rows) out += "[" + summary(r) + "]";
  return out;
}

TEST(HistoryPage, RowsCellsAndLinks) {
  // The rows try what counts as an entry: at least four cells and a reference made of digits.
  // "12a", a blank reference and the short rows are dropped, and so is the DATA heading in spite
  // of its reference 1. A first cell that is no date, "sem data", doesn't drop the row; only the
  // timestamp is absent.
  const std::string page =
      "<table id=\"dgHist\">"
      "<tr><td>Data</td><td>Ref</td><td>Doc</td><td>Acto</td></tr>"
      "<tr><td>DATA</td><td>1</td><td></td><td>x</td></tr>"
      "<tr><td>12/03/2024</td><td>4711</td><td><a href=\"#\" onclick=\"abrir('ProcessosMandatario/DocHistoricoPopup.aspx?w=AbC123')\">ver</a> (2 Anexos)</td>"
      "<td>Despacho</td><td>Mandat\xC3\xA1rio</td><td>JO\xC3\x83O  SILVA</td><td>Autor</td></tr>"
      "<tr><td>5/3/2024</td><td>0042</td><td><a href=\"DocHistoricoPopup.aspx?w=Q1&amp;x=1\">v</a> (anexo)</td><td>Acto</td></tr>"
      "<tr><td>sem data</td><td> 7 </td><td>(3\xC2\xA0" "anexos)</td><td>A</td><td> </td><td>P</td></tr>"
      "<tr><td>1/1/2024</td><td>12a</td><td></td><td>A</td></tr>"
      "<tr><td>1/1/2024</td><td> </td><td></td><td>A</td></tr>"
      "<tr><td>1/1/2024</td><td>8</td><td>3 cells only</td></tr>"
      "<tr><td colspan=\"7\">1 2</td></tr>"
      "<tr><td>1/1/2024</td><td>9</td><td>DocHistoricoPopup.aspx?w=' (99999999999 anexos)</td><td>A</td><td>D</td></tr>"
      "</table>";
  // References stay text, so 0042 keeps its zeros, and 5/3/2024 is 5 March. The token of the
  // second row ends at the ampersand. In the last row a quote follows "w=" at once, so there is no
  // token, and 99999999999 is too large for a count.
  EXPECT_EQ(rows_of(parse_historico_page(page)),
            "[12/03/2024|4711|Despacho|2024-03-12T00:00:00.000Z|Mandat\xC3\xA1rio|JO\xC3\x83O SILVA|Autor|AbC123|2]"
            "[5/3/2024|0042|Acto|2024-03-05T00:00:00.000Z|-|-|-|Q1|-]"
            // The serialised cell writes the no-break space as "&nbsp;", which is no white space.
            "[sem data|7|A|-|-|P|-|-|-]"
            "[1/1/2024|9|A|2024-01-01T00:00:00.000Z|D|-|-|-|-]");
  // This row would pass the tests for cells and reference; it is ignored because its table is not
  // dgHist.
  EXPECT_TRUE(parse_historico_page("<table><tr><td>1</td><td>2</td><td>3</td><td>4</td></tr></table>").rows.empty());
}

TEST(HistoryPage, NextPageFlag) {
  // A real control with that name or id is enough. When the name only occurs in a script, the page
  // counter decides: 1 / 3 has a next page, 3/3 has none, and no counter means none. The counter
  // is read across tags, and both it and the control's name are case-sensitive.
  for (auto [page, next] : std::vector<std::pair<std::string, bool>>{
           {"<input type=\"image\" name=\"btnPSeguinte\">", true},
           {"<a id=\"btnPSeguinte\">&gt;</a>", true},
           {"<span>P\xC3\xA1gina 2 / 2</span>", false},
           {"<script>var b='btnPSeguinte';</script><span>P\xC3\xA1gina\xC2\xA0" "1\xC2\xA0/\xC2\xA0" "3</span>", true},
           {"<script>var b='btnPSeguinte';</script><span>P\xC3\xA1gina 3/3</span>", false},
           {"<script>var b='btnPSeguinte';</script><span>P\xC3\xA1gina</span> <b>1</b>/<b>3</b>", true},
           {"<script>var b='btnPSeguinte';</script><span>p\xC3\xA1gina 1 / 3</span>", false},
           {"<script>var b='btnPSeguinte';</script>", false},
           {"<input name=\"btnpseguinte\">", false},
       }) {
    SCOPED_TRACE(page);
    EXPECT_EQ(parse_historico_page(page).has_next, next);
  }
  EXPECT_EQ(page_counter_has_next("P\xC3\xA1gina 1 /99999999999"), false);  // an unreadable number reads 0
  // Here the current page reads 0, and 0 is below 3. Without a total, as on the next line, the
  // result is empty and not false.
  EXPECT_EQ(page_counter_has_next("P\xC3\xA1gina 99999999999 / 3"), true);
  EXPECT_EQ(page_counter_has_next("P\xC3\xA1gina 1"), std::nullopt);
}

TEST(HistoryScanners, TokensAndCounts) {
  // An occurrence with nothing after "w=" is passed over for the next one. A plain blank belongs
  // to the token, which ends at the quote.
  EXPECT_EQ(popup_token_in("x DocHistoricoPopup.aspx?w=) DocHistoricoPopup.aspx?w=a b\"c"), "a b");
  EXPECT_EQ(popup_token_in("docHistoricoPopup.aspx?w=a"), std::nullopt);
  EXPECT_EQ(extract_acto_processual_w("<a href='ActoProcessual.aspx?w='>x</a><iframe src=ActoProcessual.aspx?w=T-1>"), "T-1");
  // Unlike the plain blank in the popup token above, a no-break space ends this one.
  EXPECT_EQ(extract_acto_processual_w("ActoProcessual.aspx?w=A\xC2\xA0" "B"), "A");
  EXPECT_EQ(extract_acto_processual_w("ActoProcessual.aspx?w=A&amp;b"), "A");
  EXPECT_EQ(attachment_count_in("(x) (12 \t anexos)"), 12u);
  EXPECT_EQ(attachment_count_in("(12anexos)"), std::nullopt);
  // 4294967296 is one more than 32 unsigned bits can hold.
  EXPECT_EQ(attachment_count_in("(4294967296 anexos) (5 anexos)"), std::nullopt);  // the first match decides
  // With both numbers 1 the first name is used alone, and with 1 and 2 the second. Once the third
  // argument is 2, both are joined by a dash.
  EXPECT_EQ(flattened_attachment_name("A", "f", 1, 1), "A");
  EXPECT_EQ(flattened_attachment_name("A", "f", 1, 2), "f");
  EXPECT_EQ(flattened_attachment_name("A", "f", 2, 2), "A \xE2\x80\x94 f");
}

TEST(PopupSelects, OptionsAndTheChosenValue) {
  const std::string page =
      "<select name=\"lstAnexos\" id=\"lstAnexos\"><option value=\"\">-</option><option>none</option>"
      "<option value=\"A1\"> Peti\xC3\xA7\xC3\xA3o  inicial </option><option selected value=\"A2\">Docs</option></select>"
      "<select name=\"other\"><option selected value=\"Z\">z</option></select>";
  auto options = parse_select_options(page, "select#lstAnexos option, select[name='lstAnexos'] option");
  // Options with an empty or missing value are left out. The select matches both halves of the
  // selector, by id and by name, yet its options are listed once.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].value, "A1");
  EXPECT_EQ(options[0].text, "Peti\xC3\xA7\xC3\xA3o inicial");
  EXPECT_FALSE(options[0].selected);
  EXPECT_TRUE(options[1].selected);
  // A selector that can't be parsed gives an empty list.
  EXPECT_TRUE(parse_select_options(page, "select[").empty());

  auto document = base::html::Document::parse(page);
  EXPECT_EQ(selected_option_value(document, "lstAnexos", "lstAnexos"), "A2");
  auto none_selected = base::html::Document::parse("<select id=\"s\"><option value=\"\"></option><option value=\"B\"></option></select>");
  // With nothing marked as selected, the first option with a non-empty value is taken. The select
  // is found by its id alone, as no name matches "x".
  EXPECT_EQ(selected_option_value(none_selected, "x", "s"), "B");
  // The quote in the first argument leaves no result, even though the id would match.
  EXPECT_EQ(selected_option_value(none_selected, "x'y", "s"), std::nullopt);
}

}  // namespace
