/*
 * Lists the file and URL patterns that commands may reach, as constant tables handed out as spans.
 * Command scopes are found by number and global scopes by service name. The patterns are plain
 * text here: variables such as $APPCACHE and the %CASE_LAW% placeholder are still unreplaced.
 */
#include "config/scopes.hpp"

#include <array>

namespace config {
namespace {

constexpr ScopeEntry path(std::string_view p) { return {"path", p}; }
constexpr ScopeEntry url(std::string_view u) { return {"url", u}; }

constexpr std::array kScope1 = {url("https://%CASE_LAW%/*")};
// The directory document_versions and the entries below it are given as two separate patterns.
constexpr std::array kScope2 = {
    path("$APPCACHE/case_movement_attachments/*"), path("$APPCACHE/document_versions"),
    path("$APPCACHE/document_versions/*"),         path("$HOME/**/*"),
    path("$DOWNLOAD/**/*"),                        path("$DOCUMENT/**/*"),
    path("$DESKTOP/**/*"),
};
constexpr std::array kScope3 = {
    path("$APPCACHE/case_movement_attachments/*"), path("$APPCACHE/citius/*"),
    path("$APPCACHE/document_versions"),           path("$APPCACHE/document_versions/*"),
};
constexpr std::array kScope4 = {path("$APPCACHE/citius/*")};
constexpr std::array kScope5 = {path("$APPCACHE/document_versions/*")};

// The first four patterns repeat those of kScope3.
constexpr std::array kGlobalFs = {
    path("$APPCACHE/case_movement_attachments/*"), path("$APPCACHE/citius/*"),
    path("$APPCACHE/document_versions"),           path("$APPCACHE/document_versions/*"),
    path("$APPCONFIG"),                            path("$APPCONFIG/*"),
    path("$APPDATA"),                              path("$APPDATA/*"),
    path("$APPLOCALDATA"),                         path("$APPLOCALDATA/*"),
    path("$APPCACHE"),                             path("$APPCACHE/*"),
    path("$APPLOG"),                               path("$APPLOG/*"),
};
constexpr std::array kGlobalOpener = {url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")};

// The numbers must agree with those in the grants table, where for example opener's open_url uses
// 1 and fs's exists uses 5. An access entry with an unknown number makes AccessAuthority::create
// fail.
constexpr std::array<CommandScopeData, 5> kCommandScopes = {{
    {1, kScope1}, {2, kScope2}, {3, kScope3}, {4, kScope4}, {5, kScope5},
}};
constexpr std::array<GlobalScopeData, 2> kGlobalScopes = {{
    {"fs", kGlobalFs}, {"opener", kGlobalOpener},
}};

}  // namespace

std::span<const CommandScopeData> command_scope_data() { return kCommandScopes; }
std::span<const GlobalScopeData> global_scope_data() { return kGlobalScopes; }

}  // namespace config
