#pragma once
// Decoding a command's page arguments: each argument is looked up by key and
// decoded in the order the command lists them; the first failure ends the call
// with "invalid args `key` for command `name`: " + the reason.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "framework/module/args.hpp"
#include "src/command/reply.hpp"

namespace kestrova {

// A JSON object argument whose shape belongs to the owning subsystem.
struct JsonObject {
  Json value;
};

// One element of a suggestions list: [case identifier, reason].
struct SuggestionPair {
  std::string case_id;
  std::string reason;
};

// Arguments are read with base::json's decoders, so type mismatches carry the
// JSON reader's own texts. A subsystem that wants a typed argument (its own
// struct) gives the type a json_decode in the type's namespace.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, JsonObject& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SuggestionPair& out);

// The call's arguments as the dispatcher sees them: a JSON value, or a raw
// bytes payload (null `json`).
struct CallArgs {
  const Json* json = nullptr;
  bool is_bytes() const { return json == nullptr; }
};

// The argument lists of the command table.
template <class T>
struct Required {
  using value_type = T;
  std::string_view key;
};
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  std::string_view key;
};
template <class T>
Required<T> arg(std::string_view key) { return {key}; }
template <class T>
Optional<T> opt(std::string_view key) { return {key}; }

using fw::core::invalid_args_text;

namespace detail {

using fw::core::missing_key_text;
std::string bytes_payload_text(std::string_view command, std::string_view key);
const Json* find_key(const Json& args, std::string_view key);
std::expected<base::Uuid, std::string> decode_uuid(const Json& value);

// The JSON reader's decoders, and the UUID parser for UUIDs.
template <class T>
std::expected<T, std::string> decode_value(const Json& value) {
  if constexpr (std::is_same_v<T, base::Uuid>) {
    return decode_uuid(value);
  } else {
    auto decoded = base::json::decode_value<T>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
  }
}

template <class T>
std::optional<T> decode_one(std::string_view command, const CallArgs& args, const Required<T>& spec,
                            std::string& error) {
  if (args.is_bytes()) {
    error = invalid_args_text(command, spec.key, bytes_payload_text(command, spec.key));
    return std::nullopt;
  }
  const Json* value = find_key(*args.json, spec.key);
  if (!value) {
    error = invalid_args_text(command, spec.key, missing_key_text(command, spec.key));
    return std::nullopt;
  }
  auto decoded = decode_value<T>(*value);
  if (!decoded) {
    error = invalid_args_text(command, spec.key, decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

template <class T>
std::optional<std::optional<T>> decode_one(std::string_view command, const CallArgs& args,
                                           const Optional<T>& spec, std::string& error) {
  if (args.is_bytes()) {
    error = invalid_args_text(command, spec.key, bytes_payload_text(command, spec.key));
    return std::nullopt;
  }
  const Json* value = find_key(*args.json, spec.key);
  if (!value || value->is_null()) return std::optional<T>{};
  auto decoded = decode_value<T>(*value);
  if (!decoded) {
    error = invalid_args_text(command, spec.key, decoded.error());
    return std::nullopt;
  }
  return std::optional<T>{std::move(*decoded)};
}

}  // namespace detail

// Decodes every argument in list order; the first failure's full text is the error.
template <class... Specs>
std::expected<std::tuple<typename Specs::value_type...>, std::string> decode_args(
    std::string_view command, const CallArgs& args, const Specs&... specs) {
  (void)command;  // unused by commands without arguments
  (void)args;
  std::string error;
  // A braced list is evaluated left to right, so keys are tried in table order
  // and nothing after the first failure is looked at.
  std::tuple<std::optional<typename Specs::value_type>...> values{
      (error.empty() ? detail::decode_one(command, args, specs, error)
                     : std::optional<typename Specs::value_type>{})...};
  if (!error.empty()) return std::unexpected(std::move(error));
  return std::apply(
      [](auto&&... v) { return std::tuple<typename Specs::value_type...>{std::move(*v)...}; },
      std::move(values));
}

}  // namespace kestrova
