/*
 * Checks the HTML helpers of the CITIUS client against short literal pages, without a server or a
 * network. The larger tests hold a table of cases, pass each row to one helper and print the input
 * when a comparison fails, so the failing row can be found. Some helpers take a parsed document or
 * element, others raw markup together with an address, others plain text such as dates. The tests
 * share one constant and no changing state, so their order does not matter. The expected values
 * pin exact results, letter case and leftover spaces included, so a looser or stricter helper
 * shows up here.
 */
#include "src/citius/html.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace h = kestrova::citius::html;
using base::html::Document;

// The UTF-8 bytes of U+00A0. It is a separate string joined with + because a hex escape takes in
// every hex digit that follows: written straight before a "b", the second byte would be read as a
// longer escape.
const std::string nbsp = "\xC2\xA0";

// An input without a value attribute gives nullopt, as a missing input does. Names are compared
// with their letter case, the first of two equal names wins, spaces in the value are kept and
// entities are decoded, so "v&amp;w" reads as "v&w". An element other than input does not count,
// even with the same name and a value.
TEST(CitiusHtml, InputValue) {
  struct Case {
    std::string page;
    std::string name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<input name=\"__VIEWSTATE\" value=\"\">", "__VIEWSTATE", ""},
      {"<input name=\"__VIEWSTATE\">", "__VIEWSTATE", std::nullopt},
      {"<input name=\"__VIEWSTATE\" value=\" x \">", "__VIEWSTATE", " x "},
      {"<input name=\"a\" value=\"1\"><input name=\"a\" value=\"2\">", "a", "1"},
      {"<input name=\"A\" value=\"1\">", "a", std::nullopt},
      {"<input name=\"ctl00$ctl00$Conteudo$cpHabilus$sh\" value=\"v&amp;w\">", "ctl00$ctl00$Conteudo$cpHabilus$sh",
       "v&w"},
      {"<select name=\"a\" value=\"1\"></select>", "a", std::nullopt},
      {"<input name='x\"y' value=1>", "x\"y", std::nullopt},  // the name cannot be put in a selector
      {"", "a", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one has failed.
  for (const Case& c : cases) EXPECT_EQ(h::input_value(Document::parse(c.page), c.name), c.expected) << c.page;
}

// Text nodes are joined without a separator and only the ends are trimmed. " a ", "b" and "c "
// give "a bc", as the br adds nothing; " a  " followed by " b " keeps its two plus one inner
// spaces. Script text counts as text, comments do not.
TEST(CitiusHtml, ElementTextJoinsWithNothingThenTrims) {
  struct Case {
    std::string fragment;
    std::string expected;
  };
  const Case cases[] = {
      {"<div id=t> a <b>b</b><br>c </div>", "a bc"},
      {"<div id=t></div>", ""},
      {"<span id=t>&nbsp;word&nbsp;</span>", "word"},
      {"<span id=t> a  <i> b </i></span>", "a   b"},
      {"<div id=t>x<!-- c --><script>y()</script></div>", "xy()"},
  };
  for (const Case& c : cases) {
    auto doc = Document::parse_fragment(c.fragment);
    EXPECT_EQ(h::element_text(doc.select_first("#t")), c.expected) << c.fragment;
  }
}

// White space here is wider than ASCII: U+00A0 and the ideographic space U+3000 count too. A mixed
// run becomes one plain space and runs at the ends vanish, while the bytes of a multi-byte letter
// must come through unchanged.
TEST(CitiusHtml, NormalizeWhitespaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(h::normalize_whitespace("a" + nbsp + nbsp + "b\n\t c"), "a b c");
  EXPECT_EQ(h::normalize_whitespace(""), "");
  EXPECT_EQ(h::normalize_whitespace(" \t" + nbsp + "\xE3\x80\x80"), "");
  EXPECT_EQ(h::normalize_whitespace("  P\xC3\xA1gina" + nbsp + "1  "), "P\xC3\xA1gina 1");
}

// The day comes first, day and month have one or two digits, the year has four, and both
// separators must be the same. Short parts are padded, so "5/3/2024" becomes 2024-03-05. Only the
// shape is checked, not the calendar: 31/02/2024 passes through as 2024-02-31, so a result need
// not be a real day. Anything after the year other than white space gives nullopt.
TEST(CitiusHtml, PtDateToIso) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" 05/03/2024 ", "2024-03-05T00:00:00.000Z"},
      {"5/3/2024", "2024-03-05T00:00:00.000Z"},
      {"05-03-2024", "2024-03-05T00:00:00.000Z"},
      {nbsp + "1/12/2024" + nbsp, "2024-12-01T00:00:00.000Z"},
      {"31/02/2024", "2024-02-31T00:00:00.000Z"},
      {"0/0/0000", "0000-00-00T00:00:00.000Z"},
      {"2024-03-05", std::nullopt},
      {"5/3/24", std::nullopt},
      {"05.03.2024", std::nullopt},
      {"05/03/2024 10:30", std::nullopt},
      {"05/03-2024", std::nullopt},
      {"5/3/2024/1", std::nullopt},
      {"a/3/2024", std::nullopt},
      {"/3/2024", std::nullopt},
      {"123/3/2024", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h::pt_date_to_iso(c.text), c.expected) << c.text;
}

// The markup is searched in any letter case, but the tag must be given in lower case: "SCRIPT"
// removes nothing. The opening tag matches by its beginning, so "<scripts>" starts a block too.
// The cut ends after the closing tag's name and takes a ">" only if it follows at once, which is
// why "</script >" leaves " >" behind. A block that is never closed stays as it is.
TEST(CitiusHtml, StripTagBlock) {
  struct Case {
    std::string html;
    std::string tag;
    std::string expected;
  };
  const Case cases[] = {
      {"a<SCRIPT>x</Script>b", "script", "ab"},
      {"a<script>x", "script", "a<script>x"},
      {"a<script>x</script >b", "script", "a >b"},
      {"<style>s</style>", "script", "<style>s</style>"},
      {"a<script>x</script>b<script src=y></script>c", "script", "abc"},
      {"a<scripts>x</script>b", "script", "ab"},
      {"a<script>x</script>b", "SCRIPT", "a<script>x</script>b"},
      {"", "style", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(h::strip_tag_block(c.html, c.tag), c.expected) << c.html;
}

// The page itself has no text that the captcha rules react to, so the result depends on extra
// alone. It also leaves out the event validation field.
std::string login_page(const std::string& extra) {
  return "<html><head><title>CITIUS</title></head><body><form>"
         "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VS\">"
         "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"GEN\">"
         "<input name=\"txtUserName\"><input name=\"txtUserPass\" type=\"password\">" +
         extra + "</form></body></html>";
}

// Two rules work side by side. An input whose name or id mentions a captcha counts unless its type
// is exactly "hidden"; "HIDDEN" does not exempt it. The other rule searches the raw markup, so
// even a string inside a script counts, and there letter case matters: captcha.ashx is found,
// CAPTCHA.png is not. The bare word in a paragraph is not enough.
TEST(CitiusHtml, ParseLoginFormCaptchaRules) {
  struct Case {
    std::string extra;
    bool captcha;
  };
  const Case cases[] = {
      {"", false},
      {"<input type=\"hidden\" name=\"CaptchaId\">", false},
      {"<input type=\"HIDDEN\" name=\"CaptchaId\">", true},
      {"<input name=\"txtCaptcha\">", true},
      {"<input type=\"text\" id=\"the_captcha\">", true},
      {"<input type=\"hidden\" id=\"captcha\"><input type=\"hidden\" name=\"Captcha2\">", false},
      {"<img src=\"/img/captcha.ashx\">", true},
      {"<img id=\"imgCaptcha\" src=\"x.png\">", true},
      {"<img src=\"/img/CAPTCHA.png\">", false},
      {"<script>var i = 'Captcha.jpg';</script>", true},
      {"<input type=\"hidden\" name=\"txtCaptchaToken\">", true},  // passed over by the input rule, caught by the markup
      {"<div name=\"CaptchaField\"></div>", true},
      {"<p>captcha</p>", false},
  };
  for (const Case& c : cases) {
    auto form = h::parse_login_form(login_page(c.extra));
    // Stops here on a failed parse, since the next line reads through the result.
    ASSERT_TRUE(form) << c.extra;
    EXPECT_EQ(form->captcha, c.captcha) << c.extra;
  }

  auto form = h::parse_login_form(login_page(""));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->viewstate, "VS");
  EXPECT_EQ(form->viewstate_generator, "GEN");
  EXPECT_EQ(form->event_validation, "");

  // The view state is the one field the parser insists on: this page has no form, no user fields
  // and no generator, and still parses.
  auto empty = h::parse_login_form("<input name=\"__VIEWSTATE\" value=\"\">");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->viewstate, "");

  // The view state is read before the captcha test.
  for (std::string page : {std::string("<input name=\"__VIEWSTATE\"><img src=\"captcha.png\">"),
                           std::string("<img src=\"captcha.png\">")}) {
    // The first page has the field without a value attribute, the second has no such field; both
    // end in the same error.
    auto missing = h::parse_login_form(page);
    ASSERT_FALSE(missing) << page;
    EXPECT_EQ(missing.error().message, "login page missing __VIEWSTATE");
    EXPECT_EQ(missing.error().code, kestrova::citius::CitiusErrorCode::UnexpectedResponse);
  }
}

// The kind of element decides, not its place in the page: a span beats a div, and a div beats a
// label, even when it comes later. Within ids "Error" is tried before "error", while a class must
// contain the lower-case word. An element without text is passed over, so the search goes on to
// the next candidate, and list items are joined without a separator.
TEST(CitiusHtml, LoginErrorMessagePrecedence) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<span id=\"lblErrorMsg\"></span><div class=\"field-error\"> Dados inv\xC3\xA1lidos </div>",
       "Dados inv\xC3\xA1lidos"},
      {"<div class=\"errors\"></div>", std::nullopt},
      {"<label id=\"lblError\">label first</label><div class=\"login-error\">div wins</div>", "div wins"},
      {"<div class=\"login-error\">div</div><span id=\"lblError\">span wins</span>", "span wins"},
      {"<span id=\"x-error\">lower</span><span id=\"X-Error\">upper</span>", "upper"},
      {"<span class=\"error\"></span><span class=\"has-error\">second</span>", "second"},
      {"<p id=\"lblError\">by id</p>", "by id"},
      {"<ul class=\"validation-summary-errors\"><li>a</li><li>b</li></ul>", "ab"},
      {"<div class=\"Error\">capital</div>", std::nullopt},
      {"<p>nothing</p>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h::login_error_message(c.body), c.expected) << c.body;
}

// In contrast to parse_login_form, a missing field is no error here. It comes back as an empty
// string, so a caller cannot tell it from a field without a value.
TEST(CitiusHtml, ParseAspNetFieldsNeverFails) {
  auto all = h::parse_aspnet_fields(
      "<input name=__VIEWSTATE value=a><input name=__VIEWSTATEGENERATOR value=b><input name=__EVENTVALIDATION "
      "value=c>");
  EXPECT_EQ(all.viewstate, "a");
  EXPECT_EQ(all.viewstate_generator, "b");
  EXPECT_EQ(all.event_validation, "c");
  auto none = h::parse_aspnet_fields("<p>login</p><input name=__EVENTVALIDATION>");
  EXPECT_EQ(none.viewstate, "");
  EXPECT_EQ(none.viewstate_generator, "");
  EXPECT_EQ(none.event_validation, "");
}

// A login page needs both fields, with names in any letter case. The entrada test goes by the
// address, ignoring case and query, but a login form served at that address rules it out. The erro
// test accepts the address or the text; the phrase matches with or without accents, but capitals
// are folded for ASCII letters only, so the capital accented form is not found.
TEST(CitiusHtml, PageTests) {
  struct Case {
    std::string page;
    std::string url;
    bool login;
    bool entrada;
    bool erro;
  };
  const std::string login = "<input name=TXTUSERNAME><input name=txtUserPass>";
  const Case cases[] = {
      {login, "https://p/habilus/myhabilus/login.aspx", true, false, false},
      {"<input name=txtUserName>", "https://p/x", false, false, false},
      {login, "https://p/habilus/myhabilus/Entrada.aspx", true, false, false},
      {"<h1>Bem-vindo</h1>", "https://p/habilus/myhabilus/ENTRADA.ASPX?x=1", false, true, false},
      {"<h1>Bem-vindo</h1>", "https://p/habilus/myhabilus/inicio.aspx", false, false, false},
      {"<p>anything</p>", "https://p/habilus/Erro.aspx?aspxerrorpath=/x", false, false, true},
      {"<p>N\xC3\xA3o foi poss\xC3\xADvel processar o pedido.</p>", "https://p/a", false, false, true},
      {"<p>NAO FOI POSSIVEL PROCESSAR O PEDIDO</p>", "https://p/a", false, false, true},
      {"<p>N\xC3\x83O FOI POSS\xC3\x8DVEL PROCESSAR O PEDIDO</p>", "https://p/a", false, false, false},
      {"<title>Citius - Erro Inesperado</title>", "https://p/a", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h::looks_like_login_page(c.page), c.login) << c.page;
    EXPECT_EQ(h::looks_like_entrada_page(c.page, c.url), c.entrada) << c.page << " " << c.url;
    EXPECT_EQ(h::looks_like_erro_page(c.page, c.url), c.erro) << c.page << " " << c.url;
  }
}

}  // namespace
