#pragma once
// Stateless readers of the platform's pages: hidden form fields, the login
// form and its captcha test, a refused login's error text, the login, start
// and error page tests, element texts, white-space clean-up, dates.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/html.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius::html {

struct LoginForm {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
  bool captcha = false;
};

struct AspNetFields {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
};

// The "value" attribute of the first input named `name`, unchanged; nothing
// when there is no such input or it has no value.
std::optional<std::string> input_value(const base::html::Document& document, std::string_view name);

// The text nodes below the element joined with nothing between them, then
// trimmed of white space.
std::string element_text(base::html::Node element);

// The byte length of the white-space character that `text` starts with; 0
// when it starts with anything else.
std::size_t white_space_at(std::string_view text);

// normalize_whitespace(element_text(element)), in one pass over the text nodes.
std::string normalized_text(base::html::Node element);

// Runs of white space become one space; nothing at the ends.
std::string normalize_whitespace(std::string_view text);

// "d/m/yyyy" or "d-m-yyyy" (one or two digits for day and month) to
// "yyyy-mm-ddT00:00:00.000Z"; ranges are not checked.
std::optional<std::string> pt_date_to_iso(std::string_view text);

// Removes every "<tag ... </tag>" block (ASCII case ignored; `tag` given in
// lower case); an unclosed block stays.
std::string strip_tag_block(std::string_view html, std::string_view tag);

Result<LoginForm> parse_login_form(std::string_view page);
std::optional<std::string> login_error_message(std::string_view page);
AspNetFields parse_aspnet_fields(std::string_view page);

bool looks_like_login_page(std::string_view page);
bool looks_like_entrada_page(std::string_view page, std::string_view final_url);
bool looks_like_erro_page(std::string_view page, std::string_view final_url);

}  // namespace kestrova::citius::html
