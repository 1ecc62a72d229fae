/*
 * Parses and writes JSON for the host and reads typed fields from it, reporting bad input as coder
 * error codes. The json_read functions rest on member(), which gives a null pointer for a missing
 * key and for a null value alike; the typed readers then decide whether that is an error or an
 * empty optional, and check the type. The pointers from object() and array() lead into the parent
 * value, so the parent must outlive them.
 */
#include "KestrovaFileProviderHost/host_json.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

#include <stdexcept>

namespace kestrova::host {

HostError corrupt_data() { return HostError::cocoa(cocoa::coderReadCorrupt); }
HostError value_not_found() { return HostError::cocoa(cocoa::coderValueNotFound); }

Result<Json> parse_json(std::string_view text) {
  // Server and stored text: a value nested past the reader's limit is
  // corrupt data, refused before it is built.
  if (base::json::nesting_of(text) >= base::json::max_nesting) return fail(corrupt_data());
  // With exceptions off, a syntax error comes back as a discarded value, which has to be caught
  // before use.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(corrupt_data());
  return value;
}

std::string dump_json(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // "/" only ever occurs inside strings in JSON text, so escaping it here
  // cannot change the structure.
  std::string out;
  // Leaves room for one escape per 16 bytes: 160 bytes reserve 170. With more slashes the string
  // just grows.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

namespace json_read {
namespace {
Result<const Json*> member(const Json& parent, std::string_view key) {
  // find() on a value that is not an object also gives end(), so without this test a wrong parent
  // would pass for a missing key.
  if (!parent.is_object()) return fail(corrupt_data());
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Result<const Json*> object(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return fail(value_not_found());
  if (!(*m)->is_object()) return fail(corrupt_data());
  return *m;
}

Result<const Json*> array(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return fail(value_not_found());
  if (!(*m)->is_array()) return fail(corrupt_data());
  return *m;
}

Result<std::string> string(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return fail(value_not_found());
  if (!(*m)->is_string()) return fail(corrupt_data());
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return std::optional<std::string>{};
  if (!(*m)->is_string()) return fail(corrupt_data());
  return std::optional<std::string>((*m)->get<std::string>());
}

Result<bool> boolean(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return fail(value_not_found());
  if (!(*m)->is_boolean()) return fail(corrupt_data());
  return (*m)->get<bool>();
}

Result<std::optional<int64_t>> optional_int64(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return std::optional<int64_t>{};
  const Json& v = **m;
  // The library stores a parsed integer without a minus sign as unsigned, and counts unsigned as
  // integer too. This branch therefore takes signed storage only, such as -5.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<int64_t>(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast and is
    // refused.
    if (u > static_cast<uint64_t>(INT64_MAX)) return fail(corrupt_data());
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  return fail(corrupt_data());
}

Result<uint64_t> uint64(const Json& parent, std::string_view key) {
  auto m = member(parent, key);
  if (!m) return fail(m.error());
  if (!*m) return fail(value_not_found());
  const Json& v = **m;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A Json built in code can hold a non-negative number as signed. Values such as -1 or 1.5 fall
  // through to corrupt data.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return fail(corrupt_data());
}

Result<std::string> uuid(const Json& parent, std::string_view key) {
  auto text = string(parent, key);
  if (!text) return fail(text.error());
  if (!is_uuid_text(*text)) return fail(corrupt_data());
  // One spelling lets UUIDs read here be compared as plain text.
  return upper_ascii(*text);
}
}  // namespace json_read

bool is_uuid_text(std::string_view text) { return base::Uuid::parse_hyphenated(text).has_value(); }

std::string upper_ascii(std::string_view text) { return base::text::ascii_upper(text); }
std::string lower_ascii(std::string_view text) { return base::text::ascii_lower(text); }

Result<std::string> random_uuid_upper() {
  auto uuid = base::Uuid::create_v4();
  if (!uuid) return fail(HostError::posix(EIO));
  return uuid->to_upper();
}

}  // namespace kestrova::host
