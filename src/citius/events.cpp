/*
 * Builds event payloads and sends them through an EventSink, which app_events ties to the
 * application and emit_logged guards, so that a failed send costs a warning and not the run.
 */
#include "src/citius/events.hpp"

#include "base/log.hpp"
#include "framework/app.hpp"

namespace kestrova::citius {

nlohmann::ordered_json typed_payload(std::string_view type) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so "type" set here stays ahead of keys added later.
  j["type"] = type;
  return j;
}

nlohmann::ordered_json message_payload(std::string_view type, std::string_view key,
                                       std::optional<std::string_view> subject, std::string_view message) {
  nlohmann::ordered_json j = typed_payload(type);
  if (subject) j[std::string(key)] = *subject;
  j["message"] = message;
  return j;
}

EventSink app_events(const fw::App& app) {
  // The application handle is captured by value, so the sink does not depend on the caller's
  // reference.
  return [app](std::string_view event, nlohmann::ordered_json payload) { return app.emit(event, std::move(payload)); };
}

void emit_logged(const EventSink& sink, std::string_view event, std::string_view target,
                 nlohmann::ordered_json payload) {
  auto sent = sink(event, std::move(payload));
  if (!sent) base::log::warn(target, "failed to emit {} event: {}", event, sent.error());
}

}  // namespace kestrova::citius
