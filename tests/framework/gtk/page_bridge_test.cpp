// What travels between the web view and the framework, without a display.
#include <gtest/gtest.h>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/page_scripts.hpp"

namespace fw::gtk {
namespace {

TEST(PageBridge, DecodesWellFormedCalls) {
  auto call = decode_page_call(R"({"cmd":"echo","callback":7,"key":"k","payload":{"a":[1,2]}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->cmd, "echo");
  EXPECT_EQ(call->callback, Json(7));
  EXPECT_EQ(call->key, "k");
  EXPECT_EQ(std::get<Json>(call->body), Json::parse(R"({"a":[1,2]})"));
  // The page never names its window or address; the backend fills them in.
  EXPECT_TRUE(call->window.empty());
  EXPECT_TRUE(call->page_url.empty());

  auto bytes = decode_page_call(R"({"cmd":"up","callback":1,"key":"k","bytes":"AAH/"})");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::get<Bytes>(bytes->body), (Bytes{0, 1, 255}));
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A message that names its callback id and key is answered with the reason
// (after the key check); one that does not is dropped with it.
TEST(PageBridge, RefusesMalformedCalls) {
  const std::string call = R"({"cmd":"a","callback":1,"key":"k",)";
  const std::string too_deep = "nested too deeply (128 levels or more)";
  const struct {
    std::string text;
    std::string error;
    bool answered;
  } cases[] = {
      {"[1]", "not an object", false},
      {"{", "not JSON", false},
      {R"({"cmd":"a","payload":{}})", "no callback id", false},
      {R"({"cmd":"a","callback":"1","key":"k","payload":{}})", "no callback id", false},
      {R"({"cmd":"a","callback":1,"payload":{}})", "no invocation key", false},
      {R"({"callback":1,"key":"k","payload":{}})", "no command name", true},
      {R"({"cmd":"a","callback":1,"key":"k"})", "neither or both of payload and bytes", true},
      {call + R"("payload":{},"bytes":""})", "neither or both of payload and bytes", true},
      {call + R"("bytes":"***"})", "bytes are not Base64 text", true},
      // Hostile: refused before anything is built, still answered.
      {call + R"("payload":)" + nested(128) + "}", too_deep, true},
      {call + R"("payload":)" + nested(100000) + "}", too_deep, true},
      {call + R"("payload":{},"extra":)" + nested(100000) + "}", too_deep, true},
      {R"({"callback":)" + nested(100000) + R"(,"cmd":"x"})", too_deep, false},
      {call + R"("payload":")" + std::string(max_call_json, 'x') + "\"}", "its JSON is larger than 64 MiB", true},
      {call + R"("payload":"\ud800"})", "not JSON", true},
      {call + "\"payload\":\"\xff\"}", "not JSON", true},
      {call + std::string("\"payload\":\"a\0b\"}", 16), "not JSON", true},
      {call + R"("payload":[1,})", "not JSON", true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 80);
    auto decoded = decode_page_call(c.text);
    if (!c.answered) {
      ASSERT_FALSE(decoded) << shown;
      EXPECT_EQ(decoded.error(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(decoded) << shown << ": " << decoded.error();
    EXPECT_EQ(decoded->refused, "invalid call: " + c.error) << shown;
    EXPECT_EQ(decoded->callback, Json(1)) << shown;
    EXPECT_EQ(decoded->key, "k") << shown;
  }
  // 127 levels are read.
  auto deep = decode_page_call(call + R"("payload":)" + nested(127) + "}");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->refused.empty());
  EXPECT_EQ(std::get<Json>(deep->body).dump(), nested(127));
  // A raw-bytes body is not held to the JSON limit.
  auto bytes = decode_page_call(call + R"("bytes":")" + std::string(max_call_json, 'A') + "\"}");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->refused.empty());
  EXPECT_EQ(std::get<Bytes>(bytes->body).size(), max_call_json / 4 * 3);
}

TEST(PageBridge, MessagesToThePageAreJsonData) {
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_ok, 3, {}, Json{{"x", true}}}),
            R"({"kind":"ok","id":3,"value":{"x":true}})");
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_err, 4, {}, "Command x not allowed by ACL"}),
            R"({"kind":"err","id":4,"value":"Command x not allowed by ACL"})");
  // A byte-array answer is written from its bytes, in the same form.
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_ok, 5, {}, byte_array({0, 7, 255})}),
            R"({"kind":"ok","id":5,"value":[0,7,255]})");
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_ok, 6, {}, byte_array({})}),
            R"({"kind":"ok","id":6,"value":[]})");
  // A payload that looks like script stays a string; invalid UTF-8 from a
  // second start's arguments is replaced, not fatal.
  const std::string hostile = "\");alert(1);//\u2028</script>";
  auto text = page_message(Outgoing{Outgoing::Kind::event, nullptr, "deep-link://new-url",
                                    Json::array({hostile, std::string("kestrova://\xff")})});
  auto back = Json::parse(text);
  EXPECT_EQ(back["kind"], "event");
  EXPECT_EQ(back["event"], "deep-link://new-url");
  EXPECT_EQ(back["payload"][0], hostile);
  EXPECT_EQ(back["payload"][1], "kestrova://\xEF\xBF\xBD");
}

TEST(PageBridge, TheKeyEntersTheScriptAsAStringLiteral) {
  const std::string script = bridge_script("0123abcd");
  EXPECT_NE(script.find(R"(key: "0123abcd" })"), std::string::npos);
  EXPECT_NE(script.find(R"(messageHandlers["kestrova"])"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
  EXPECT_NE(core_page_scripts().find(R"(hasAttribute("data-kestrova-drag-region"))"), std::string::npos);
}

}  // namespace
}  // namespace fw::gtk
