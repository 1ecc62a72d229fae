#pragma once
// HTML documents parsed by gumbo, a small CSS selector engine over them, text
// walks and outer-HTML serialisation.
//
// Selectors understand exactly: type selectors and `*`, `#id`, `.class`,
// `[a]`, `[a=v]`, `[a*=v]`, `[a^=v]`, `[a$=v]` (values bare, or in single or
// double quotes), compounds of these, the descendant combinator and selector
// lists. Anything else (other combinators, pseudo-classes, escapes) makes the
// selector invalid. Type and attribute names match without regard to ASCII
// case; ids, classes and attribute values always match case-sensitively, also
// in quirks mode, where a browser would fold ids and classes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace base::html {

enum class QuirksMode : std::uint8_t { no_quirks, quirks, limited_quirks };

enum class NodeKind : std::uint8_t { document, element, text, comment };

// A non-owning handle to a node of a Document. It stays valid while its
// Document lives. A default-made Node is null (operator bool is false).
class Node {
public:
  Node() = default;
  explicit Node(const GumboInternalNode* raw) : raw_(raw) {}

  explicit operator bool() const { return raw_ != nullptr; }
  bool operator==(const Node&) const = default;

  NodeKind kind() const;
  bool is_element() const { return raw_ && kind() == NodeKind::element; }
  // Text, white space and CDATA nodes all count as text.
  bool is_text() const { return raw_ && kind() == NodeKind::text; }

  // Lower-case element name ("td", "svg", a custom "x-foo"); "" for others.
  std::string tag_name() const;
  // The attribute's value as parsed (character references decoded), or
  // nothing when the element has no such attribute. `name` is matched without
  // regard to ASCII case.
  std::optional<std::string_view> attr(std::string_view name) const;
  // Attributes in source order as (name, value).
  std::vector<std::pair<std::string_view, std::string_view>> attrs() const;
  // The contents of a text or comment node; "" for others.
  std::string_view text() const;

  std::vector<Node> children() const;
  // The parent node (the document node for the root element); null at the top.
  Node parent() const;
  // The nearest ancestor that is an element, or null.
  Node parent_element() const;
  Node next_sibling() const;
  Node previous_sibling() const;

  const GumboInternalNode* raw() const { return raw_; }

private:
  const GumboInternalNode* raw_ = nullptr;
};

class Selector;

// A parsed page or fragment. Parsing never fails: broken markup is repaired as
// a browser would repair it. Move-only; Nodes point into it.
class Document {
public:
  // A whole page.
  static Document parse(std::string_view html);
  // A fragment parsed as the contents of a <body>; its nodes become the
  // children of the root <html> element.
  static Document parse_fragment(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node document() const;
  Node root() const;
  // What the doctype asked for; a fragment has no doctype and no quirks mode.
  QuirksMode quirks_mode() const;

  // Matching elements of the whole document, in document order, each once.
  std::vector<Node> select(const Selector& selector) const;
  std::vector<Node> select(std::string_view selector) const;
  Node select_first(const Selector& selector) const;
  Node select_first(std::string_view selector) const;

private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Selector {
public:
  // Nothing when the text is not a selector this engine understands.
  static std::optional<Selector> parse(std::string_view text);

  // Whether `element` matches one of the list's selectors; ancestors are
  // looked at up to the top of the tree.
  bool matches(Node element) const;

  struct Attribute {
    enum class Op : std::uint8_t { exists, equals, contains, prefix, suffix };
    std::string name;  // lower case
    Op op = Op::exists;
    std::string value;
  };
  struct Compound {
    std::string type;  // lower case; "" for any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<Attribute> attributes;
  };
  // One selector of a list: compounds joined by descendant combinators.
  using Complex = std::vector<Compound>;

private:
  std::vector<Complex> list_;
};

// Matching elements below `scope` (not `scope` itself), in document order,
// each once. An invalid selector text gives no elements.
std::vector<Node> select(Node scope, const Selector& selector);
std::vector<Node> select(Node scope, std::string_view selector);
Node select_first(Node scope, const Selector& selector);
Node select_first(Node scope, std::string_view selector);

// Every text node at or below `node`, in document order. Script and style
// contents count; comments do not.
std::vector<std::string_view> text_nodes(Node node);
// Their contents joined with `separator` between them.
std::string joined_text(Node node, std::string_view separator = {});

// The node serialised as HTML: an element with its attributes, contents and
// end tag (none for void elements); text escaped except inside raw-text
// elements; comments as <!--x-->. A document node gives its children.
std::string outer_html(Node node);

// The text a reader sees in an HTML page or fragment, in one pass that is
// linear in the input whatever its size or nesting (no tree is built for
// the markup, so memory does not grow with depth): tags and comments are
// dropped; the contents of script, style, title, iframe, noembed and noframes
// are skipped; p, div, br, li, tr, h1-h6, blockquote, pre, table, ul, ol and
// hr start and end a line; character references are decoded as a browser
// decodes them (the whole named table, the forms without ";" included).
// White space is kept as written, then trimmed at both ends.
std::string visible_text(std::string_view html);

// Text made safe to place in HTML content or a quoted attribute: "&", "<",
// ">" and '"' written as entities.
std::string escape_text(std::string_view text);

}  // namespace base::html
