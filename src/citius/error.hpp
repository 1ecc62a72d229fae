#pragma once
// The one failure type of the courts' platform integration: an English
// message and one of five codes. Only the message leaves the subsystem, except
// in the connection test's answer, which also carries the code's wire text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::citius {

enum class CitiusErrorCode : std::uint8_t {
  NotConfigured,
  CaptchaRequired,
  InvalidCredentials,
  Network,
  UnexpectedResponse,
};

// "not_configured", "captcha_required", "invalid_credentials", "network",
// "unexpected_response".
std::string_view wire_text(CitiusErrorCode code);
// The code's name as written in the debug form ("NotConfigured", ...).
std::string_view debug_name(CitiusErrorCode code);

// JSON form of a code: its wire text as a string.
void to_json(nlohmann::ordered_json& j, CitiusErrorCode code);
void to_json(nlohmann::json& j, CitiusErrorCode code);

struct CitiusError {
  std::string message;
  CitiusErrorCode code = CitiusErrorCode::UnexpectedResponse;

  static CitiusError create(CitiusErrorCode code, std::string message) { return {std::move(message), code}; }

  // `CitiusError { code: Name, message: "escaped text" }`, for the start-up
  // failure message only.
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, CitiusError>;

inline std::unexpected<CitiusError> fail(CitiusErrorCode code, std::string message) {
  return std::unexpected(CitiusError::create(code, std::move(message)));
}

}  // namespace kestrova::citius
