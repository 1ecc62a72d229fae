#pragma once
// The enrolment commands: whether desktop sync is offered for an origin, the
// begin/finish exchange that enrols this computer, and the stop.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "src/desktop_sync/state.hpp"

namespace kestrova::desktop_sync {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr std::chrono::seconds enrolment_lifetime{120};

bool enabled(const DesktopSync& sync, std::string_view origin);
Answer begin(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root, std::string_view origin,
             const base::Uuid& tenant_id, const base::Uuid& user_id);
Answer finish(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root, const std::string& code,
              const std::string& challenge);
Answer stop(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root);

// The challenge of a verifier: lower-case hex SHA-256 of its 64 characters.
std::string challenge_of(std::string_view verifier);

}  // namespace kestrova::desktop_sync
