#pragma once
// The import of the lawyer's active cases: the whole court tree, then per
// process its case number, label and lawyers' addresses as "citius-import"
// events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"
#include "src/citius/events.hpp"
#include "src/command/reply.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::citius {

inline constexpr std::string_view import_event_name = "citius-import";
inline constexpr std::string_view import_log_target = "app_lib::citius::import";

// One "citius-import" payload: "type" first, then the variant's keys.
struct ImportEvent {
  nlohmann::ordered_json payload;

  static ImportEvent started();
  static ImportEvent process(std::string_view court_case_number, std::string_view label,
                             const std::vector<std::string>& lawyer_emails);
  static ImportEvent warning(std::optional<std::string_view> court_case_number, std::string_view message);
  static ImportEvent error(std::optional<std::string_view> court_case_number, std::string_view message);
  static ImportEvent done(std::uint32_t processes_emitted);
};

namespace import {
// Sends "citius-import"; a failure is one warning record and nothing else.
void emit(const EventSink& sink, ImportEvent event);
}  // namespace import

// The driver, from "started" to "done"; the caller holds the lock. A failure
// before the processes are listed has sent "error" and "done" 0.
Result<void> run_import(const EventSink& sink, CitiusClient& client, platform::SecretStore& store);

// Takes the state's lock for the whole run, then answers null or the error's message.
Result<void> import_active_processes(const EventSink& sink, CitiusState& state);

// The command table's body.
Reply citius_import_active_processes(CommandContext& ctx);

}  // namespace kestrova::citius
