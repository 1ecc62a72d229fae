/*
 * Words the errors for bad command arguments and decodes the argument shapes that need their own
 * rules: a JSON map, a two-string suggestion pair and a UUID. The decoders report a mismatch as an
 * error value, so the caller can put it into a reply.
 */
#include "src/lib/args.hpp"

namespace kestrova {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, JsonObject& out) {
  if (!v.is_object()) return std::unexpected(d.invalid_type(v, "a map"));
  out.value = base::json::to_ordered_json(v);
  return {};
}

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SuggestionPair& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(d.invalid_type(v, expected));
  // Elements are read in order; a short or long array fails where it ends.
  std::string* fields[] = {&out.case_id, &out.reason};
  // The length is checked before each access: ["a"] stores case_id, then fails at i = 1 with
  // length 1. Since out is filled as it goes, its contents count only on success.
  for (std::size_t i = 0; i < 2; ++i) {
    if (i == v.array.size()) return std::unexpected(d.invalid_length(v, i, expected));
    if (auto s = json_decode(d, v.array[i], *fields[i]); !s) return s;
  }
  if (v.array.size() > 2) return std::unexpected(d.too_many_elements(v, 2));
  return {};
}

namespace detail {

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

// Null means that args is no object or lacks the key. A key holding JSON null still gives a
// pointer, which points into args and lives no longer than it.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<base::Uuid, std::string> decode_uuid(const Json& value) {
  // This check must come first, because get_ref throws on a value that is not a string.
  if (!value.is_string()) {
    base::json::Decoder d;
    return std::unexpected(d.invalid_type(base::json::from_ordered_json(value), "a UUID string").text());
  }
  return base::Uuid::parse(value.get_ref<const std::string&>());
}

}  // namespace detail
}  // namespace kestrova
