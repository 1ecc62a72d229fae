/*
 * Reads the case page into a CaseHeader by looking up labels by their element ids.
 * parse_case_header parses the page once and asks detail::text_by_id for each field, so a label
 * that is missing or blank becomes an absent field. The value of the action passes through
 * clean_action_value, which turns Portuguese number writing into a plain decimal or gives nothing.
 */
#include "src/citius/detail.hpp"

#include "base/text.hpp"
#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace detail {

std::optional<std::string> text_by_id(const base::html::Document& document, std::string_view id) {
  // The id is put into the selector unescaped, so it must be a plain identifier.
  base::html::Node element = document.select_first("#" + std::string(id));
  if (!element) return std::nullopt;
  std::string text = html::normalized_text(element);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace detail

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? digits with at most one ".", at least one digit, then ([eE][+-]?digits)?
bool reads_as_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." and "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<std::string> clean_action_value(std::string_view text) {
  static constexpr std::string_view euro = "\xE2\x82\xAC";
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(euro)) {
      i += euro.size();
      continue;
    }
    if (std::size_t space = html::white_space_at(text.substr(i))) {
      i += space;
      continue;
    }
    cleaned += text[i++];
  }
  if (cleaned.empty()) return std::nullopt;
  // A comma marks the Portuguese form, where points only group thousands: "1.234,56" loses its
  // point, then the comma becomes one. With two commas, "1,2,3" becomes "1.2.3" and is refused
  // below. Without a comma, points stay.
  if (cleaned.find(',') != std::string::npos) {
    std::erase(cleaned, '.');
    for (char& c : cleaned)
      if (c == ',') c = '.';
  }
  if (!reads_as_decimal(cleaned)) return std::nullopt;
  return cleaned;
}

CaseHeaderOutcome parse_case_header(std::string_view page) {
  auto document = base::html::Document::parse(page);
  // The platform's own error text wins over any other label on the page.
  if (auto error = detail::text_by_id(document, "lblError")) return *error;
  auto court = detail::text_by_id(document, "lblTribunal");
  if (!court && !detail::text_by_id(document, "lblNProcesso"))
    return std::string("case header missing tribunal and process number");
  CaseHeader header;
  header.court = std::move(court);
  header.court_section = detail::text_by_id(document, "lblUnOrganica");
  header.species = detail::text_by_id(document, "lblEsp");
  if (auto value = detail::text_by_id(document, "lblVal")) header.action_value = clean_action_value(*value);
  if (auto filed = detail::text_by_id(document, "lblDA")) header.filed_at = html::pt_date_to_iso(*filed);
  return header;
}

}  // namespace kestrova::citius
