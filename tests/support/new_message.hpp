#pragma once
// A message record as the sync run hands it to the cache, for tests: the
// given keys (viewed, as the record does: keep them alive) and plain values
// for the rest, which a test overrides where it matters.
#include <string_view>

#include "src/email/records.hpp"

namespace kestrova::testing {

inline email::NewMessage new_message(std::string_view account, std::string_view id,
                                     std::string_view folder = "INBOX") {
  email::NewMessage m;
  m.account_id = account;
  m.provider_message_id = id;
  m.folder = folder;
  m.sender = "ana@example.pt";
  m.recipients = "rui@example.pt";
  m.subject = "s";
  m.body_text = "b";
  return m;
}

}  // namespace kestrova::testing
