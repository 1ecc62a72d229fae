#pragma once
// The case page "dp.aspx": court, section, species, value of the action and
// filing date, or the platform's refusal to show the case.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/html.hpp"
#include "src/citius/sync.hpp"

namespace kestrova::citius {

// The header's fields carry over to the "caseHeader" event unchanged.
using CaseHeader = CaseHeaderFields;

// Either the header or the refusal text that becomes the skipped case's reason.
using CaseHeaderOutcome = std::variant<CaseHeader, std::string>;

CaseHeaderOutcome parse_case_header(std::string_view page);

// "1.234,56 €" → "1234.56"; nothing unless the cleaned text reads as a
// decimal number.
std::optional<std::string> clean_action_value(std::string_view text);

namespace detail {
// The element's text with white space collapsed; nothing when missing or empty.
std::optional<std::string> text_by_id(const base::html::Document& document, std::string_view id);
}  // namespace detail

}  // namespace kestrova::citius
