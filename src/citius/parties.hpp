#pragma once
// Who takes part in a case: the parties tree page ("i.aspx"), in which some
// parties are listed as dependants of another, and the detail page of one
// party ("id.aspx") with its tax number and contacts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/html.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius {

struct TreeParty {
  std::string id;  // never empty
  std::string role;
  std::string name;  // role and name are never both empty
  std::optional<std::string> parent_id;
};

struct PartyContact {
  std::string type;  // "email", "address", "mobile", "website", "landline", "other"
  std::string value;  // never empty
  std::optional<std::string> label;
};
// {"type":…,"value":…[,"label":…]}
void to_json(nlohmann::ordered_json& j, const PartyContact& contact);

struct PartyDetail {
  std::vector<PartyContact> contacts;
  std::optional<std::string> tax_id;
  std::optional<std::string> email;
};

struct Party {
  std::string id;
  std::string role;
  std::string name;
  std::optional<std::string> parent_id;
  std::vector<PartyContact> contacts;
  std::optional<std::string> tax_id;
  std::optional<std::string> email;
};

// Readers: pure functions of the page text.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view page);
// Appends the parties of one list element's direct "li" children.
void walk_interv_list(base::html::Node list, const std::optional<std::string>& parent, std::vector<TreeParty>& out);
bool is_mandatario_role(std::string_view role);
PartyDetail parse_party_detail(std::string_view page);
bool looks_like_landline(std::string_view value);

// Fetchers. The caller holds the state's lock and made sure of a session.
Result<std::vector<TreeParty>> fetch_intervenientes_tree(CitiusClient& client, std::string_view id,
                                                          std::string_view uno);
Result<PartyDetail> fetch_party_detail(CitiusClient& client, std::string_view party_id);
// The lawyers' addresses, first spellings kept, repeats (A-Z folded) dropped;
// a lawyer whose detail page fails contributes nothing.
Result<std::vector<std::string>> fetch_mandatario_emails(CitiusClient& client, std::string_view id,
                                                         std::string_view uno);
// Every party with its detail; a failing detail page gives an empty detail.
Result<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view id, std::string_view uno);

}  // namespace kestrova::citius
