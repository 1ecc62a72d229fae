#include "src/citius/error.hpp"

#include <fmt/format.h>

namespace kestrova::citius {

std::string_view wire_text(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "not_configured";
    case CitiusErrorCode::CaptchaRequired: return "captcha_required";
    case CitiusErrorCode::InvalidCredentials: return "invalid_credentials";
    case CitiusErrorCode::Network: return "network";
    case CitiusErrorCode::UnexpectedResponse: return "unexpected_response";
  }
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

void to_json(nlohmann::ordered_json& j, CitiusErrorCode code) { j = std::string(wire_text(code)); }
void to_json(nlohmann::json& j, CitiusErrorCode code) { j = std::string(wire_text(code)); }

namespace {

// A quoted string literal: quote, backslash and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string CitiusError::debug() const {
  return fmt::format("CitiusError {{ code: {}, message: {} }}", debug_name(code), debug_quoted(message));
}

}  // namespace kestrova::citius
