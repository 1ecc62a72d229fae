/*
 * Turns JSON argument values into typed ones and words the failures, for the decode templates in
 * the header. Those find a value with find_key, then decode it by type.
 */
#include "src/command/args.hpp"

#include <fmt/format.h>

namespace kestrova {

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, JsonObject& out) {
  if (!v.is_object()) return std::unexpected(d.invalid_type(v, "a map"));
  return base::json::json_decode(d, v, out.value);
}

// The first fault in reading order wins: ["c1"] fails with length 1, while a wrongly typed first
// element is reported before any length problem.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SuggestionPair& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(d.invalid_type(v, expected));
  // Elements are read in order; a short or long array fails where it ends.
  std::string* fields[] = {&out.case_id, &out.reason};
  for (std::size_t i = 0; i < 2; ++i) {
    if (i == v.array.size()) return std::unexpected(d.invalid_length(v, i, expected));
    if (auto s = json_decode(d, v.array[i], *fields[i]); !s) return s;
  }
  if (v.array.size() > 2) return std::unexpected(d.too_many_elements(v, 2));
  return {};
}

namespace detail {

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Null means no such key or no object at all. A key holding JSON null still gives a pointer, which
// lets callers tell the two apart.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<base::Uuid, std::string> decode_uuid(const Json& value) {
  // Non-strings get the JSON reader's wording; malformed strings get the UUID parser's.
  if (!value.is_string()) {
    base::json::Decoder d;
    return std::unexpected(d.invalid_type(base::json::from_ordered_json(value), "a UUID string").text());
  }
  return base::Uuid::parse(value.get_ref<const std::string&>());
}

}  // namespace detail
}  // namespace kestrova
