/*
 * Gives each error code its two spellings, one for the wire and one for debug output, and renders
 * a whole CitiusError as text. The JSON conversions go through wire_text, and debug joins
 * debug_name with the quoted message.
 */
#include "src/citius/error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace kestrova::citius {

std::string_view wire_text(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "not_configured";
    case CitiusErrorCode::CaptchaRequired: return "captcha_required";
    case CitiusErrorCode::InvalidCredentials: return "invalid_credentials";
    case CitiusErrorCode::Network: return "network";
    case CitiusErrorCode::UnexpectedResponse: return "unexpected_response";
  }
  // Reached only by a value that matches no enumerator; it then reads as an unexpected response.
  return "unexpected_response";
}

std::string_view debug_name(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "NotConfigured";
    case CitiusErrorCode::CaptchaRequired: return "CaptchaRequired";
    case CitiusErrorCode::InvalidCredentials: return "InvalidCredentials";
    case CitiusErrorCode::Network: return "Network";
    case CitiusErrorCode::UnexpectedResponse: return "UnexpectedResponse";
  }
  return "UnexpectedResponse";
}

// ordered_json and json are distinct types, so each needs its own overload for the library to
// find.
void to_json(nlohmann::ordered_json& j, CitiusErrorCode code) { j = std::string(wire_text(code)); }
void to_json(nlohmann::json& j, CitiusErrorCode code) { j = std::string(wire_text(code)); }

namespace {

// The message as a quoted string literal, escaped as the JSON reader writes
// strings in its own texts ("string \"x\"").
std::string debug_quoted(const std::string& text) {
  // Borrows the decoder's escaping: the message is wrapped as a string value, the decoder words it
  // as "string \"x\"", and the leading seven characters are cut off.
  base::json::Value value;
  value.type = base::json::Value::Type::string;
  value.string = text;
  constexpr std::string_view kind = "string ";
  return base::json::Decoder().unexpected(value).substr(kind.size());
}

}  // namespace

std::string CitiusError::debug() const {
  return fmt::format("CitiusError {{ code: {}, message: {} }}", debug_name(code), debug_quoted(message));
}

}  // namespace kestrova::citius
