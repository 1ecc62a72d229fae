#include "src/email/parse.hpp"

#include <gmime/gmime.h>
#include <gumbo.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/html.hpp"
#include "base/text.hpp"

namespace kestrova::email::parse {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Texts handed to the cache and the page must be valid UTF-8. Undeclared 8-bit
// text that is not UTF-8 is most often Windows-1252 (a superset of Latin-1 in
// practice); anything still invalid gets U+FFFD.
std::string valid_utf8(std::string_view in) {
  if (g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) return std::string(in);
  gsize written = 0;
  gchar* converted = g_convert(in.data(), static_cast<gssize>(in.size()), "UTF-8", "WINDOWS-1252",
                               nullptr, &written, nullptr);
  if (converted) {
    std::string out(converted, written);
    g_free(converted);
    if (g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return out;
  }
  gchar* repaired = g_utf8_make_valid(in.data(), static_cast<gssize>(in.size()));
  std::string out(repaired);
  g_free(repaired);
  return out;
}

std::optional<std::string> opt_text(const char* s) {
  if (!s) return std::nullopt;
  return valid_utf8(s);
}

// A mailbox entry carries an address part unless the parser could only make a
// display name of it: GMime returns a quoted display name alone (`"Name"`,
// even `"ana@x.pt"`) as the address; a quoted local part is followed by "@".
std::optional<std::string> mailbox_address(InternetAddress* addr) {
  if (!INTERNET_ADDRESS_IS_MAILBOX(addr)) return std::nullopt;
  const char* a = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr));
  if (!a || !*a) return std::nullopt;
  std::string_view v(a);
  if (v.front() == '"') {
    auto close = v.rfind('"');
    if (close == 0 || v.substr(close).find('@') == std::string_view::npos) return std::nullopt;
  }
  return valid_utf8(v);
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* addr = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(addr)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(addr)), out);
    } else if (auto a = mailbox_address(addr)) {
      out.push_back(*a);
    }
  }
}

std::string rfc3339(GDateTime* dt) {
  GTimeSpan offset_us = g_date_time_get_utc_offset(dt);
  long offset_min = static_cast<long>(offset_us / G_TIME_SPAN_MINUTE);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(dt),
                g_date_time_get_month(dt), g_date_time_get_day_of_month(dt), g_date_time_get_hour(dt),
                g_date_time_get_minute(dt), g_date_time_get_second(dt));
  std::string out(buf);
  if (offset_min == 0) return out + "Z";
  char sign = offset_min < 0 ? '-' : '+';
  long a = offset_min < 0 ? -offset_min : offset_min;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 60, a % 60);
  return out + buf;
}

std::vector<std::string> reference_ids(GMimeObject* msg, const char* header) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(msg, header);
  if (!value) return ids;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  if (!refs) return ids;
  for (int i = 0, n = g_mime_references_length(refs); i < n; ++i) {
    ids.push_back(valid_utf8(g_mime_references_get_message_id(refs, i)));
  }
  g_mime_references_free(refs);
  return ids;
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  return stream_bytes(mem.get());
}

std::string whole_object(GMimeObject* obj) {
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, nullptr, mem.get());
  return stream_bytes(mem.get());
}

// The media type as written: GMime replaces a type without subtype by
// application/octet-stream, so that case is read from the header itself.
std::string media_type(GMimeObject* obj) {
  const char* raw = g_mime_object_get_header(obj, "Content-Type");
  if (!raw) return "application/octet-stream";
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  std::string_view header(raw);
  auto semi = header.find(';');
  std::string_view head = header.substr(0, semi);
  while (!head.empty() && g_ascii_isspace(head.front())) head.remove_prefix(1);
  while (!head.empty() && g_ascii_isspace(head.back())) head.remove_suffix(1);
  if (!head.empty() && head.find('/') == std::string_view::npos) return valid_utf8(head);
  if (!head.empty() && head.back() == '/') {
    head.remove_suffix(1);
    return valid_utf8(head);
  }
  std::string type = ct ? g_mime_content_type_get_media_type(ct) : "application";
  std::string sub = ct ? g_mime_content_type_get_media_subtype(ct) : "octet-stream";
  return valid_utf8(type + "/" + sub);
}

// The name= attribute as GMime decodes it. GMime drops the attributes of a
// type it rejects (no subtype), so those are read again behind a stand-in type.
std::optional<std::string> type_name_parameter(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (const char* name = ct ? g_mime_content_type_get_parameter(ct, "name") : nullptr) return valid_utf8(name);
  const char* raw = g_mime_object_get_header(obj, "Content-Type");
  if (!raw) return std::nullopt;
  std::string_view header(raw);
  auto semi = header.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string stand_in = "x/y" + std::string(header.substr(semi));
  GPtr<GMimeContentType> reparsed(g_mime_content_type_parse(nullptr, stand_in.c_str()));
  const char* name = reparsed ? g_mime_content_type_get_parameter(reparsed.get(), "name") : nullptr;
  return opt_text(name);
}

ParsedAttachment make_attachment(GMimeObject* obj, const std::string& bytes) {
  ParsedAttachment a;
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  if (g_mime_object_get_header(obj, "Content-Disposition") && disp) {
    const char* d = g_mime_content_disposition_get_disposition(disp);
    if (d) {
      gchar* lower = g_utf8_strdown(d, -1);
      a.disposition = valid_utf8(lower);
      g_free(lower);
    }
  }
  const char* filename = disp ? g_mime_content_disposition_get_parameter(disp, "filename") : nullptr;
  std::optional<std::string> name = filename ? opt_text(filename) : type_name_parameter(obj);
  a.filename = name ? *name : "attachment";
  a.mime_type = media_type(obj);
  a.content_id = opt_text(g_mime_object_get_content_id(obj));
  a.sha256 = base::sha256_hex(bytes);
  a.bytes.assign(bytes.begin(), bytes.end());
  return a;
}

struct Walk {
  GMimeObject* root = nullptr;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<ParsedAttachment> attachments;

  void add_attachment(GMimeObject* obj, std::string bytes) {
    if (bytes.empty()) return;
    attachments.push_back(make_attachment(obj, bytes));
  }

  bool is_attachment_disposition(GMimeObject* obj) {
    if (!g_mime_object_get_header(obj, "Content-Disposition")) return false;
    const char* d = g_mime_object_get_disposition(obj);
    return d && g_ascii_strcasecmp(d, "attachment") == 0;
  }

  void leaf(GMimeObject* obj) {
    GMimePart* part = GMIME_PART(obj);
    bool has_type = g_mime_object_get_header(obj, "Content-Type") != nullptr;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    bool plain = has_type ? g_mime_content_type_is_type(ct, "text", "plain") : obj == root;
    bool is_html = has_type && g_mime_content_type_is_type(ct, "text", "html");
    if (!is_attachment_disposition(obj) && GMIME_IS_TEXT_PART(obj)) {
      if (plain && !text) {
        text = text_of(GMIME_TEXT_PART(obj));
        return;
      }
      if (is_html && !html) {
        html = text_of(GMIME_TEXT_PART(obj));
        return;
      }
    }
    add_attachment(obj, decoded_content(part));
  }

  static std::string text_of(GMimeTextPart* part) {
    // get_text converts from the declared charset; undeclared bytes are
    // repaired by valid_utf8.
    const char* charset = g_mime_text_part_get_charset(part);
    if (charset) {
      gchar* t = g_mime_text_part_get_text(part);
      if (t) {
        std::string out = valid_utf8(t);
        g_free(t);
        return out;
      }
    }
    return valid_utf8(decoded_content(GMIME_PART(part)));
  }

  void visit(GMimeObject* obj) {
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i) visit(g_mime_multipart_get_part(mp, i));
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      add_attachment(obj, inner ? whole_object(GMIME_OBJECT(inner)) : std::string());
    } else if (GMIME_IS_PART(obj)) {
      leaf(obj);
    }
  }
};

}  // namespace

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return std::unexpected(std::string(kUnreadable));
  // The stream keeps its own copy of the bytes.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::unexpected(std::string(kUnreadable));
  GMimeObject* msg_obj = GMIME_OBJECT(message.get());

  ParsedMessage out;
  InternetAddressList* from = g_mime_message_get_from(message.get());
  std::optional<std::string> first;
  if (from && internet_address_list_length(from) > 0) first = mailbox_address(internet_address_list_get_address(from, 0));
  out.sender = first ? *first : std::string(kPlaceholderSender);

  std::vector<std::string> to;
  if (g_mime_object_get_header(msg_obj, "To")) collect_addresses(g_mime_message_get_to(message.get()), to);
  for (size_t i = 0; i < to.size(); ++i) {
    if (i) out.recipients += ", ";
    out.recipients += to[i];
  }

  out.message_id = opt_text(g_mime_message_get_message_id(message.get()));
  if (g_mime_object_get_header(msg_obj, "Date")) {
    if (GDateTime* date = g_mime_message_get_date(message.get())) out.sent_at = rfc3339(date);
  }
  if (const char* subject = g_mime_message_get_subject(message.get())) out.subject = valid_utf8(subject);

  Walk walk;
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    walk.root = root;
    walk.visit(root);
  }
  out.body_text = walk.text ? *walk.text : walk.html ? html_to_text(*walk.html) : std::string();
  if (walk.html) out.body_html = *walk.html;
  else if (walk.text) out.body_html = text_to_html(*walk.text);

  auto in_reply = reference_ids(msg_obj, "In-Reply-To");
  if (!in_reply.empty()) out.in_reply_to = in_reply.back();
  if (g_mime_object_get_header(msg_obj, "References")) {
    auto refs = reference_ids(msg_obj, "References");
    std::string joined;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (i) joined += ' ';
      joined += refs[i];
    }
    out.references = joined;
  }
  out.attachments = std::move(walk.attachments);
  return out;
}

namespace {

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_LI: case GUMBO_TAG_TR:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_HR:
      return true;
    default:
      return false;
  }
}

void newline(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

void append_text(GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  GumboVector* children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
  GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
  if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TITLE) return;
  bool block = node->type == GUMBO_NODE_ELEMENT && is_block(tag);
  if (block) newline(out);
  for (unsigned i = 0; i < children->length; ++i) append_text(static_cast<GumboNode*>(children->data[i]), out);
  if (block) newline(out);
}

// The HTML parser spends time in proportion to the open-element stack on
// every tag, so a hostile body of nested or mis-nested tags costs time
// quadratic in its size (and its recursive tree, the stack). Bodies with
// more start tags than this are reduced to text by a linear tag stripper.
constexpr size_t kMaxParsedStartTags = 4000;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t start_tags(std::string_view html) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] == '<' && ascii_alpha(html[i + 1])) ++n;
  }
  return n;
}

std::string parsed_text(std::string_view html) {
  // Parse errors are never read; recording them costs memory quadratic in
  // the nesting depth (each keeps a copy of the open-element stack).
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  append_text(doc->root, out);
  gumbo_destroy_output(&options, doc);
  return out;
}

// Named character references of the stripper: the Latin-1 names in code
// point order from U+00A0, then common typographic ones.
constexpr const char* kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
struct NamedChar {
  const char* name;
  gunichar c;
};
constexpr NamedChar kOtherNames[] = {{"amp", '&'},       {"lt", '<'},         {"gt", '>'},        {"quot", '"'},
                                     {"apos", '\''},     {"euro", 0x20AC},    {"hellip", 0x2026}, {"mdash", 0x2014},
                                     {"ndash", 0x2013},  {"lsquo", 0x2018},   {"rsquo", 0x2019},  {"ldquo", 0x201C},
                                     {"rdquo", 0x201D},  {"bull", 0x2022},    {"trade", 0x2122}};

std::optional<gunichar> named_char(std::string_view name) {
  for (size_t i = 0; i < std::size(kLatin1Names); ++i) {
    if (name == kLatin1Names[i]) return static_cast<gunichar>(0xA0 + i);
  }
  for (const auto& n : kOtherNames) {
    if (name == n.name) return n.c;
  }
  return std::nullopt;
}

// Decodes the character reference at html[i] == '&' into `out`; answers the
// length it used, 0 when it is no reference (the "&" is then kept).
size_t char_reference(std::string_view html, size_t i, std::string& out) {
  size_t len = html.substr(i + 1, 12).find(';');
  if (len == std::string_view::npos) return 0;
  std::string_view body = html.substr(i + 1, len);
  size_t semi = i + 1 + len;
  std::optional<gunichar> c;
  if (body.size() > 1 && body[0] == '#') {
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    unsigned long v = 0;
    for (char d : digits) {
      int x = g_ascii_xdigit_value(d);
      if (x < 0 || (!hex && x > 9)) return 0;
      v = v * (hex ? 16 : 10) + static_cast<unsigned long>(x);
    }
    c = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : static_cast<gunichar>(v);
  } else {
    c = named_char(body);
  }
  if (!c) return 0;
  char buf[8];
  out.append(buf, static_cast<size_t>(g_unichar_to_utf8(*c, buf)));
  return semi - i + 1;
}

bool block_name(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "div", "br", "li", "tr",         "h1",  "h2",    "h3", "h4",
                                                 "h5", "h6",  "hr", "ul", "blockquote", "pre", "table", "ol"};
  for (auto b : kBlocks) {
    if (name == b) return true;
  }
  return false;
}

// The text of an HTML document in one pass: tags and comments dropped, the
// contents of script, style, head and title skipped, block tags as line
// breaks, character references decoded.
std::string stripped_text(std::string_view html) {
  std::string out;
  size_t i = 0;
  const size_t n = html.size();
  auto find_ci = [&](std::string_view what, size_t from) {
    for (size_t k = from; k + what.size() <= n; ++k) {
      if (g_ascii_strncasecmp(html.data() + k, what.data(), what.size()) == 0) return k;
    }
    return std::string_view::npos;
  };
  while (i < n) {
    char c = html[i];
    if (c == '&') {
      size_t used = char_reference(html, i, out);
      if (used == 0) out += '&';
      i += used ? used : 1;
      continue;
    }
    if (c == '\r') {  // line ends are normalised as a document parser does
      out += '\n';
      i += (i + 1 < n && html[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '<' || i + 1 >= n) {
      out += c;
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 2);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    bool closing = html[i + 1] == '/';
    size_t name_at = i + (closing ? 2 : 1);
    if (name_at >= n || !ascii_alpha(html[name_at])) {
      if (html[i + 1] == '!' || html[i + 1] == '?' || closing) {
        size_t end = html.find('>', i + 1);
        i = end == std::string_view::npos ? n : end + 1;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    size_t name_end = name_at;
    while (name_end < n && (g_ascii_isalnum(html[name_end]))) ++name_end;
    std::string name = base::text::ascii_lower(html.substr(name_at, name_end - name_at));
    // The tag ends at the first ">" outside a quoted attribute value.
    size_t k = name_end;
    while (k < n && html[k] != '>') {
      if (html[k] == '"' || html[k] == '\'') {
        size_t q = html.find(html[k], k + 1);
        if (q == std::string_view::npos) {
          k = html.find('>', k);
          break;
        }
        k = q;
      }
      ++k;
    }
    i = k >= n ? n : k + 1;
    if (block_name(name)) newline(out);
    if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
      size_t end = find_ci("</" + name, i);
      if (end == std::string_view::npos) break;
      size_t close = html.find('>', end);
      i = close == std::string_view::npos ? n : close + 1;
    }
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out = start_tags(html) > kMaxParsedStartTags ? stripped_text(html) : parsed_text(html);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  size_t start = out.find_first_not_of("\n ");
  return start == std::string::npos ? std::string() : valid_utf8(out.substr(start));
}

std::string text_to_html(std::string_view text) {
  return "<html><body><pre>" + base::html::escape_text(text) + "</pre></body></html>";
}

}  // namespace kestrova::email::parse
