/*
 * Turns a sync grant into JSON text and back, and checks its origin on the way in. Decoding parses
 * the text, then reads the fields one by one and returns the first error, so a grant that comes
 * out of it has all four fields. Encoding makes no checks of its own.
 */
#include "KestrovaFileProviderHost/sync_grant.hpp"

namespace kestrova::host {

// SyncStore::read compares this text with the scope stored in the projection, so a change to its
// format or field order makes existing projections count as another account's.
std::string SyncGrant::scope() const { return origin + "|" + tenantId + "|" + userId; }

Json SyncGrant::to_json() const {
  return Json{{"origin", origin}, {"tenantId", tenantId}, {"userId", userId}, {"credential", credential}};
}

Result<SyncGrant> SyncGrant::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  auto origin = json_read::string(value, "origin");
  if (!origin) return fail(origin.error());
  if (!is_url_text(*origin)) return fail(corrupt_data());
  auto tenant = json_read::uuid(value, "tenantId");
  if (!tenant) return fail(tenant.error());
  auto user = json_read::uuid(value, "userId");
  if (!user) return fail(user.error());
  auto credential = json_read::string(value, "credential");
  if (!credential) return fail(credential.error());
  return SyncGrant{std::move(*origin), std::move(*tenant), std::move(*user), std::move(*credential)};
}

Result<SyncGrant> SyncGrant::decode(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return from_json(*value);
}

std::string SyncGrant::encode() const { return dump_json(to_json()); }

bool is_url_text(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The first colon ends the scheme, which needs at least one character and must start with a
  // letter: "a:" passes, ":a" and "1a:" do not.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text. In "x:%4" the percent sign is at 2 and the size
      // is 4, so 2 + 2 >= 4 rejects it; "x:%41" has size 5 and goes on.
      if (i + 2 >= text.size()) return false;
      if (!hex(text[i + 1]) || !hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (alpha(c) || digit(c) || allowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace kestrova::host
