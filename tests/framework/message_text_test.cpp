#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ipc.hpp"

namespace fw {
namespace {

// What the serializer writes for the same members, with invalid UTF-8
// replaced.
std::string serialized(const Json& id, const Json& value) {
  Json object = Json::object();
  object["id"] = id;
  object["ok"] = value;
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Messages are written into whatever the output buffer already holds,
// whether or not it has room: the text is the serializer's in every case.
TEST(MessageText, IsTheSerializersTextAppendedToAnyBuffer) {
  const std::vector<Json> values = {
      nullptr, true, false, 0, 7, -12, 18446744073709551615ull, 1.5,
      "", "0.7.10", std::string(16, 'a'), std::string(29, 'b'), std::string(300, 'c'),
      "a \"quoted\" \\ line\nnext", "\x7f del", "caf\xc3\xa9", "bad \xff byte",
      Json::array({1, "two"}), Json{{"k", Json::array()}}};
  const std::vector<Json> ids = {1, -3, "call-9"};
  for (const std::string prefix : {std::string(), std::string("x\n"), std::string(40, 'p')}) {
    for (const Json& id : ids) {
      for (const Json& value : values) {
        std::string out = prefix;  // no spare room: each append must grow it
        out.shrink_to_fit();
        append_message_text(out, {{"id", &id}, {"ok", &value}});
        EXPECT_EQ(out, prefix + serialized(id, value)) << value.dump();
      }
    }
  }
}

TEST(MessageText, WritesByteArraysAsTheirNumbers) {
  const Json bytes = byte_array({0, 1, 255});
  const Json none = byte_array({});
  EXPECT_EQ(message_text({{"ok", &bytes}}), R"({"ok":[0,1,255]})");
  EXPECT_EQ(message_text({{"ok", &none}}), R"({"ok":[]})");
  EXPECT_EQ(message_text({}), "{}");
}

}  // namespace
}  // namespace fw
