/*
 * Runs one import of the active processes and reports its progress as JSON events to a sink. The
 * command locks the shared client, makes sure a session exists, lists the processes and then emits
 * one event for each that has a case number. A run opens with "started" and closes with "done",
 * also when the listing fails. Trouble with a single process becomes a warning and the run goes
 * on.
 */
#include "src/citius/import.hpp"

#include "src/citius/parties.hpp"
#include "src/citius/processos.hpp"
#include "src/command/context.hpp"

namespace kestrova::citius {

namespace {

using Json = nlohmann::ordered_json;

Json typed(std::string_view type) { return typed_payload(type); }

ImportEvent message_event(std::string_view type, std::optional<std::string_view> number, std::string_view message) {
  return {message_payload(type, "courtCaseNumber", number, message)};
}

}  // namespace

ImportEvent ImportEvent::started() { return {typed("started")}; }

ImportEvent ImportEvent::process(std::string_view court_case_number, std::string_view label,
                                 const std::vector<std::string>& lawyer_emails) {
  Json j = typed("process");
  j["courtCaseNumber"] = court_case_number;
  j["label"] = label;
  // Set to an array before the loop so that a process without addresses carries an empty list;
  // otherwise the key would be absent.
  j["lawyerEmails"] = Json::array();
  for (const std::string& address : lawyer_emails) j["lawyerEmails"].push_back(address);
  return {std::move(j)};
}

ImportEvent ImportEvent::warning(std::optional<std::string_view> number, std::string_view message) {
  return message_event("warning", number, message);
}

ImportEvent ImportEvent::error(std::optional<std::string_view> number, std::string_view message) {
  return message_event("error", number, message);
}

ImportEvent ImportEvent::done(std::uint32_t processes_emitted) {
  Json j = typed("done");
  j["processesEmitted"] = processes_emitted;
  return {std::move(j)};
}

namespace import {

void emit(const EventSink& sink, ImportEvent event) {
  emit_logged(sink, import_event_name, import_log_target, std::move(event.payload));
}

}  // namespace import

namespace {

// The session must be in place before the listing is requested. Either failure returns through the
// same result, so run_import handles both in one branch.
Result<std::vector<ProcessRef>> list_with_session(CitiusClient& client, platform::SecretStore& store) {
  if (auto session = client.ensure_session(store); !session) return std::unexpected(std::move(session.error()));
  return list_active_processes(client);
}

}  // namespace

Result<void> run_import(const EventSink& sink, CitiusClient& client, platform::SecretStore& store) {
  import::emit(sink, ImportEvent::started());
  auto processes = list_with_session(client, store);
  if (!processes) {
    import::emit(sink, ImportEvent::error(std::nullopt, processes.error().message));
    import::emit(sink, ImportEvent::done(0));
    // Moved out last, because the error event above still reads its message.
    return std::unexpected(std::move(processes.error()));
  }
  std::uint32_t emitted = 0;
  for (const ProcessRef& process : *processes) {
    const std::string number = court_case_number_from_label(process.label);
    // Without a number the process is skipped and left out of the count. With three listed, one
    // lacking a number and one failing its address lookup, the run emits two warnings, two process
    // events and a final count of 2.
    if (number.empty()) {
      import::emit(sink, ImportEvent::warning(std::nullopt, "skipping process with empty number: " + process.label));
      continue;
    }
    std::vector<std::string> addresses;
    // A failed lookup does not drop the process: the warning goes out first, then the process
    // event with an empty address list.
    if (auto found = fetch_mandatario_emails(client, process.id, process.uno))
      addresses = std::move(*found);
    else
      import::emit(sink, ImportEvent::warning(number, "failed to fetch Mandat\xC3\xA1rio emails for " + number + ": " +
                                                          found.error().message));
    import::emit(sink, ImportEvent::process(number, process.label, addresses));
    ++emitted;
  }
  import::emit(sink, ImportEvent::done(emitted));
  return {};
}

Result<void> import_active_processes(const EventSink& sink, CitiusState& state) {
  // Held until run_import returns, so the session check and the requests that depend on it run
  // under one lock.
  auto client = state.client().lock();
  return run_import(sink, *client, state.secrets());
}

// Success replies with JSON null, as the results travel only through events. On failure just the
// message is returned, the same text already sent in the error event.
Reply citius_import_active_processes(CommandContext& ctx) {
  auto outcome = import_active_processes(app_events(ctx.app()), ctx.state<CitiusState>());
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return Json(nullptr);
}

}  // namespace kestrova::citius
