#pragma once
// Error texts that more than one e-mail step gives, each built in one place.
#include <string>

namespace kestrova::email {

// No mailbox has the id the page named.
inline std::string mailbox_not_found_text() { return "mailbox not found"; }
// An IMAP login without a password, and no stored one that may be used.
inline std::string password_required_text() { return "password is required"; }

}  // namespace kestrova::email
