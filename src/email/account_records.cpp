/*
 * Builds the folder choices a page can tick and turns them, with the other mailbox records, into
 * JSON. The record overloads of to_json call the list overload, which calls the single-choice one,
 * so a folder has the same shape wherever it appears. The JSON type keeps insertion order, so the
 * order of the assignments is the order of the keys.
 */
#include "src/email/account_records.hpp"

#include <algorithm>

#include "framework/json.hpp"

namespace kestrova::email {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::vector<MailboxFolderChoice> folder_choices(const std::vector<FolderOffer>& offers,
                                                const std::optional<std::vector<std::string>>& chosen) {
  std::vector<MailboxFolderChoice> out;
  out.reserve(offers.size());
  for (const auto& o : offers) {
    // A present but empty `chosen` unchecks every folder; only an absent one brings in the
    // defaults.
    bool checked = chosen ? std::ranges::find(*chosen, o.id) != chosen->end() : o.checked_by_default;
    out.push_back({o.id, o.name, checked});
  }
  return out;
}

Json to_json(const MailboxFolderChoice& c) {
  Json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["checked"] = c.checked;
  return j;
}

Json to_json(const std::vector<MailboxFolderChoice>& list) {
  // A default-constructed Json is null, so the explicit array makes an empty list come out as [].
  Json out = Json::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

Json to_json(const MailboxSettings& s) {
  Json j;
  j["address"] = s.address;
  j["provider"] = s.provider;
  j["host"] = s.host;
  j["username"] = s.username;
  j["syncSince"] = fw::or_null(s.sync_since);
  j["folderIds"] = s.folder_ids;
  return j;
}

Json to_json(const MailboxFolderList& l) {
  Json j;
  j["address"] = l.address;
  j["syncSince"] = fw::or_null(l.sync_since);
  j["folders"] = to_json(l.folders);
  return j;
}

Json to_json(const GraphBegin& g) {
  Json j;
  j["pendingId"] = g.pending_id;
  j["address"] = g.address;
  j["folders"] = to_json(g.folders);
  return j;
}

}  // namespace kestrova::email
