#pragma once
// The permission manifests and the resolved access tables of the built-in
// configuration, built from the compact data in own_commands, grants and scopes.
#include <expected>
#include <string>

#include "framework/acl.hpp"

namespace config {

struct Origins {
  std::string web_app;      // "https://" + the web application's host, no trailing "/"
  std::string development;  // "http://localhost:3001", no trailing "/"
};

// The application's own manifest: 44 allow and 44 deny permissions and three sets.
fw::Manifest app_manifest();

// The core services' catalogue: one manifest "core:<service>" per core
// service, with an allow- and a deny- permission per command and the default
// set "default" of the granted ones, and "core", whose default set names the
// nine service sets.
fw::Manifests core_manifests();

// The manifest map: the application's manifest under "__app-acl__" and the
// core services' catalogue. The service modules' catalogues come with the
// service modules.
fw::Manifests manifests();

// The access table (186 names), the empty denied table, the five command
// scopes and the two global scopes, with the application-permissions flag set.
// Fails when a pattern does not parse.
std::expected<fw::ResolvedAccess, std::string> resolved_access(const Origins& origins,
                                                                const std::string& case_law_host);

}  // namespace config
