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

TEST(PageBridge, RefusesMalformedCalls) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1]", "not a JSON object"},
      {"{", "not a JSON object"},
      {R"({"callback":1,"key":"k","payload":{}})", "no command name"},
      {R"({"cmd":"a","callback":"1","key":"k","payload":{}})", "no callback id"},
      {R"({"cmd":"a","callback":1,"payload":{}})", "no invocation key"},
      {R"({"cmd":"a","callback":1,"key":"k"})", "neither or both of payload and bytes"},
      {R"({"cmd":"a","callback":1,"key":"k","payload":{},"bytes":""})", "neither or both of payload and bytes"},
      {R"({"cmd":"a","callback":1,"key":"k","bytes":"***"})", "bytes are not Base64 text"},
  };
  for (const auto& c : cases) {
    auto call = decode_page_call(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.error) << c.text;
  }
  // A payload nested past the reader's limit is refused, not copied.
  std::string deep = std::string(R"({"cmd":"a","callback":1,"key":"k","payload":)") + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  auto call = decode_page_call(deep);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "nested too deeply");
}

TEST(PageBridge, MessagesToThePageAreJsonData) {
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_ok, 3, {}, Json{{"x", true}}}),
            R"({"kind":"ok","id":3,"value":{"x":true}})");
  EXPECT_EQ(page_message(Outgoing{Outgoing::Kind::answer_err, 4, {}, "Command x not allowed by ACL"}),
            R"({"kind":"err","id":4,"value":"Command x not allowed by ACL"})");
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
