#pragma once
// Reading the JSON arguments of a service command. Every failure becomes one
// text: "invalid args `key` for command `name`: " + the reason, and the call
// is rejected with it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"

namespace fw::core {

class Args {
 public:
  explicit Args(const Invoke& call);

  // The call's body must be a JSON object for any of these to succeed.
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
  // Bytes as a JSON array of numbers 0..255 (what a typed array becomes).
  std::expected<Bytes, std::string> bytes(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;
  // Any JSON value; null when absent.
  const Json& value(std::string_view key) const;
  // A member object (empty object when absent or null); an error when it is
  // there but not an object.
  std::expected<Json, std::string> object(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;
  std::string command_;
  const Json* body_;
};

// "invalid args `key` for command `name`: " + reason, for service and own
// commands alike; and the reason for a missing key.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);

// Decodes bytes out of a JSON value (array of numbers); the reason on failure.
std::expected<Bytes, std::string> bytes_of(const Json& value);
Json json_of(const Bytes& bytes);

}  // namespace fw::core
