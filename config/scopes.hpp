#pragma once
// The file and URL scopes, as data: command scopes by number, global scopes by
// service. Every scope here only allows; none denies anything.
#include <cstdint>
#include <span>
#include <string_view>

namespace config {

// One allow entry: a JSON object with the single member `key` ("path" or "url").
struct ScopeEntry {
  std::string_view key;
  std::string_view value;  // for "url" entries "%CASE_LAW%" stands for the case-law site's host
};

struct CommandScopeData {
  std::uint64_t number;
  std::span<const ScopeEntry> allow;
};

struct GlobalScopeData {
  std::string_view service;
  std::span<const ScopeEntry> allow;
};

std::span<const CommandScopeData> command_scope_data();  // numbers 1 to 5, in order
std::span<const GlobalScopeData> global_scope_data();    // "fs", then "opener"

}  // namespace config
