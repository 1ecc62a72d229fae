#pragma once
// The Microsoft sign-in in the user's browser (authorisation code with PKCE
// S256, RFC 7636), the mailbox address from the Graph profile, and the
// folder choices offered after a sign-in.
//
// A loopback listener on 127.0.0.1 with a port the system picks receives
// the browser's redirect. Only GET /callback counts: any other request (an
// icon, a pre-connection that sends nothing) gets 404 or is closed, and the
// wait goes on. The authorize URL carries a random `state`, and a callback
// whose state does not match is treated like one without a code. The wait
// ends after `limit` with "Microsoft sign-in timed out".
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/email/account_records.hpp"
#include "src/email/graph/helpers.hpp"
#include "src/email/graph/settings.hpp"

namespace kestrova::email::graph {

inline constexpr std::string_view kNoCode = "Microsoft sign-in did not return a code";
inline constexpr std::string_view kTimedOut = "Microsoft sign-in timed out";
inline constexpr std::string_view kNoAddress = "Microsoft profile has no mailbox address";
inline constexpr std::size_t kCallbackLimit = 8192;

// The page the browser is shown after a successful code exchange.
inline constexpr std::string_view kReplyPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><body>Pode voltar \xC3\xA0 Kestrova.</body></html>";

// Shows the authorize URL to the user; the error text ends the sign-in.
using Opener = std::function<Result<void>(const std::string& url)>;

struct SignInOptions {
  std::chrono::milliseconds limit = std::chrono::minutes(10);
};

struct SignedIn {
  std::string address;
  EmailSecret secret;  // kind graph
};

// The 43-character challenge of a verifier: SHA-256, URL-safe Base64 without padding.
std::string code_challenge(std::string_view verifier);

// identity base + "/common/oauth2/v2.0/authorize?client_id=…&response_type=code
// &redirect_uri=…&response_mode=query&scope=…&code_challenge=…
// &code_challenge_method=S256&prompt=select_account&state=…"
std::string authorize_url(const Settings& s, std::string_view redirect_uri, std::string_view challenge,
                          std::string_view state);

Result<SignedIn> sign_in(const Connection& c, const Opener& opener, const SignInOptions& options = {});

// The profile's "mail" when that key is present, else its "userPrincipalName";
// the value must be a string.
Result<std::string> profile_address(const Connection& c, std::string_view access_token);

// The folder tree as choices, after the secret's freshness check; gives the
// choices and the (possibly refreshed) secret. The caller's secret stays.
Result<std::pair<std::vector<FolderOffer>, EmailSecret>> list_choices(const Connection& c, const EmailSecret& secret);

}  // namespace kestrova::email::graph
