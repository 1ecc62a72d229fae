#pragma once
// Which platform-service commands the page may call, in compact form: the
// access table is generated from these lists (see access_table.cpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The shape of one name's entry list; see access_table.cpp for the entries.
enum class GrantForm {
  plain,             // the five common entries
  scoped,            // the five common entries, each with the scope number
  plain_and_scoped,  // the five plain ones, then the five scoped ones
  plain_and_local,   // the five plain ones, then one more for local content
};

struct ServiceGrant {
  std::string_view service;  // as in "plugin:<service>|<command>"
  std::string_view command;
  GrantForm form = GrantForm::plain;
  std::uint64_t scope = 0;   // for the scoped forms only
};

// The 52 granted commands of the service modules and the 92 of the core
// services, in no particular order.
std::span<const ServiceGrant> service_grants();

// A core service of the framework: the commands its default set grants, in
// the set's order, and the other commands of its manifest.
struct CoreService {
  std::string_view service;
  std::vector<std::string_view> granted;
  std::vector<std::string_view> closed;
};

// The nine core services in the order of the "core" default set.
std::span<const CoreService> core_services();

// "plugin:" + service + "|" + command.
std::string plugin_command_name(std::string_view service, std::string_view command);

}  // namespace config
