#pragma once
// The sync grant: the desktop-sync session the bridge hands over, kept in one
// secret-store item. Its scope names the account everything local belongs to.
#include <string>
#include <string_view>

#include "KestrovaFileProviderHost/host_json.hpp"

namespace kestrova::host {

struct SyncGrant {
  std::string origin;     // verbatim URL text; never normalised
  std::string tenantId;   // upper-case hyphenated UUID
  std::string userId;     // upper-case hyphenated UUID
  std::string credential;

  // origin + "|" + TENANT + "|" + USER; the credential is not part of it.
  std::string scope() const;
  // All four fields, the credential included.
  bool operator==(const SyncGrant&) const = default;

  Json to_json() const;
  static Result<SyncGrant> from_json(const Json& value);
  static Result<SyncGrant> decode(std::string_view text);
  std::string encode() const;
};

// A URL as the grant's origin must hold one: an absolute RFC 3986 reference
// (scheme ":" then only characters a URL may carry, escapes well formed).
bool is_url_text(std::string_view text);

}  // namespace kestrova::host
