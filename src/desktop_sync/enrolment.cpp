/*
 * Runs the page's enrolment commands as a two-step exchange tied together by a secret. begin makes
 * a random verifier, keeps it in the coordinator's pending slot and hands out only its hash;
 * finish must bring that hash back with a code, and only then is the verifier sent to the server
 * for a session. The work runs through blocking and under the coordinator lock, network requests
 * included, so steps of different commands do not interleave. A root that holds an error stops
 * begin, finish and stop before they touch any state.
 */
#include "src/desktop_sync/enrolment.hpp"

#include <array>

#include "framework/json.hpp"

namespace kestrova::desktop_sync {
namespace {

using Json = nlohmann::ordered_json;

Json enrollment(bool enabled, std::optional<std::string> challenge) {
  Json j;
  j["enabled"] = enabled;
  j["challenge"] = fw::or_null(challenge);
  return j;
}

// Turns a command's result into the page's answer: an error string passes through, and success
// without a value becomes JSON null.
template <class T>
Answer to_answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

}  // namespace

// Hashes the hex text, not the 32 bytes behind it; begin and finish must both use this function or
// their challenges would never match.
std::string challenge_of(std::string_view verifier) { return base::sha256_hex(verifier); }

bool enabled(const DesktopSync& sync, std::string_view origin) { return sync.configured(trim_slashes(origin)); }

Answer begin(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root, std::string_view page_origin,
             const base::Uuid& tenant_id, const base::Uuid& user_id) {
  const std::string origin(trim_slashes(page_origin));
  if (!root) return std::unexpected(root.error());
  if (!sync.configured(origin)) {
    // An origin that is not configured also ends whatever session is running or kept by the host,
    // and only then answers that sync is disabled.
    auto ended = blocking(runtime, [&] { return sync.locked([](Coordinator& c) { return c.deactivate(); }); });
    if (!ended) return std::unexpected(ended.error());
    return enrollment(false, std::nullopt);
  }
  return blocking(runtime, [&]() -> Answer {
    return sync.locked([&](Coordinator& c) -> api::Result<Json> {
      // Already enrolled for this origin, tenant and user: enabled with a null challenge, so there
      // is nothing to finish.
      if (c.active && same_identity(c.active->session, origin, tenant_id, user_id))
        return enrollment(true, std::nullopt);
      // A session for another identity has to end first; if that fails, no new enrolment is set
      // up.
      if (c.active) {
        if (auto ended = c.deactivate(); !ended) return std::unexpected(ended.error());
      }
      // 32 random bytes become a verifier of 64 hex characters.
      std::array<std::uint8_t, 32> bytes{};
      const auto& random = c.env().random ? c.env().random : base::system_random();
      if (!random(bytes)) return std::unexpected(api::Error::invalid_data());
      std::string verifier = base::hex_lower(bytes);
      std::string challenge = challenge_of(verifier);
      // Replaces any earlier pending enrolment, so a finish with the older challenge is refused.
      c.pending = Pending{origin, std::move(verifier), c.env().steady_now(), tenant_id, user_id};
      return enrollment(true, std::move(challenge));
    });
  });
}

Answer finish(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root, const std::string& code,
              const std::string& challenge) {
  if (!root) return std::unexpected(root.error());
  return to_answer(blocking(runtime, [&] {
    return sync.locked([&](Coordinator& c) -> api::Result<void> {
      if (!c.pending) return std::unexpected(api::Error::session_expired());
      // Exactly 120 seconds is still accepted; anything longer is expired. The steady clock keeps
      // wall-clock changes out of this.
      if (c.env().steady_now() - c.pending->created > enrolment_lifetime)
        return std::unexpected(api::Error::session_expired());
      if (challenge_of(c.pending->verifier) != challenge) return std::unexpected(api::Error::session_expired());
      // Taken out of the slot before any request, so a verifier is used once: if a later step
      // fails, the page must begin again. A wrong challenge returns earlier and leaves the slot
      // filled.
      const Pending enrolment = std::move(*c.pending);
      c.pending.reset();
      auto api = api::Api::create(enrolment.origin, c.env().api);
      if (!api) return std::unexpected(api.error());
      auto session = api->enroll(code, enrolment.verifier);
      if (!session) return std::unexpected(session.error());
      // The server decides whose session the code yields, so it is compared with the identity
      // given to begin. On a mismatch the new session is revoked, and the revoke's own result is
      // ignored.
      if (!same_identity(*session, enrolment.origin, enrolment.tenant_id, enrolment.user_id)) {
        (void)api->revoke(*session);
        return std::unexpected(api::Error::session_expired());
      }
      // If the host does not take the session, it is revoked so that it does not stay open on the
      // server unused. The page gets the start error, not the revoke's.
      if (auto started = c.start(*session); !started) {
        (void)api->revoke(*session);
        return std::unexpected(started.error());
      }
      return {};
    });
  }));
}

Answer stop(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root) {
  if (!root) return std::unexpected(root.error());
  return to_answer(blocking(runtime, [&] { return sync.locked([](Coordinator& c) { return c.deactivate(); }); }));
}

}  // namespace kestrova::desktop_sync
