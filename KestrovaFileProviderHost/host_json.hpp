#pragma once
// JSON as the host reads and writes it: readers accept any key order, take
// null like a missing optional key and ignore unknown keys; the writer is
// compact, leaves absent optionals out and escapes "/" inside strings.
// Decoding failures carry only a coder error code, never a piece of input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KestrovaFileProviderHost/sync_failure.hpp"

namespace kestrova::host {

using Json = nlohmann::json;

Result<Json> parse_json(std::string_view text);
// Compact text; every "/" written as "\/". Never throws: ill-formed UTF-8 in a
// string is replaced.
std::string dump_json(const Json& value);

HostError corrupt_data();    // a value of another type, text that is not JSON
HostError value_not_found();  // a required key missing or null

namespace json_read {
Result<const Json*> object(const Json& parent, std::string_view key);  // required object
Result<const Json*> array(const Json& parent, std::string_view key);   // required array
Result<std::string> string(const Json& parent, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& parent, std::string_view key);
Result<bool> boolean(const Json& parent, std::string_view key);
Result<std::optional<int64_t>> optional_int64(const Json& parent, std::string_view key);
Result<uint64_t> uint64(const Json& parent, std::string_view key);
// A required hyphenated UUID in either case, returned in upper case.
Result<std::string> uuid(const Json& parent, std::string_view key);
}  // namespace json_read

// UUID text: exactly 8-4-4-4-12 hexadecimal digits, either case.
bool is_uuid_text(std::string_view text);
std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);
// A random version-4 UUID in upper case; fails (POSIX EIO) when the system
// random source does.
Result<std::string> random_uuid_upper();

}  // namespace kestrova::host
