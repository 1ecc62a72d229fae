#pragma once
// Where the import and the synchronisation send their progress: a named
// event with a JSON payload for the page. A failed emission is logged at
// warning level and otherwise ignored; the run goes on.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {
class App;
}

namespace kestrova::citius {

using EventSink = std::function<std::expected<void, std::string>(std::string_view event, nlohmann::ordered_json payload)>;

// A payload whose first key is "type".
nlohmann::ordered_json typed_payload(std::string_view type);
// {"type":…,[key:…,]"message":…}: the warning and error variants, whose
// subject key is left out when there is none.
nlohmann::ordered_json message_payload(std::string_view type, std::string_view key,
                                       std::optional<std::string_view> subject, std::string_view message);

// Every web view of the application.
EventSink app_events(const fw::App& app);

// Sends the payload; a failure becomes the one warning record
// "failed to emit {event} event: {error}" under `target`.
void emit_logged(const EventSink& sink, std::string_view event, std::string_view target,
                 nlohmann::ordered_json payload);

}  // namespace kestrova::citius
