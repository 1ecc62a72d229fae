/*
 * Pins the forms in which an error leaves the program: the code's number, its wire text, its name
 * and the debug text. One table pairs each code with its expected forms and a single loop checks
 * them, so a new code needs a new row.
 */
#include "src/citius/error.hpp"

#include <gtest/gtest.h>

namespace {

using kestrova::citius::CitiusError;
using kestrova::citius::CitiusErrorCode;

TEST(CitiusError, CodesKeepTheirOrderWireTextsAndNames) {
  struct Case {
    CitiusErrorCode code;
    int value;
    const char* wire;
    const char* name;
  };
  const Case cases[] = {
      {CitiusErrorCode::NotConfigured, 0, "not_configured", "NotConfigured"},
      {CitiusErrorCode::CaptchaRequired, 1, "captcha_required", "CaptchaRequired"},
      {CitiusErrorCode::InvalidCredentials, 2, "invalid_credentials", "InvalidCredentials"},
      {CitiusErrorCode::Network, 3, "network", "Network"},
      {CitiusErrorCode::UnexpectedResponse, 4, "unexpected_response", "UnexpectedResponse"},
  };
  static_assert(sizeof(CitiusErrorCode) == 1);
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    EXPECT_EQ(kestrova::citius::wire_text(c.code), c.wire);
    EXPECT_EQ(kestrova::citius::debug_name(c.code), c.name);
    // Without a conversion of its own, the JSON library would write an enum as a number; this
    // proves the wire text is used.
    nlohmann::ordered_json j = c.code;
    EXPECT_EQ(j.dump(), std::string("\"") + c.wire + "\"");
  }
}

TEST(CitiusError, DebugFormQuotesAndEscapesTheMessage) {
  EXPECT_EQ(CitiusError::create(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured").debug(),
            "CitiusError { code: NotConfigured, message: \"CITIUS credentials are not configured\" }");
  EXPECT_EQ(CitiusError::create(CitiusErrorCode::Network, "a \"b\" c\\d\ne\x01").debug(),
            "CitiusError { code: Network, message: \"a \\\"b\\\" c\\\\d\\ne\\u{1}\" }");
}

}  // namespace
