/*
 * Parses HTML with gumbo and answers selector queries, serialises nodes and extracts text. A
 * Document owns both the source text and gumbo's tree, while Nodes and the string views they hand
 * out point into that tree and must not outlive it. Selector text is compiled by SelectorParser;
 * select and select_first then walk the tree and test the elements they meet. visible_text takes
 * another road: TagScanner splits the raw markup without a tree and feeds the text runs to
 * FlatText, which needs gumbo just to decode character references. Tree walks keep their own
 * stacks, so nesting depth does not use up the call stack.
 */
#include "base/html.hpp"

#include "base/text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace base::html {
namespace {

using base::text::ascii_lower;

// Documents and elements keep their children in different members of gumbo's union, so the type
// decides which one may be read. Null means that this kind of node cannot have children, which
// differs from an empty list.
const GumboVector* child_vector(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
  }
}

// Gumbo gives template elements a node type of their own but stores them in v.element like the
// rest. Test with this function before reading v.element.
bool is_element_node(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text_node(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// Pre-order walk of the nodes below `scope` (or at and below it when
// `include_scope`), without recursion so that deeply nested pages cannot
// exhaust the stack. `visit` returns false to stop the walk.
template <typename Visit>
void walk(const GumboNode* scope, bool include_scope, Visit&& visit) {
  // One level of the walk: a child list and the position of the child to visit next.
  struct Frame {
    const GumboVector* children;
    unsigned index;
  };
  if (include_scope && !visit(scope)) return;
  std::vector<Frame> stack;
  if (const GumboVector* kids = child_vector(scope)) stack.push_back({kids, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.index >= top.children->length) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the push below, because push_back may reallocate the stack and
    // leave `top` dangling.
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.index++]);
    // A node is visited before its children are pushed, and they are finished before its next
    // sibling, which gives document order.
    if (!visit(node)) return;
    if (const GumboVector* kids = child_vector(node); kids && kids->length > 0) stack.push_back({kids, 0});
  }
}

std::string element_name(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  // Gumbo has lower-case names for the tags it knows. For the others the name has to be cut out of
  // the source text.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  // Elements that the parser added by itself have no source text.
  if (piece.data == nullptr || piece.length == 0) return {};
  // Narrows the piece from the whole tag to its name, so the source of a custom element with
  // attributes becomes just "My-Tag" and then "my-tag". `piece` is a copy, so the tree stays as it
  // was.
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data, piece.length));
}

// ---- selectors ---------------------------------------------------------------

bool is_name_char(unsigned char c) {
  // Bytes from 0x80 up are parts of UTF-8 sequences. Accepting them lets non-ASCII names through
  // without decoding them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A recursive-descent parser for a small part of CSS. A list holds complex selectors separated by
// commas, a complex one holds compounds separated by white space, and a compound is a type or "*"
// followed by #id, .class and [attribute] parts. So "ul.nav a, p" gives two complex selectors, the
// first with two compounds. Whatever falls outside this, such as ">" or ":hover", makes the whole
// list fail rather than being ignored, since a dropped condition would match too much.
class SelectorParser {
public:
  explicit SelectorParser(std::string_view text) : s_(text) {}

  std::optional<std::vector<Selector::Complex>> parse_list() {
    std::vector<Selector::Complex> list;
    while (true) {
      skip_space();
      auto complex = parse_complex();
      if (!complex) return std::nullopt;
      list.push_back(std::move(*complex));
      skip_space();
      if (at_end()) return list;
      if (s_[pos_] != ',') return std::nullopt;
      // A comma calls for another complex selector, so "a," and "a,,b" are both rejected.
      ++pos_;
    }
  }

private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_css_space(s_[pos_])) ++pos_;
  }

  std::optional<Selector::Complex> parse_complex() {
    Selector::Complex complex;
    while (true) {
      auto compound = parse_compound();
      if (!compound) return std::nullopt;
      complex.push_back(std::move(*compound));
      // Remembered to tell whether white space followed the compound. "a b" moves on and parses
      // another compound; "a:hover" stops at the colon with nothing skipped and fails. In "a > b"
      // the space is accepted here, but the next compound then fails at ">".
      std::size_t before = pos_;
      skip_space();
      if (at_end() || s_[pos_] == ',') return complex;
      if (pos_ == before) return std::nullopt;  // no white space: not a combinator we know
    }
  }

  // A CSS identifier without escapes: it may not start with a digit, nor with
  // "-" followed by a digit.
  std::optional<std::string> parse_ident() {
    std::size_t start = pos_;
    while (!at_end() && is_name_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    std::string_view ident = s_.substr(start, pos_ - start);
    // Refusing a lone "-" here is also what makes reading ident[1] below valid: a name that starts
    // with "-" has a second character by then.
    if (ident.empty() || ident == "-") return std::nullopt;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(ident[0]) || (ident[0] == '-' && digit(ident[1]))) return std::nullopt;
    return std::string(ident);
  }

  std::optional<Selector::Compound> parse_compound() {
    Selector::Compound compound;
    // Tells "*", which leaves the compound without conditions, from text that holds no selector at
    // all.
    bool any = false;
    if (!at_end() && s_[pos_] == '*') {
      ++pos_;
      any = true;
    } else if (!at_end() && is_name_char(static_cast<unsigned char>(s_[pos_]))) {
      auto type = parse_ident();
      if (!type) return std::nullopt;
      // Type names are compared with lower-case element names, so they are folded here. Ids and
      // classes keep their case and are compared exactly.
      compound.type = ascii_lower(*type);
      any = true;
    }
    while (!at_end()) {
      char c = s_[pos_];
      if (c == '#' || c == '.') {
        ++pos_;
        auto ident = parse_ident();
        if (!ident) return std::nullopt;
        (c == '#' ? compound.ids : compound.classes).push_back(std::move(*ident));
      } else if (c == '[') {
        ++pos_;
        auto attribute = parse_attribute();
        if (!attribute) return std::nullopt;
        compound.attributes.push_back(std::move(*attribute));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::nullopt;
    return compound;
  }

  // Called just after "[" and leaves pos_ behind the "]". It knows [name], [name=value] and the
  // operators *=, ^= and $=; others, such as ~= and |=, fail.
  std::optional<Selector::Attribute> parse_attribute() {
    Selector::Attribute attribute;
    skip_space();
    auto name = parse_ident();
    if (!name) return std::nullopt;
    attribute.name = ascii_lower(*name);
    skip_space();
    if (at_end()) return std::nullopt;
    using Op = Selector::Attribute::Op;
    char c = s_[pos_];
    if (c == ']') {
      ++pos_;
      return attribute;
    }
    if (c == '=') {
      attribute.op = Op::equals;
      ++pos_;
    } else if ((c == '*' || c == '^' || c == '$') && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
      attribute.op = c == '*' ? Op::contains : c == '^' ? Op::prefix : Op::suffix;
      pos_ += 2;
    } else {
      return std::nullopt;
    }
    skip_space();
    if (at_end()) return std::nullopt;
    if (s_[pos_] == '"' || s_[pos_] == '\'') {
      // Remembers which quote opened the value, so the other kind may appear inside it.
      char quote = s_[pos_++];
      std::size_t start = pos_;
      while (!at_end() && s_[pos_] != quote) {
        // No escapes are understood; a raw line break ends a CSS string badly.
        if (s_[pos_] == '\\' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\f')
          return std::nullopt;
        ++pos_;
      }
      if (at_end()) return std::nullopt;
      attribute.value = std::string(s_.substr(start, pos_ - start));
      ++pos_;
    } else {
      // A value without quotes has to be an identifier: [width=5] is rejected while [width="5"] is
      // accepted. An empty value needs quotes too.
      auto ident = parse_ident();
      if (!ident) return std::nullopt;
      attribute.value = std::move(*ident);
    }
    skip_space();
    if (at_end() || s_[pos_] != ']') return std::nullopt;
    ++pos_;
    return attribute;
  }

  std::string_view s_;
  // The next byte to read. A failed step does not put it back, because a failure ends the whole
  // parse.
  std::size_t pos_ = 0;
};

// Compares whole words of the class attribute, with case: "btn" is found in "big btn" but not in
// "btn-big". An empty `wanted` is not found, since empty words are skipped.
bool has_class(std::string_view classes, std::string_view wanted) {
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && is_css_space(classes[i])) ++i;
    std::size_t start = i;
    while (i < classes.size() && !is_css_space(classes[i])) ++i;
    if (i > start && classes.substr(start, i - start) == wanted) return true;
  }
  return false;
}

bool attribute_matches(const Node& element, const Selector::Attribute& test) {
  auto value = element.attr(test.name);
  // An element without the attribute fails every operator; one whose attribute is present but
  // empty still passes `exists`.
  if (!value) return false;
  using Op = Selector::Attribute::Op;
  switch (test.op) {
    case Op::exists: return true;
    case Op::equals: return *value == test.value;
    // An empty operand matches nothing for the three substring operators.
    case Op::contains: return !test.value.empty() && value->find(test.value) != std::string_view::npos;
    case Op::prefix: return !test.value.empty() && value->starts_with(test.value);
    case Op::suffix: return !test.value.empty() && value->ends_with(test.value);
  }
  return false;
}

// All parts of the compound must hold, and a compound without conditions matches every element. As
// an element has one id value, "#a#b" matches nothing.
bool compound_matches(const Node& element, const Selector::Compound& compound) {
  if (!compound.type.empty() && element.tag_name() != compound.type) return false;
  if (!compound.ids.empty()) {
    auto id = element.attr("id");
    if (!id) return false;
    for (const auto& wanted : compound.ids)
      if (*id != wanted) return false;
  }
  if (!compound.classes.empty()) {
    auto classes = element.attr("class");
    if (!classes) return false;
    for (const auto& wanted : compound.classes)
      if (!has_class(*classes, wanted)) return false;
  }
  for (const auto& attribute : compound.attributes)
    if (!attribute_matches(element, attribute)) return false;
  return true;
}

// With descendant combinators only, taking the nearest matching ancestor for
// each compound is always as good as any farther one.
bool complex_matches(const Node& element, const Selector::Complex& complex) {
  // Matching runs from right to left: the last compound describes the element itself, the earlier
  // ones its ancestors. The parser puts at least one compound into each complex selector, so
  // back() is valid.
  if (!compound_matches(element, complex.back())) return false;
  Node current = element;
  // The decrement happens in the condition, so for the three compounds of "div p a" the body sees
  // 1 (p) and then 0 (div). With a single compound it does not run.
  for (std::size_t i = complex.size() - 1; i-- > 0;) {
    // Steps up before testing, so that one element cannot serve two compounds: "div div" needs two
    // nested elements.
    current = current.parent_element();
    while (current && !compound_matches(current, complex[i])) current = current.parent_element();
    if (!current) return false;
  }
  return true;
}

// ---- serialisation ---------------------------------------------------------------

bool is_void_element(std::string_view name) {
  static constexpr std::string_view names[] = {"area", "base",   "basefont", "bgsound", "br",
                                               "col",  "embed",  "frame",    "hr",      "img",
                                               "input", "keygen", "link",    "meta",    "param",
                                               "source", "track", "wbr"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// outer_html writes text directly inside these as it stands. A parser decodes no references in a
// script, for example, so escaping the "<" of "a<b" there would change the code.
bool is_raw_text_parent(std::string_view name) {
  static constexpr std::string_view names[] = {"style",   "script",   "xmp",       "iframe",
                                               "noembed", "noframes", "plaintext", "noscript"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Text and attribute values need different characters escaped. The double quote matters just in
// attributes, which append_start_tag encloses in double quotes, while "<" and ">" are escaped just
// in text.
void append_escaped(std::string& out, std::string_view text, bool attribute_mode) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      // A no-break space is two bytes in UTF-8, 0xC2 0xA0; this skips the second.
      ++i;
    } else if (attribute_mode && c == '"') {
      out += "&quot;";
    } else if (!attribute_mode && c == '<') {
      out += "&lt;";
    } else if (!attribute_mode && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

std::string serialised_element_name(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  // SVG keeps the mixed case of names such as foreignObject.
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece piece = el.original_tag;
    if (piece.data != nullptr && piece.length > 0) {
      gumbo_tag_from_original_text(&piece);
      // Gumbo answers null for names that have no mixed-case SVG form; those take the ordinary
      // path below.
      if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
    }
  }
  return element_name(node);
}

void append_start_tag(std::string& out, const GumboNode* node, const std::string& name) {
  out += '<';
  out += name;
  const GumboVector& attributes = node->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    out += ' ';
    // Gumbo stores a namespaced attribute under its local name, so xlink:href is kept as "href"
    // and needs its prefix put back here.
    switch (attribute->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
      case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        // The plain xmlns attribute belongs to this namespace too but has no prefix. xmlns:xlink
        // is stored as "xlink" and gets one.
        if (std::strcmp(attribute->name, "xmlns") != 0) out += "xmlns:";
        break;
      case GUMBO_ATTR_NAMESPACE_NONE: break;
    }
    out += attribute->name;
    out += "=\"";
    append_escaped(out, attribute->value, true);
    out += '"';
  }
  out += '>';
}

void append_leaf(std::string& out, const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      const GumboNode* parent = node->parent;
      // The raw treatment is limited to HTML elements. A style element inside SVG is parsed as
      // ordinary markup, with its references decoded, so its text has to be escaped again.
      bool raw = parent && is_element_node(parent) && parent->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                 is_raw_text_parent(element_name(parent));
      if (raw)
        out += node->v.text.text;
      else
        append_escaped(out, node->v.text.text, false);
      break;
    }
    case GUMBO_NODE_COMMENT:
      out += "<!--";
      out += node->v.text.text;
      out += "-->";
      break;
    default: break;
  }
}

// ---- visible text -------------------------------------------------------------

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tags of these elements, opening and closing alike, break the line in visible_text. Table cells
// are not among them, so the texts of two neighbouring cells run together while rows stand on
// lines of their own.
bool is_line_element(std::string_view name) {
  static constexpr std::string_view names[] = {"p",  "div", "br", "li", "tr",         "h1",  "h2",    "h3", "h4",
                                               "h5", "h6",  "hr", "ul", "blockquote", "pre", "table", "ol"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// How an element's contents are read when the tag scanner meets its start.
enum class Contents : std::uint8_t {
  markup,           // ordinary markup
  hidden,           // raw text that is never shown (script, style, ...)
  hidden_rcdata,    // title: text with references, never shown
  shown_rcdata,     // textarea: text with references, tags not recognised
  shown_raw,        // xmp: literal text
  shown_to_end,     // plaintext: everything after it is literal text
};

// Expects the lower-case name that tag() returns. noscript is not singled out, so its contents are
// read as ordinary markup and its text is shown.
Contents contents_of(std::string_view name) {
  if (name == "script" || name == "style" || name == "iframe" || name == "noembed" || name == "noframes")
    return Contents::hidden;
  if (name == "title") return Contents::hidden_rcdata;
  if (name == "textarea") return Contents::shown_rcdata;
  if (name == "xmp") return Contents::shown_raw;
  if (name == "plaintext") return Contents::shown_to_end;
  return Contents::markup;
}

// Text runs are handed to gumbo, which decodes character references exactly
// as a browser does, inside a flat fragment: the runs separated by <br> where
// a line break is due and by an empty comment elsewhere, so that no reference
// spans two runs and the tree gumbo builds has no depth. Fragments are parsed
// a chunk at a time to keep memory bounded.
class FlatText {
public:
  void text(std::string_view run, bool literal) {
    if (run.empty()) return;
    // The separator is written only once more text follows, so a series of tags between two runs
    // leaves a single one. Without it the runs "&l" and "t;" on either side of a tag would join
    // into a reference that the page does not contain.
    if (pending_ != Break::none) {
      flat_ += pending_ == Break::line ? "<br>" : "<!---->";
      pending_ = Break::none;
    }
    for (char c : run) {
      // No "<" of a run may reach gumbo as markup. In literal runs "&" is escaped too, so that
      // decoding gives back exactly what was there.
      if (c == '<') flat_ += "&lt;";
      else if (literal && c == '&') flat_ += "&amp;";
      else flat_ += c;
    }
  }

  void boundary(bool line) {
    // A line break outranks a mere run boundary, so an inline tag after a paragraph's end does not
    // cancel the break.
    if (line) pending_ = Break::line;
    else if (pending_ == Break::none) pending_ = Break::run;
    // Flushing happens here, between runs, and so cannot cut a reference in two. A single long run
    // may therefore grow the buffer beyond kChunk. The pending break survives the flush and opens
    // the next chunk.
    if (flat_.size() >= kChunk) flush();
  }

  std::string finish() {
    if (pending_ == Break::line) flat_ += "<br>";
    flush();
    // Just ASCII white space is trimmed from the ends; a decoded no-break space stays.
    const char* blank = " \t\n\f\r";
    std::size_t end = out_.find_last_not_of(blank);
    if (end == std::string::npos) return {};
    std::size_t start = out_.find_first_not_of(blank);
    return out_.substr(start, end + 1 - start);
  }

private:
  enum class Break : std::uint8_t { none, run, line };
  // The size of the flat markup, 1 MiB, from which boundary() has it parsed.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  void flush() {
    if (flat_.empty()) return;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    // With body as the context, the text and the breaks become direct children of the root, and
    // the loop below needs to look no deeper.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, flat_.data(), flat_.size());
    const GumboVector& kids = output->root->v.element.children;
    // Comments in the list have done their work by keeping runs apart and add nothing. A break
    // adds a line end unless the output is empty or already ends in one, so empty paragraphs leave
    // no blank lines.
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(kids.data[i]);
      if (is_text_node(node)) {
        out_ += node->v.text.text;
      } else if (is_element_node(node) && !out_.empty() && out_.back() != '\n') {
        out_ += '\n';  // the <br> of a line break
      }
    }
    // The tree may point into flat_, so it is destroyed before the buffer is cleared.
    gumbo_destroy_output(&options, output);
    flat_.clear();
  }

  // Markup collected since the last flush; out_ receives the decoded text.
  std::string flat_;
  std::string out_;
  // The strongest break asked for since the last text, not yet written to flat_.
  Break pending_ = Break::none;
};

// Scans markup the way the HTML tokenizer splits it into tags, comments and
// text, without building a tree.
class TagScanner {
public:
  explicit TagScanner(std::string_view s) : s_(s) {}

  // Alternates between text and tags: text_from marks where text not yet handed over begins, pos_
  // where the search for the next "<" goes on. For "<p>a &lt; b</p>c" the opening tag asks for a
  // break that comes before any text and so is dropped, the run "a &lt; b" is decoded, and the
  // closing tag puts a line end before "c". The result is "a < b" and "c" on two lines.
  std::string run() {
    std::size_t text_from = 0;
    while (pos_ < s_.size()) {
      std::size_t lt = s_.find('<', pos_);
      // A "<" as the very last character is text. The run it belongs to is handed over after the
      // loop.
      if (lt == std::string_view::npos || lt + 1 >= s_.size()) break;
      pos_ = lt;
      char next = s_[lt + 1];
      // An end tag needs a letter after the slash. Something like "</3" goes to comment() instead
      // and is dropped up to the next ">".
      bool end_tag = next == '/' && lt + 2 < s_.size() && is_ascii_alpha(s_[lt + 2]);
      if (is_ascii_alpha(next) || end_tag) {
        // The text goes in before the tag is read, so that the boundary the tag causes falls after
        // it.
        flat_.text(s_.substr(text_from, lt - text_from), false);
        std::string name = tag(end_tag);
        flat_.boundary(is_line_element(name));
        if (!end_tag) contents(name);
        // Set after contents(), which may have moved pos_ beyond the tag to skip a script or to
        // hand over literal text.
        text_from = pos_;
      } else if (next == '!' || next == '?' || next == '/') {
        flat_.text(s_.substr(text_from, lt - text_from), false);
        comment();
        flat_.boundary(false);
        text_from = pos_;
      } else {
        pos_ = lt + 1;  // a "<" that opens nothing is text
      }
    }
    flat_.text(s_.substr(text_from), false);
    return flat_.finish();
  }

private:
  // At "<" of a start tag or "</" of an end tag: skips the tag with its
  // attributes (quoted values may hold ">") and answers its lower-case name.
  std::string tag(bool end_tag) {
    // Skips "</" or "<"; the callers have already made sure which of them stands at pos_.
    std::size_t i = pos_ + (end_tag ? 2 : 1);
    std::size_t name_from = i;
    while (i < s_.size() && !is_html_space(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
    std::string name = ascii_lower(s_.substr(name_from, i - name_from));
    while (i < s_.size()) {
      char c = s_[i];
      if (c == '>') {
        pos_ = i + 1;
        return name;
      }
      if (is_html_space(c) || c == '/') {
        ++i;
        continue;
      }
      ++i;  // an attribute name; its first character may be anything, "=" too
      while (i < s_.size() && !is_html_space(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      while (i < s_.size() && is_html_space(s_[i])) ++i;
      // An attribute without a value: the outer loop goes on with the character found here. The
      // ++i above guarantees that each round moves forward.
      if (i >= s_.size() || s_[i] != '=') continue;
      ++i;
      while (i < s_.size() && is_html_space(s_[i])) ++i;
      if (i >= s_.size()) break;
      // A quoted value runs to the matching quote, and a missing one swallows the rest of the
      // input. An unquoted value ends at white space or ">", but not at "/", so href=/a/b is read
      // as one value.
      if (s_[i] == '"' || s_[i] == '\'') {
        std::size_t close = s_.find(s_[i], i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        while (i < s_.size() && !is_html_space(s_[i]) && s_[i] != '>') ++i;
      }
    }
    pos_ = s_.size();  // a tag cut off by the end of input is dropped
    return name;
  }

  // At "<!", "<?" or "</" not followed by a letter.
  void comment() {
    std::size_t i = pos_;
    if (s_.substr(i, 4) == "<!--") {
      i += 4;
      // "<!-->" and "<!--->" are complete, empty comments. Searching for the next "--" instead
      // would hide the text that follows them.
      if (s_.substr(i, 1) == ">") {
        pos_ = i + 1;
        return;
      }
      if (s_.substr(i, 2) == "->") {
        pos_ = i + 2;
        return;
      }
      while (true) {
        std::size_t dashes = s_.find("--", i);
        if (dashes == std::string_view::npos) {
          pos_ = s_.size();
          return;
        }
        if (s_.substr(dashes + 2, 1) == ">") {
          pos_ = dashes + 3;
          return;
        }
        // The HTML tokenizer lets "--!>" close a comment as well.
        if (s_.substr(dashes + 2, 2) == "!>") {
          pos_ = dashes + 4;
          return;
        }
        // Moves by one character instead of two, so that a run of dashes can still close the
        // comment: in "--->" the first pair is followed by "-", the second by ">".
        i = dashes + 1;
      }
    }
    // Other constructs, a doctype or "<?xml" for instance, end at the first ">". The search starts
    // behind the two opening characters, so "</>" is dropped as a whole.
    std::size_t close = s_.find('>', i + 2);
    pos_ = close == std::string_view::npos ? s_.size() : close + 1;
  }

  // After the start tag `name`: reads or skips contents that are not markup.
  void contents(const std::string& name) {
    // A line break right after these start tags is not part of the text.
    if (name == "pre" || name == "listing" || name == "textarea") {
      // A carriage return with its line feed counts as one line break; just one break is removed,
      // and further ones stay.
      if (s_.substr(pos_, 2) == "\r\n") pos_ += 2;
      else if (s_.substr(pos_, 1) == "\n" || s_.substr(pos_, 1) == "\r") pos_ += 1;
    }
    Contents kind = contents_of(name);
    if (kind == Contents::markup) return;
    if (kind == Contents::shown_to_end) {
      flat_.text(s_.substr(pos_), true);
      pos_ = s_.size();
      return;
    }
    // Without an end tag this is the end of the input, so an unclosed script hides everything
    // after it.
    std::size_t end = end_tag_of(name);
    std::string_view inside = s_.substr(pos_, end - pos_);
    // Hidden kinds match neither branch, and so their contents are passed over. Textarea text is
    // handed over with its references still to be decoded, xmp text as literal.
    if (kind == Contents::shown_rcdata) flat_.text(inside, false);
    else if (kind == Contents::shown_raw) flat_.text(inside, true);
    pos_ = end;
    if (end < s_.size()) {
      // pos_ stands at the "</" that end_tag_of found, just where tag() expects it. The name it
      // returns is known already.
      tag(true);
      flat_.boundary(is_line_element(name));
    }
  }

  // The "</name" (ASCII case-insensitive) that ends raw contents: followed by
  // white space, "/" or ">". The end of input when there is none.
  std::size_t end_tag_of(const std::string& name) const {
    // "</scripts>" does not end a script, because the character after the name must close or
    // separate it. The search then goes on from the next "</".
    for (std::size_t i = s_.find("</", pos_); i != std::string_view::npos; i = s_.find("</", i + 2)) {
      std::size_t after = i + 2 + name.size();
      // At least one character must follow the name. Later candidates lie even closer to the end,
      // so the search can stop here.
      if (after >= s_.size()) break;
      if (!base::text::equals_ignore_ascii_case(s_.substr(i + 2, name.size()), name)) continue;
      char c = s_[after];
      if (is_html_space(c) || c == '/' || c == '>') return i;
    }
    return s_.size();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  FlatText flat_;
};

}  // namespace

// ---- Node ---------------------------------------------------------------------

NodeKind Node::kind() const {
  // Needs a node that is not null, unlike the accessors below, which answer an empty value for a
  // null node.
  switch (raw_->type) {
    case GUMBO_NODE_DOCUMENT: return NodeKind::document;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return NodeKind::element;
    case GUMBO_NODE_COMMENT: return NodeKind::comment;
    default: return NodeKind::text;
  }
}

std::string Node::tag_name() const {
  if (!raw_ || !is_element_node(raw_)) return {};
  return element_name(raw_);
}

// Finds the name whatever its ASCII case and answers the first match. An attribute written without
// a value gives an empty view, a missing one nullopt, so callers can tell them apart.
std::optional<std::string_view> Node::attr(std::string_view name) const {
  if (!raw_ || !is_element_node(raw_)) return std::nullopt;
  const GumboVector& attributes = raw_->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (base::text::equals_ignore_ascii_case(attribute->name, name)) return std::string_view(attribute->value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> Node::attrs() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!raw_ || !is_element_node(raw_)) return out;
  const GumboVector& attributes = raw_->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    // Names come without their namespace prefix, so xlink:href is listed as "href".
    out.emplace_back(attribute->name, attribute->value);
  }
  return out;
}

// Gives the node's own text, which just text and comment nodes have. For the text below an element
// use joined_text.
std::string_view Node::text() const {
  if (!raw_ || (!is_text_node(raw_) && raw_->type != GUMBO_NODE_COMMENT)) return {};
  return raw_->v.text.text;
}

// Text and comment nodes are included, not only elements. The Nodes are built anew on each call,
// so next_sibling is cheaper for taking a single step.
std::vector<Node> Node::children() const {
  std::vector<Node> out;
  if (!raw_) return out;
  if (const GumboVector* kids = child_vector(raw_)) {
    out.reserve(kids->length);
    for (unsigned i = 0; i < kids->length; ++i) out.emplace_back(static_cast<const GumboNode*>(kids->data[i]));
  }
  return out;
}

Node Node::parent() const { return raw_ ? Node(raw_->parent) : Node(); }

// The document node is not an element, so the html element has no parent here and the answer is a
// null Node. complex_matches relies on that to end its climb.
Node Node::parent_element() const {
  if (!raw_) return {};
  const GumboNode* p = raw_->parent;
  while (p && !is_element_node(p)) p = p->parent;
  return Node(p);
}

Node Node::next_sibling() const {
  if (!raw_ || !raw_->parent) return {};
  const GumboVector* kids = child_vector(raw_->parent);
  // Gumbo records each node's position in its parent, which spares a search through the siblings.
  std::size_t next = raw_->index_within_parent + 1;
  if (!kids || next >= kids->length) return {};
  return Node(static_cast<const GumboNode*>(kids->data[next]));
}

Node Node::previous_sibling() const {
  if (!raw_ || !raw_->parent || raw_->index_within_parent == 0) return {};
  const GumboVector* kids = child_vector(raw_->parent);
  if (!kids) return {};
  return Node(static_cast<const GumboNode*>(kids->data[raw_->index_within_parent - 1]));
}

// ---- Document -----------------------------------------------------------------------

struct Document::Impl {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo keeps pointers into the source (tag names of unknown elements), so
  // the text lives as long as the tree, at a fixed address.
  std::string source;
  GumboOutput* output = nullptr;
  // Gumbo leaves a fragment's quirks mode unset; a fragment has none.
  bool fragment = false;

  // Gumbo frees the tree through the allocator named in the options, so the options used for
  // parsing are kept for this call.
  ~Impl() {
    if (output) gumbo_destroy_output(&options, output);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer to Impl and leaves the tree where it is, so Nodes taken earlier
// stay valid. The moved-from Document has no Impl, and its queries must not be called.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  impl->options.max_errors = 0;  // the parse errors are never read
  // Copied before parsing, because the tree will point into this copy and not into the caller's
  // text.
  impl->source.assign(html);
  impl->output = gumbo_parse_with_options(&impl->options, impl->source.data(), impl->source.size());
  return Document(std::move(impl));
}

// Parses the text as if it stood inside a body element. The parsed nodes are direct children of
// root(), without the head and body that parse would add.
Document Document::parse_fragment(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  impl->options.max_errors = 0;
  impl->options.fragment_context = GUMBO_TAG_BODY;
  impl->options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  impl->fragment = true;
  impl->source.assign(html);
  impl->output = gumbo_parse_with_options(&impl->options, impl->source.data(), impl->source.size());
  return Document(std::move(impl));
}

Node Document::document() const { return Node(impl_->output->document); }
Node Document::root() const { return Node(impl_->output->root); }

QuirksMode Document::quirks_mode() const {
  if (impl_->fragment) return QuirksMode::no_quirks;
  switch (impl_->output->document->v.document.doc_type_quirks_mode) {
    case GUMBO_DOCTYPE_QUIRKS: return QuirksMode::quirks;
    case GUMBO_DOCTYPE_LIMITED_QUIRKS: return QuirksMode::limited_quirks;
    default: return QuirksMode::no_quirks;
  }
}

// Searches begin at the document node because select leaves its scope out of the results: begun at
// root(), they could not find the html element itself.
std::vector<Node> Document::select(const Selector& selector) const { return html::select(document(), selector); }
std::vector<Node> Document::select(std::string_view selector) const { return html::select(document(), selector); }
Node Document::select_first(const Selector& selector) const { return html::select_first(document(), selector); }
Node Document::select_first(std::string_view selector) const { return html::select_first(document(), selector); }

// ---- Selector ---------------------------------------------------------------------

std::optional<Selector> Selector::parse(std::string_view text) {
  auto list = SelectorParser(text).parse_list();
  if (!list) return std::nullopt;
  Selector selector;
  selector.list_ = std::move(*list);
  return selector;
}

// Ancestors are followed up to the top of the tree, not just up to the scope of a search. In
// select(scope, "div p") the div may therefore lie outside the scope.
bool Selector::matches(Node element) const {
  if (!element.is_element()) return false;
  return std::any_of(list_.begin(), list_.end(),
                     [&](const Complex& complex) { return complex_matches(element, complex); });
}

// Results come in document order, and each element appears once even if several selectors of the
// list match it, because the nodes are walked and not the selectors.
std::vector<Node> select(Node scope, const Selector& selector) {
  std::vector<Node> out;
  if (!scope) return out;
  walk(scope.raw(), false, [&](const GumboNode* node) {
    if (is_element_node(node) && selector.matches(Node(node))) out.emplace_back(node);
    return true;
  });
  return out;
}

// Selector text that cannot be parsed gives an empty result, just as if nothing had matched. Call
// Selector::parse to tell the two apart.
std::vector<Node> select(Node scope, std::string_view selector) {
  auto parsed = Selector::parse(selector);
  if (!parsed) return {};
  return select(scope, *parsed);
}

Node select_first(Node scope, const Selector& selector) {
  if (!scope) return {};
  Node found;
  walk(scope.raw(), false, [&](const GumboNode* node) {
    if (is_element_node(node) && selector.matches(Node(node))) found = Node(node);
    // Returning false after the first hit ends the walk, so the rest of the tree is not tested.
    return !found;
  });
  return found;
}

Node select_first(Node scope, std::string_view selector) {
  auto parsed = Selector::parse(selector);
  if (!parsed) return {};
  return select_first(scope, *parsed);
}

// ---- text and serialisation ---------------------------------------------------------

std::vector<std::string_view> text_nodes(Node node) {
  std::vector<std::string_view> out;
  if (!node) return out;
  // The scope is included, so a text node passed in answers its own text. The contents of script
  // and style elements are collected too, unlike in visible_text.
  walk(node.raw(), true, [&](const GumboNode* n) {
    if (is_text_node(n)) out.emplace_back(n->v.text.text);
    return true;
  });
  return out;
}

// Puts the separator between neighbouring text nodes, wherever their elements begin or end: with
// "|", a bold "a" followed by a plain "b" gives "a|b".
std::string joined_text(Node node, std::string_view separator) {
  std::string out;
  bool first = true;
  for (std::string_view piece : text_nodes(node)) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
  return out;
}

std::string outer_html(Node node) {
  std::string out;
  if (!node) return out;
  // An explicit stack of open elements keeps deep trees off the call stack.
  struct Open {
    // A document or an element whose children are still being written. `name` is kept for the end
    // tag and stays empty for a document.
    const GumboNode* element;
    std::string name;
    unsigned next_child;
  };
  std::vector<Open> stack;
  auto enter = [&](const GumboNode* n) {
    // A document has no tags of its own, just children. Its doctype is not a child in gumbo's tree
    // and does not appear in the output.
    if (n->type == GUMBO_NODE_DOCUMENT) {
      stack.push_back({n, {}, 0});
      return;
    }
    if (!is_element_node(n)) {
      append_leaf(out, n);
      return;
    }
    std::string name = serialised_element_name(n);
    append_start_tag(out, n, name);
    // Void HTML elements have neither children nor an end tag. An SVG or MathML element of the
    // same name is still closed, hence the namespace check.
    if (is_void_element(name) && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) return;
    stack.push_back({n, std::move(name), 0});
  };
  enter(node.raw());
  while (!stack.empty()) {
    Open& top = stack.back();
    const GumboVector* kids = child_vector(top.element);
    // Only documents and elements are pushed, so `kids` is not null here.
    if (top.next_child < kids->length) {
      // next_child is raised before enter runs, since enter may push onto the stack and invalidate
      // `top`.
      enter(static_cast<const GumboNode*>(kids->data[top.next_child++]));
      continue;
    }
    if (top.element->type != GUMBO_NODE_DOCUMENT) {
      out += "</";
      out += top.name;
      out += '>';
    }
    stack.pop_back();
  }
  return out;
}

std::string visible_text(std::string_view html) { return TagScanner(html).run(); }

// Escapes both angle brackets and the double quote, so the result fits text as well as attribute
// values in double quotes. Apostrophes and no-break spaces pass unchanged, unlike the latter in
// outer_html.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace base::html
