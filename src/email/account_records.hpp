#pragma once
// The mailbox records the page receives besides EmailAccountStatus: folder
// choices, a mailbox's settings, its folder list and a begun Microsoft
// sign-in. Compact JSON objects, keys in a fixed order, every key present.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::email {

// A folder as either transport offers it: the IMAP path or the Graph folder
// id, the name to show, and whether it is chosen by default.
struct FolderOffer {
  std::string id;
  std::string name;
  bool checked_by_default = false;
};

struct MailboxFolderChoice {
  std::string id;
  std::string name;
  bool checked = false;
  bool operator==(const MailboxFolderChoice&) const = default;
};

// One choice per offer, in order. With `chosen` given, a folder is checked
// exactly when its id is one of them (byte for byte); without, its default.
std::vector<MailboxFolderChoice> folder_choices(const std::vector<FolderOffer>& offers,
                                                const std::optional<std::vector<std::string>>& chosen);

struct MailboxSettings {
  std::string address;
  std::string provider;
  std::string host;      // IMAP: the stored host; Microsoft 365: empty
  std::string username;  // IMAP: the stored user name; Microsoft 365: empty
  std::optional<std::string> sync_since;
  std::vector<std::string> folder_ids;
};

struct MailboxFolderList {
  std::string address;
  std::optional<std::string> sync_since;
  std::vector<MailboxFolderChoice> folders;
};

struct GraphBegin {
  std::string pending_id;
  std::string address;
  std::vector<MailboxFolderChoice> folders;
};

nlohmann::ordered_json to_json(const MailboxFolderChoice& c);
nlohmann::ordered_json to_json(const std::vector<MailboxFolderChoice>& list);
nlohmann::ordered_json to_json(const MailboxSettings& s);  // never carries a password
nlohmann::ordered_json to_json(const MailboxFolderList& l);
nlohmann::ordered_json to_json(const GraphBegin& g);

}  // namespace kestrova::email
