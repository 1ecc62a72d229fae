/*
 * Pins down the HTML parser, the selector engine, the serialiser and the text extraction through
 * small documents. Most tree tests parse a text, select nodes and compare their ids as one string,
 * so order and duplicates count as well as membership. The text tests compare whole strings, white
 * space included. Large generated inputs check that depth and length change neither the result
 * nor, beyond reason, the running time.
 */
#include "base/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::html::Document;
using base::html::Node;
using base::html::QuirksMode;
using base::html::Selector;

// The "id" attributes of the matches, joined with spaces, to compare whole
// result lists (order included) in one line.
std::string ids_of(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& node : nodes) {
    if (!out.empty()) out += ' ';
    // A match without an id shows as "?", so an unexpected element cannot vanish from the
    // comparison.
    out += std::string(node.attr("id").value_or("?"));
  }
  return out;
}

TEST(HtmlSelector, ParsesOnlyTheSupportedGrammar) {
  // White space may surround the selector and the parts inside brackets. A name may start with a
  // letter, an underscore, a non-ASCII letter or a hyphen followed by a letter. Quoted values may
  // hold characters such as "$" or a space that a bare value may not.
  const char* valid[] = {
      "div", "*", "DIV", "#lblError", ".validation-summary-errors", "[href]", "[a=v]", "[a='v w']",
      "[a=\"v\"]", "[ name = 'x' ]", "a[href^='mailto:']", "span[id$='_IdDoc']", "img[src*=\"captcha\"]",
      "select#lstAnexos option[selected]", "b, strong", "  #dgHist   tr  ", "*.x#y[z]",
      "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option", "[id=\"gvNot_ctl02_lblOrigem\"]",
      "[a='']", "_x", "-x", "ação"};
  for (const char* text : valid) EXPECT_TRUE(Selector::parse(text).has_value()) << text;

  // The descendant space is the one combinator accepted, so ">", "+" and "~" are refused, as are
  // pseudo-classes, escapes and namespaces. A bare value has to be a name, which is why "[a=1]"
  // fails while "[a='v w']" is fine. Empty list members fail the whole selector.
  const char* invalid[] = {"",        " ",        "a > b",     "a + b",     "a ~ b",          "a:first-child",
                           "a::before", "[a~=v]", "[a|=v]",    "[a=\"x]",   "[a=\"x\\\"y\"]", "[a=\"x\ny\"]",
                           "#1a",     "#-1",      ".",         "#",         "a,",             ",a",
                           "a,,b",    "[=v]",     "[a=1]",     "[a=v i]",   "[a",             "a]",
                           "a\\b",    "ns|a",     "a..b",      "[a==v]"};
  for (const char* text : invalid) EXPECT_FALSE(Selector::parse(text).has_value()) << text;
}

TEST(HtmlSelector, AttributeOperatorsAreCaseSensitiveSubstringTests) {
  auto doc = Document::parse(R"(<!DOCTYPE html><body>
    <a id="m1" href="mailto:ana@exemplo.pt">x</a>
    <a id="m2" href="MAILTO:rui@exemplo.pt">x</a>
    <a id="m3" href="/p?x=mailto:">x</a>
    <input id="c1" name="txtCaptcha">
    <input id="c2" name="CaptchaId" type="hidden">
    <input id="c3" name="lower_captcha">
    <input id="e1" name="" value="">
    <span id="gv_ctl02_IdDoc">1</span><span id="gv_ctl02_IdDocX">2</span>
  </body>)");
  struct Case {
    const char* selector;
    const char* ids;
  };
  // One document serves all the rows. The "mailto" rows show how the operators differ: m1 begins
  // with "mailto:", m3 ends with ":", both contain "mailto", and m2 has it in capitals and is
  // never found by the lower-case text. The type row differs from browsers, which fold the case of
  // that attribute's value in HTML.
  const Case cases[] = {
      {"a[href^='mailto:']", "m1"},
      {"a[href$=':']", "m3"},
      {"a[href*=mailto]", "m1 m3"},
      {"[href*='exemplo.pt']", "m1 m2"},
      {"input[name*=\"Captcha\"]", "c1 c2"},
      {"input[name*=\"captcha\"]", "c3"},
      {"span[id$='_IdDoc']", "gv_ctl02_IdDoc"},
      {"[name]", "c1 c2 c3 e1"},
      {"[name='']", "e1"},
      {"[name^='']", ""},  // empty operands of the substring tests match nothing
      {"[name*='']", ""},
      {"[name$='']", ""},
      {"input[type=hidden]", "c2"},
      {"input[type=HIDDEN]", ""},
      {"[NAME=txtCaptcha]", "c1"},  // attribute names fold, values do not
      {"[name=txtcaptcha]", ""},
      {"a[href] [href]", ""},
      {"a > b", ""},  // invalid selectors find nothing
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(doc.select(c.selector)), c.ids) << c.selector;
}

TEST(HtmlSelector, QuirksModeKeepsIdsAndClassesCaseSensitive) {
  // No doctype: a browser would parse this in quirks mode and fold ids and classes.
  auto doc = Document::parse(R"(<html><body>
    <span id="lblError" class="Error Field">bad</span>
    <DIV ID="Main" Class="field-error">x</DIV>
  </body></html>)");
  // Stops the test if the document is not in quirks mode, because the rows below would then prove
  // nothing.
  ASSERT_EQ(doc.quirks_mode(), QuirksMode::quirks);
  struct Case {
    const char* selector;
    const char* ids;
  };
  // Tag and attribute names still fold, so "SPAN#lblError" finds the span and the element written
  // as DIV with ID is found by "div#Main". ".field" finds nothing: one element has the token
  // "Field" and the other the single token "field-error".
  const Case cases[] = {
      {"#lblError", "lblError"}, {"#lblerror", ""},       {"#LBLERROR", ""},         {".Error", "lblError"},
      {".error", ""},            {".Field.Error", "lblError"}, {"SPAN#lblError", "lblError"},
      {"div#Main", "Main"},      {"div#main", ""},        {"[class*=\"error\"]", "Main"},
      {"[class*=\"Error\"]", "lblError"}, {"div.field-error", "Main"}, {".field", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(doc.select(c.selector)), c.ids) << c.selector;

  EXPECT_EQ(Document::parse("<!DOCTYPE html><p>x").quirks_mode(), QuirksMode::no_quirks);
}

TEST(HtmlSelector, ClassTokensSplitAtAsciiWhiteSpaceOnly) {
  // The first class value is split by a tab and a line feed into three tokens. The second holds a
  // no-break space, bytes C2 A0, which does not split.
  auto doc = Document::parse("<p id=a class=\"x\ty\nz\">1</p><p id=b class=\"x\xC2\xA0y\">2</p>");
  EXPECT_EQ(ids_of(doc.select(".y")), "a");
  // The order of classes in the selector need not follow the order in the attribute.
  EXPECT_EQ(ids_of(doc.select(".z.x")), "a");
  EXPECT_EQ(ids_of(doc.select(".x")), "a");  // "x\u00A0y" is one token
}

TEST(HtmlSelector, ListsGiveEachMatchOnceInDocumentOrder) {
  auto doc = Document::parse(R"(<!DOCTYPE html><form>
    <select name="lstAnexos" id="lstAnexos">
      <option id="o1" value="A1" selected="selected">1</option><option id="o2" value="A2">2</option>
    </select>
    <p id="p1"><strong id="s1">first</strong><b id="b1">second</b></p>
    <p id="p2"><b id="b2">third</b></p>
  </form>)");
  // Both members of the list match the same two options, yet each option is returned once.
  EXPECT_EQ(ids_of(doc.select("select#lstAnexos option, select[name='lstAnexos'] option")), "o1 o2");
  EXPECT_EQ(ids_of(doc.select("select[name='lstAnexos'] option[selected], select#lstAnexos option[selected]")),
            "o1");
  EXPECT_EQ(ids_of(doc.select("b, strong")), "s1 b1 b2");
  // The order written in the selector has no influence: o2 stands first in the document, then p1,
  // then b2.
  EXPECT_EQ(ids_of(doc.select("#b2, #p1, #o2")), "o2 p1 b2");
  EXPECT_EQ(doc.select_first("b, strong").attr("id"), "s1");
  // No match and an unreadable selector both give a null node, which tests as false.
  EXPECT_FALSE(doc.select_first("table"));
  EXPECT_FALSE(doc.select_first("a >"));
}

TEST(HtmlSelector, NestedAndMisnestedTablesFollowTheParsedTree) {
  // Implied tbody, a nested table inside a cell, cells closed by the next
  // cell, and stray markup in a table moved in front of it.
  auto doc = Document::parse(R"(<!DOCTYPE html><body>
    <table id="dgHist">
      <tr id="r1"><td id="c1">12/03/2024<td id="c2">4711
        <td id="c3"><table id="inner"><tr id="r2"><td id="c4">nested</td></tr></table>
      <tr id="r3"><td id="c5">x</td></tr>
      <b id="stray">moved</b>
    </table>
    <div id="after"></div>
  </body>)");
  // r2 belongs to the inner table, which sits in a cell of r1, so document order puts it between
  // r1 and r3. The start of r3 closes the still open c3 and r1.
  EXPECT_EQ(ids_of(doc.select("#dgHist tr")), "r1 r2 r3");
  // The source has no tbody, but the parser adds one to each table, so a selector that names it
  // matches.
  EXPECT_EQ(ids_of(doc.select("table tbody tr td")), "c1 c2 c3 c4 c5");
  EXPECT_EQ(ids_of(doc.select("#inner td")), "c4");

  Node r1 = doc.select_first("#r1");
  ASSERT_TRUE(r1);
  // The scope itself never matches, but ancestors above it do count.
  EXPECT_EQ(ids_of(base::html::select(r1, "td")), "c1 c2 c3 c4");
  // dgHist lies above the scope r1 and still counts as an ancestor. c5 is left out because it
  // belongs to r3, outside the scope.
  EXPECT_EQ(ids_of(base::html::select(r1, "#dgHist td")), "c1 c2 c3 c4");
  // Were the scope itself a candidate, r1 would be listed too.
  EXPECT_EQ(ids_of(base::html::select(r1, "tr")), "r2");

  // Foster parenting put the stray element before the outer table.
  Node stray = doc.select_first("#stray");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray.parent_element().tag_name(), "body");
  EXPECT_TRUE(doc.select("table #stray").empty());

  // Missing end tags and the missing tbody are filled in, so the output is longer than the input.
  auto fixed = Document::parse_fragment("<table><tr><td>1<td>2</tr><tr><td>3</table>");
  EXPECT_EQ(base::html::outer_html(fixed.select_first("table")),
            "<table><tbody><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></tbody></table>");
  // The b is closed while the i inside it is still open. The parser ends both and opens a second i
  // for the "y", which keeps the tree properly nested.
  auto crossed = Document::parse_fragment("<b><i>x</b>y</i>");
  EXPECT_EQ(base::html::outer_html(crossed.root()), "<html><b><i>x</i></b><i>y</i></html>");
}

TEST(HtmlTree, NavigationOverChildrenParentsAndSiblings) {
  // No white space stands between the cells, so the siblings of a cell are cells and not text
  // nodes.
  auto doc = Document::parse(R"(<table><tr><td><span id="u">Juízo</span></td><td></td><td> 1234/20.0T8LSB </td></tr></table>)");
  Node span = doc.select_first("#u");
  ASSERT_TRUE(span);
  Node cell = span.parent_element();
  EXPECT_EQ(cell.tag_name(), "td");
  std::vector<std::string> texts;
  // The loop starts after the first cell and ends at the null node behind the last one. The empty
  // cell gives an empty text and is not skipped.
  for (Node n = cell.next_sibling(); n; n = n.next_sibling()) texts.push_back(base::html::joined_text(n));
  EXPECT_EQ(texts, (std::vector<std::string>{"", " 1234/20.0T8LSB "}));
  EXPECT_EQ(cell.next_sibling().previous_sibling(), cell);
  EXPECT_FALSE(cell.previous_sibling());
  EXPECT_EQ(cell.parent_element().children().size(), 3u);
  EXPECT_EQ(doc.root().tag_name(), "html");
  // The document node is the parent of the html element but is not an element itself. That is why
  // parent() finds it and parent_element() gives null.
  EXPECT_EQ(doc.root().parent(), doc.document());
  EXPECT_FALSE(doc.root().parent_element());
  EXPECT_FALSE(doc.document().parent());
}

TEST(HtmlTree, FragmentNodesBecomeChildrenOfTheRoot) {
  auto doc = Document::parse_fragment(
      "lead <ul><li><span class=\"section\" id=\"S1\">Juízo Local Cível</span></li></ul><!--c-->");
  Node root = doc.root();
  ASSERT_EQ(root.tag_name(), "html");
  auto children = root.children();
  // The three children are the text "lead ", the list and the comment. They hang directly under
  // html, with no body between, so selectors that go through body find nothing in a fragment.
  ASSERT_EQ(children.size(), 3u);
  EXPECT_TRUE(children[0].is_text());
  EXPECT_EQ(children[1].tag_name(), "ul");
  EXPECT_EQ(children[2].kind(), base::html::NodeKind::comment);
  EXPECT_EQ(ids_of(doc.select("span.section")), "S1");
  EXPECT_TRUE(doc.select("body").empty());
}

TEST(HtmlText, TextNodesIncludeWhiteSpaceAndScriptsButNotComments) {
  auto doc = Document::parse_fragment(
      "<table><tr><td> a <b>b</b><br>c </td></tr></table><p> <i>x</i> <!--hidden--><script>var s='<b>';</script>&nbsp;&amp;</p>");
  Node cell = doc.select_first("td");
  // The br adds neither a character nor a line break, so "b" and "c" touch.
  EXPECT_EQ(base::html::joined_text(cell), " a bc ");
  auto pieces = base::html::text_nodes(doc.select_first("p"));
  // The comment leaves no piece but still separates the space from the script. The two references
  // at the end form one text node, already decoded.
  EXPECT_EQ(pieces, (std::vector<std::string_view>{" ", "x", " ", "var s='<b>';", "\xC2\xA0&"}));
  // The separator goes between pieces, not before the first or after the last.
  EXPECT_EQ(base::html::joined_text(doc.select_first("p"), "|"), " |x| |var s='<b>';|\xC2\xA0&");
  EXPECT_EQ(base::html::joined_text(doc.select_first("br")), "");
}

TEST(HtmlSerialiser, OuterHtmlEscapesAndKeepsSourceOrder) {
  struct Case {
    const char* html;
    const char* selector;
    const char* expected;
  };
  // Escaping depends on the place. In attributes the double quote is escaped and angle brackets
  // stay, in text it is the other way round, and the ampersand and the no-break space are escaped
  // in both. Script and style content is written untouched. Elements such as br and img get no end
  // tag. HTML names come out in lower case, while the SVG names viewBox and foreignObject keep
  // their capitals.
  const Case cases[] = {
      {"<table><tr><td class=\"c\" id=\"t\" onclick=\"abrir('DocHistoricoPopup.aspx?w=AbC&amp;x=1')\">ver (2 anexos)</td></tr></table>",
       "td", "<td class=\"c\" id=\"t\" onclick=\"abrir('DocHistoricoPopup.aspx?w=AbC&amp;x=1')\">ver (2 anexos)</td>"},
      {"<p title='a \"q\" &amp; &lt;b&gt;&nbsp;'>x</p>", "p",
       "<p title=\"a &quot;q&quot; &amp; <b>&nbsp;\">x</p>"},
      {"<p>1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;\"q\" 'a'</p>", "p", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;\"q\" 'a'</p>"},
      {"<div><script>if (a < b && c) {}</script><style>p > a {}</style></div>", "div",
       "<div><script>if (a < b && c) {}</script><style>p > a {}</style></div>"},
      {"<p>a<br>b<img src=x.gif><input name=n value=v></p>", "p",
       "<p>a<br>b<img src=\"x.gif\"><input name=\"n\" value=\"v\"></p>"},
      {"<div><!-- note --><X-Widget Data-A=1>t</X-Widget></div>", "div",
       "<div><!-- note --><x-widget data-a=\"1\">t</x-widget></div>"},
      {"<div><svg viewBox=\"0 0 1 1\"><foreignObject></foreignObject></svg></div>", "div",
       "<div><svg viewBox=\"0 0 1 1\"><foreignObject></foreignObject></svg></div>"},
      {"<p></p>", "p", "<p></p>"},
  };
  for (const Case& c : cases) {
    auto doc = Document::parse_fragment(c.html);
    Node node = doc.select_first(c.selector);
    ASSERT_TRUE(node) << c.html;
    EXPECT_EQ(base::html::outer_html(node), c.expected) << c.html;
  }
}

TEST(HtmlDocument, DeepAndBrokenInputParsesWithoutFailing) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "x";
  auto doc = Document::parse(deep);
  // Each div but the outermost has a div above it: 5000 less one.
  EXPECT_EQ(doc.select("div div").size(), 4999u);
  EXPECT_EQ(base::html::joined_text(doc.document()), "x");
  // Each level writes "<div>" and "</div>", 11 bytes, and the single "x" adds one, which makes
  // 55,001.
  EXPECT_EQ(base::html::outer_html(doc.select_first("div")).size(), 5000u * 11 + 1);

  // The explicit length keeps the zero bytes, which would otherwise end the string. Eight takes in
  // the seven written characters and the literal's own final zero.
  const std::string broken[] = {"", "<", "</", "<<>>", "<a href='", "<!--", "<table><td><table><tr>",
                                std::string("a\0b<p\0>", 8), "\xFF\xFE<p>\xC3</p>"};
  for (const std::string& text : broken) {
    auto parsed = Document::parse(text);
    // Even the empty text gives a document with an html element, so callers can rely on root()
    // after parse.
    EXPECT_TRUE(parsed.root());
    EXPECT_EQ(parsed.root().tag_name(), "html");
    (void)base::html::outer_html(parsed.document());
  }
  // Invalid UTF-8 comes back as U+FFFD.
  EXPECT_EQ(base::html::joined_text(Document::parse_fragment("a\xFF" "b").root()), "a\xEF\xBF\xBD" "b");
}

}  // namespace

TEST(HtmlEscape, TextAndAttributeCharacters) {
  // Unlike text written by outer_html, double quotes are escaped too, so the result also fits
  // inside a double-quoted attribute.
  EXPECT_EQ(base::html::escape_text(R"(a < b & "c" > d)"), "a &lt; b &amp; &quot;c&quot; &gt; d");
  EXPECT_EQ(base::html::escape_text("olá"), "olá");
}

TEST(HtmlDocument, FragmentsHaveNoQuirksMode) {
  EXPECT_EQ(Document::parse_fragment("<p>x</p>").quirks_mode(), QuirksMode::no_quirks);
  EXPECT_EQ(Document::parse_fragment("").quirks_mode(), QuirksMode::no_quirks);
  // The same text without a doctype is in quirks mode once it is parsed as a whole document.
  EXPECT_EQ(Document::parse("<p>x").quirks_mode(), QuirksMode::quirks);
}

// Each case is read alone and again behind thousands of elements (what once
// sent a body down a second, hand-written road): one text at every size.
TEST(HtmlVisibleText, SameTextAtEverySize) {
  struct Case {
    const char* html;
    const char* text;
  };
  // References follow the HTML rules: old names work without a semicolon, so "&notit;" gives
  // "¬it;", unknown names stay as written, code 128 is read as the euro sign, and zero or a
  // surrogate becomes U+FFFD. A tag inside a reference breaks it for good.
  const Case cases[] = {
      {"a &rarr; b", "a → b"},
      {"&copy 2025 &copy;", "© 2025 ©"},
      {"&AMP; &amp; &Amp;", "& & &Amp;"},
      {"&notin; &notit; &not", "∉ ¬it; ¬"},
      {"&#x20AC;&#8364;&#128;&#0;&#xD800;", "€€€\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&bogus; & &; &#;", "&bogus; & &; &#;"},
      {"&am<b>p;</b>", "&amp;"},
      {"a<b> </b>c<i>\n</i>d", "a c\nd"},
      {"&lt;b&gt; 1 < 2 <3", "<b> 1 < 2 <3"},
      {"<p>Prazo</p><div>amanh&atilde;</div>x<br>y", "Prazo\namanhã\nx\ny"},
      {"<a title=\"a > b\" href=x>ver</a> <img alt='>'>fim", "ver fim"},
      {"<script>if (a<b) x();</script><style>p{}</style><title>t</title>corpo", "corpo"},
      {"<SCRIPT>x</script >y<!-- <p>z</p> -->w<!---->v<!--->u", "ywvu"},
      {"<!DOCTYPE html><?xml x?></ bogus>a</>b", "ab"},
      {"<textarea>&lt;<b>x</b></textarea><xmp>&lt;<b></xmp>", "<<b>x</b>&lt;<b>"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"<ul><li>um<li>dois</ul>", "um\ndois"},
      {"x<pre>\r\n  1\n</pre><textarea>\nt</textarea>", "x\n  1\nt"},
      {"  <p> espa\xC3\xA7o </p>\t", "espaço"},
      {"<plaintext><p>&amp;", "<p>&amp;"},
      {"<p>cut <a href='x", "cut"},
      {"<script>never ends", ""},
  };
  // Empty inline elements add no text and no line break, so the expected text is the same behind
  // 5000 of them.
  std::string padding;
  for (int i = 0; i < 5000; ++i) padding += "<span></span>";
  for (const Case& c : cases) {
    EXPECT_EQ(base::html::visible_text(c.html), c.text) << c.html;
    EXPECT_EQ(base::html::visible_text(padding + c.html), c.text) << c.html;
  }
}

TEST(HtmlVisibleText, HostileNestingAndLongTextStayLinear) {
  std::string deep;
  // This opens 600,000 elements and closes none. Recursion by depth could exhaust the stack, and
  // work that rises with the square of the depth would not finish in reasonable time.
  for (int i = 0; i < 200000; ++i) deep += "<div><b class=x><p>";
  EXPECT_EQ(base::html::visible_text(deep + "fim"), "fim");

  // Runs past the chunk size still join up in order.
  std::string many, want;
  // Each span yields a digit and an ampersand, so the result is 400,000 characters long. A digit
  // that changes with i shows up lost or swapped pieces, which one repeated text would hide.
  for (int i = 0; i < 200000; ++i) {
    many += "<span>" + std::to_string(i % 10) + "&amp;</span>";
    want += std::to_string(i % 10) + "&";
  }
  EXPECT_EQ(base::html::visible_text(many), want);
}
