/*
 * Reads server pages in two ways: the form fields and error texts come from a parsed document
 * through selectors, while the page tests search the raw text and final address. Nothing is kept
 * between calls except one compiled selector. A missing piece comes back as an empty optional or
 * empty text, and only the login form without its view state is reported as a failure. The
 * white-space, date and tag-block helpers work on plain text and need no document.
 */
#include "src/citius/html.hpp"

#include "base/text.hpp"

namespace kestrova::citius::html {

using base::html::Document;
using base::html::Node;
using base::text::contains_ascii_lower;

std::optional<std::string> input_value(const Document& document, std::string_view name) {
  // A name the selector grammar cannot hold simply finds nothing.
  Node input = document.select_first("input[name=\"" + std::string(name) + "\"]");
  if (!input) return std::nullopt;
  auto value = input.attr("value");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::string element_text(Node element) {
  return std::string(base::text::trim(base::html::joined_text(element)));
}

// The lead byte alone gives the length of the UTF-8 sequence: 0xC2 shifted right by 5 is 6, so two
// bytes are tested together. A sequence cut off by the end of the text counts as no white space,
// which keeps the result within the text.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
  if (length > text.size()) return 0;
  return base::text::is_blank(text.substr(0, length)) ? length : 0;
}

std::string normalized_text(Node element) {
  std::string out;
  // Lives outside the loop over text nodes, so white space ending one node and starting the next
  // still yields a single space.
  bool pending_space = false;
  for (std::string_view piece : base::html::text_nodes(element)) {
    for (std::size_t i = 0; i < piece.size();) {
      const auto c = static_cast<unsigned char>(piece[i]);
      std::size_t space = c < 0x80 ? ((c >= 0x09 && c <= 0x0D) || c == ' ') : white_space_at(piece.substr(i));
      if (space) {
        // A space is only noted here and written before the next visible byte. Leading white space
        // is dropped because the output is still empty, and trailing white space because no byte
        // follows: "  a \n b " becomes "a b".
        pending_space = !out.empty();
        i += space;
        continue;
      }
      if (pending_space) out += ' ';
      pending_space = false;
      out += piece[i++];
    }
  }
  return out;
}

std::string normalize_whitespace(std::string_view text) { return base::text::normalize_whitespace(text); }

// The slash is looked for first, so a text holding both marks is split at slashes. "5/3/2024"
// gives "2024-03-05T00:00:00.000Z", and "31/02/2024" passes as well since only digits and lengths
// are tested. A time after the year makes that piece longer than four characters, and the result
// is empty.
std::optional<std::string> pt_date_to_iso(std::string_view text) {
  std::string_view s = base::text::trim(text);
  char separator;
  if (s.find('/') != std::string_view::npos)
    separator = '/';
  else if (s.find('-') != std::string_view::npos)
    separator = '-';
  else
    return std::nullopt;

  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(separator, start);
    // Must come before the store: a fourth piece would be written past the end of the array.
    if (count == 3) return std::nullopt;
    pieces[count++] = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != 3) return std::nullopt;
  auto digits = [](std::string_view p) {
    for (char c : p)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const auto& [day, month, year] = pieces;
  if (day.empty() || day.size() > 2 || month.empty() || month.size() > 2 || year.size() != 4) return std::nullopt;
  if (!digits(day) || !digits(month) || !digits(year)) return std::nullopt;
  auto padded = [](std::string_view p) { return p.size() == 1 ? "0" + std::string(p) : std::string(p); };
  return std::string(year) + "-" + padded(month) + "-" + padded(day) + "T00:00:00.000Z";
}

std::string strip_tag_block(std::string_view html, std::string_view tag) {
  // Lowering ASCII letters keeps every byte in place, so positions found in this copy are valid in
  // the original, from which the output is taken.
  const std::string lower = base::text::ascii_lower(html);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = lower.find(open, pos);
    if (start == std::string::npos) {
      out.append(html.substr(pos));
      return out;
    }
    out.append(html.substr(pos, start - pos));
    std::size_t end = lower.find(close, start + open.size());
    if (end == std::string::npos) {
      out.append(html.substr(start));
      return out;
    }
    // The closing text is searched without its ">", which is stepped over separately. With tag
    // "b", "a<b>x</b>c" has its block start at 1 and its close at 5, so reading resumes at 9 and
    // "ac" remains.
    pos = end + close.size();
    if (pos < html.size() && html[pos] == '>') ++pos;
  }
}

namespace {

bool contains_captcha(std::optional<std::string_view> value) {
  return value && (value->find("Captcha") != std::string_view::npos || value->find("captcha") != std::string_view::npos);
}

}  // namespace

Result<LoginForm> parse_login_form(std::string_view page) {
  // One walk over the inputs and images serves every read of the form.
  Document document = Document::parse(page);
  static const auto fields = base::html::Selector::parse("input, img");
  // The outer optional tells whether an input of that name was seen, the inner one whether it had
  // a value.
  std::optional<std::optional<std::string>> viewstate, generator, validation;
  bool captcha = false;
  for (Node element : document.select(*fields)) {
    const auto name = element.attr("name");
    const auto id = element.attr("id");
    if (element.tag_name() == "img") {
      captcha = captcha || contains_captcha(element.attr("src")) || contains_captcha(id);
      continue;
    }
    // A hidden field that mentions a captcha does not count as a visible one, whereas an input
    // without a type does.
    captcha = captcha || ((contains_captcha(name) || contains_captcha(id)) && element.attr("type") != "hidden");
    // The first input of each name decides, with or without a value.
    auto first = [&](std::optional<std::optional<std::string>>& slot, std::string_view wanted) {
      if (slot || name != wanted) return;
      auto value = element.attr("value");
      // An input without a value still fills the slot, with an empty inner optional, so a later
      // input of the same name cannot replace it.
      slot = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
    };
    first(viewstate, "__VIEWSTATE");
    first(generator, "__VIEWSTATEGENERATOR");
    first(validation, "__EVENTVALIDATION");
  }
  // An empty view state is accepted; an absent one means the form cannot be posted back. The other
  // two fields fall back to empty text.
  if (!viewstate || !*viewstate) return fail(CitiusErrorCode::UnexpectedResponse, "login page missing __VIEWSTATE");
  LoginForm form;
  form.viewstate = std::move(**viewstate);
  form.viewstate_generator = generator ? generator->value_or("") : "";
  form.event_validation = validation ? validation->value_or("") : "";
  // The raw search also catches mentions outside inputs and images, for instance in a script.
  form.captcha = captcha || contains_ascii_lower(page, "txtcaptcha") || contains_ascii_lower(page, "captcha.jpg") ||
                 contains_ascii_lower(page, "name=\"captchafield\"");
  return form;
}

std::optional<std::string> login_error_message(std::string_view page) {
  Document document = Document::parse(page);
  // The order of the selectors ranks the matches: a span whose id holds "Error" wins over a "div"
  // standing earlier in the page. Blank elements are passed over, so an unused placeholder does
  // not hide a later message.
  for (const char* selector : {"span[id*=\"Error\"]", "span[id*=\"error\"]", "span[class*=\"error\"]",
                               "div[class*=\"error\"]", "#lblError", ".validation-summary-errors"}) {
    for (Node element : document.select(selector)) {
      std::string text = element_text(element);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

// Unlike parse_login_form, absent fields are not an error here, so callers cannot tell a missing
// field from an empty one.
AspNetFields parse_aspnet_fields(std::string_view page) {
  Document document = Document::parse(page);
  return {input_value(document, "__VIEWSTATE").value_or(""),
          input_value(document, "__VIEWSTATEGENERATOR").value_or(""),
          input_value(document, "__EVENTVALIDATION").value_or("")};
}

bool looks_like_login_page(std::string_view page) {
  return contains_ascii_lower(page, "txtusername") && contains_ascii_lower(page, "txtuserpass");
}

// The address alone is not enough, since the login form may be served under it.
bool looks_like_entrada_page(std::string_view page, std::string_view final_url) {
  return contains_ascii_lower(final_url, "entrada.aspx") && !looks_like_login_page(page);
}

bool looks_like_erro_page(std::string_view page, std::string_view final_url) {
  if (contains_ascii_lower(final_url, "erro.aspx")) return true;
  // Both spellings are listed because a plain byte search does not equate accented and unaccented
  // letters.
  return contains_ascii_lower(page, "citius - erro inesperado") ||
         contains_ascii_lower(page, "não foi possível processar o pedido") ||
         contains_ascii_lower(page, "nao foi possivel processar o pedido");
}

}  // namespace kestrova::citius::html
