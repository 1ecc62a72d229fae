/*
 * Turns the JSON body of one call into typed C++ values, with failures returned as text in
 * std::expected rather than thrown. The constructor takes the command name and a pointer to the
 * body; the readers then go through find(), which folds absent and null members together, and
 * check the type of what it returns. The required readers string() and u64() are built on their
 * optional counterparts. Args does not own the body, so it must not outlive the JSON that the call
 * handed over.
 */
#include "framework/module/args.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace fw::core {
namespace {

// A static object gives value() something to refer to when the key is absent; returning a
// reference to a temporary would dangle.
const Json& null_json() {
  static const Json null = nullptr;
  return null;
}

std::string type_name(const Json& v) { return v.type_name(); }

}  // namespace

Args::Args(const Invoke& call) : body_(call.json()) {
  // The part up to the first "|" is dropped, so "a|b" is reported as "b" in error texts, while a
  // name without a bar is kept whole.
  const std::string& name = call.name();
  const auto bar = name.find('|');
  command_ = bar == std::string::npos ? name : name.substr(bar + 1);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string Args::error(std::string_view key, std::string_view reason) const {
  return invalid_args_text(command_, key, reason);
}

// Gives nullptr for a missing body, a body that is not an object, an absent key and a null member
// alike. Readers that must tell a bad body from an absent key therefore test body_ before calling
// this. The pointer leads into the body and is valid only as long as the body is.
const Json* Args::find(std::string_view key) const {
  if (!body_ || !body_->is_object()) return nullptr;
  auto it = body_->find(key);
  if (it == body_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike the typed readers this cannot fail: a body that is not an object also reads as null.
const Json& Args::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : null_json();
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  auto v = opt_string(key);
  if (!v) return std::unexpected(v.error());
  // The reason is itself a full sentence, so a missing `path` of `read` gives "invalid args `path`
  // for command `read`: command read missing required key path".
  if (!*v) return std::unexpected(error(key, missing_key_text(command_, key)));
  return **v;
}

std::expected<std::optional<std::string>, std::string> Args::opt_string(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) {
    return std::unexpected(error(key, base::json::invalid_type_text(type_name(*v), "a string")));
  }
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint64_t>, std::string> Args::opt_u64(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  if (!v) return std::optional<std::uint64_t>();
  // The library keeps signed and unsigned integers as separate kinds, and a non-negative number
  // can be stored as either. A signed 5 passes the second test, -1 fails it, and 5.0 is refused
  // because it is a floating-point value.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    return std::unexpected(
        error(key, base::json::invalid_type_text(type_name(*v), "an unsigned integer")));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  auto v = opt_u64(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(key, missing_key_text(command_, key)));
  return **v;
}

std::expected<std::optional<bool>, std::string> Args::opt_bool(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  if (!v) return std::optional<bool>();
  // There is no conversion from other types: 0, 1 and "true" are errors, not booleans.
  if (!v->is_boolean()) {
    return std::unexpected(error(key, base::json::invalid_type_text(type_name(*v), "a boolean")));
  }
  return std::optional<bool>(v->get<bool>());
}

// The reason returned here names neither key nor command, because a bare value has none;
// Args::bytes() adds them.
std::expected<Bytes, std::string> bytes_of(const Json& value) {
  if (!value.is_array()) return std::unexpected(base::json::invalid_type_text(type_name(value), "a byte array"));
  Bytes out;
  out.reserve(value.size());
  for (const auto& b : value) {
    if (!b.is_number_unsigned() && !b.is_number_integer()) {
      return std::unexpected(std::string("expected a byte array"));
    }
    // An unsigned value too large for the signed type wraps to a negative number, so the range
    // test below still refuses it.
    const auto n = b.get<std::int64_t>();
    if (n < 0 || n > 255) return std::unexpected(fmt::format("invalid value: {}, expected a byte", n));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Json json_of(const Bytes& bytes) {
  Json out = Json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

std::expected<Bytes, std::string> Args::bytes(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  // An absent or null member is an error, whereas an empty array succeeds and yields no bytes.
  if (!v) return std::unexpected(error(key, missing_key_text(command_, key)));
  auto b = bytes_of(*v);
  if (!b) return std::unexpected(error(key, b.error()));
  return b;
}

std::expected<std::vector<std::string>, std::string> Args::strings(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  if (!v) return std::unexpected(error(key, missing_key_text(command_, key)));
  if (!v->is_array()) {
    return std::unexpected(error(key, base::json::invalid_type_text(type_name(*v), "a sequence")));
  }
  std::vector<std::string> out;
  for (const auto& s : *v) {
    // One element of the wrong type fails the whole list; no partial result is returned.
    if (!s.is_string()) return std::unexpected(error(key, "expected a sequence of strings"));
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> Args::object(std::string_view key) const {
  if (!body_ || !body_->is_object()) {
    return std::unexpected(error(key, "the arguments are not a JSON object"));
  }
  const Json* v = find(key);
  // The empty object lets a caller look up optional members without first testing whether the
  // object was sent. The result is a copy, independent of the body.
  if (!v) return Json::object();
  if (!v->is_object()) {
    return std::unexpected(error(key, base::json::invalid_type_text(type_name(*v), "a map")));
  }
  return *v;
}

}  // namespace fw::core
