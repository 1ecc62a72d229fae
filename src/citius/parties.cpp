/*
 * Reads who takes part in a case from two kinds of page: the tree of parties and the detail page
 * of one party. The tree is flattened into a list in page order, where a dependant carries the id
 * of the party it hangs from. The combined fetchers load the tree first and then request one
 * detail page per party of interest, using the ids the tree gave. A failing tree fails the whole
 * call, while a failing detail page costs just that party's details.
 */
#include "src/citius/parties.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace {

using base::html::Node;
namespace text = base::text;

// Trims before decoding, so whitespace that was percent-encoded inside the id survives. Decoded
// bytes can be invalid UTF-8, hence the lossy conversion at the end.
std::string decoded_id(std::string_view raw) {
  return text::utf8_lossy(base::url::percent_decode(text::trim(raw)));
}

// Compares whole whitespace-separated tokens, so "interv" matches in class "x interv" but not in
// "intervlist".
bool has_class_token(Node element, std::string_view token) {
  auto classes = element.attr("class");
  if (!classes) return false;
  std::string_view rest = *classes;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t\n\f\r");
    // When no separator follows, end is npos and substr takes the rest of the string, which makes
    // the last token compare like the others.
    if (rest.substr(0, end) == token) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

// Removes the whole run of c from one end: the front when leading is true, the back otherwise.
std::string_view strip_chars(std::string_view s, char c, bool leading) {
  if (leading)
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
  else
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// One party entry of the tree; nothing when it is skipped.
std::optional<TreeParty> read_entry(Node span, const std::optional<std::string>& parent) {
  auto raw_id = span.attr("id");
  if (!raw_id) return std::nullopt;
  std::string id = decoded_id(*raw_id);
  if (id.empty()) return std::nullopt;
  const std::string full = html::normalized_text(span);
  std::string role, name;
  static const auto bold_selector = base::html::Selector::parse("b, strong");
  // Bold text is taken as the role and what remains as the name. "<b>Autor:</b> Maria" gives role
  // "Autor" and name "Maria"; with the colon outside the bold, the leading strip removes it from
  // the name instead.
  if (Node bold = base::html::select_first(span, *bold_selector)) {
    const std::string b = html::element_text(bold);
    role = std::string(text::trim(strip_chars(text::trim(b), ':', false)));
    std::string rest = full;
    if (std::size_t at = rest.find(b); !b.empty() && at != std::string::npos) rest.erase(at, b.size());
    name = html::normalize_whitespace(text::trim(strip_chars(text::trim(rest), ':', true)));
  }
  // Without a usable bold role the text is split at its first colon, so "Autor: A: B" gives role
  // "Autor" and name "A: B". Text without a colon becomes the name, with an empty role.
  if (role.empty()) {
    std::size_t colon = full.find(':');
    if (colon == std::string::npos) {
      role.clear();
      name = full;
    } else {
      role = html::normalize_whitespace(std::string_view(full).substr(0, colon));
      name = html::normalize_whitespace(std::string_view(full).substr(colon + 1));
    }
  }
  if (role.empty() && name.empty()) return std::nullopt;
  return TreeParty{std::move(id), std::move(role), std::move(name), parent};
}

// Seven is the length of "mailto:". The prefix is matched in lower case, and nothing is returned
// for a link of another kind.
std::optional<std::string> mailto_rest(Node link) {
  auto href = link.attr("href");
  if (!href || !href->starts_with("mailto:")) return std::nullopt;
  return std::string(text::trim(href->substr(7)));
}

}  // namespace

// The label key is left out when unset, not written as null.
void to_json(nlohmann::ordered_json& j, const PartyContact& contact) {
  j = nlohmann::ordered_json::object();
  j["type"] = contact.type;
  j["value"] = contact.value;
  if (contact.label) j["label"] = *contact.label;
}

// Recursive, depth first: a party is appended before the parties nested below it, so out keeps
// page order. Entries of one list share the given parent.
void walk_interv_list(Node list, const std::optional<std::string>& parent, std::vector<TreeParty>& out) {
  for (Node li : list.children()) {
    if (!li.is_element() || li.tag_name() != "li") continue;
    // The latest party read in this item. It is still unset if a nested list comes before any
    // accepted span, and dependants found then get no parent.
    std::optional<std::string> current;
    for (Node child : li.children()) {
      if (!child.is_element()) continue;
      const std::string tag = child.tag_name();
      if (tag == "span" && has_class_token(child, "interv")) {
        if (auto party = read_entry(child, parent)) {
          // The id is copied before the party is moved into out, because a following dependants
          // list needs it as parent.
          current = party->id;
          out.push_back(std::move(*party));
        }
      } else if (tag == "ul") {
        auto id = child.attr("id");
        const bool dependants = id && text::equals_ignore_ascii_case(*id, "dependentes");
        // Just the list with id "dependentes" goes one level down in parentage; another nested
        // list is mere grouping and passes on the parent of this level.
        walk_interv_list(child, dependants ? current : parent, out);
      }
    }
  }
}

// A page without the root list yields an empty vector, so callers can't tell it from a case
// without parties.
std::vector<TreeParty> parse_intervenientes_tree(std::string_view page) {
  std::vector<TreeParty> out;
  auto document = base::html::Document::parse(page);
  if (Node root = document.select_first("ul#interv")) walk_interv_list(root, std::nullopt, out);
  return out;
}

// Folds accented A letters to plain ones before the prefix test, since ASCII lowering leaves them
// alone. In "Mandatário" the bytes C3 A1 become "a", giving "mandatario"; text after that prefix,
// as in "Mandatário Judicial", is accepted too.
bool is_mandatario_role(std::string_view role) {
  std::string folded;
  folded.reserve(role.size());
  for (std::size_t i = 0; i < role.size(); ++i) {
    // U+00C0-U+00C3 and U+00E0-U+00E3 are C3 80-83 and C3 A0-A3 in UTF-8.
    if (static_cast<unsigned char>(role[i]) == 0xC3 && i + 1 < role.size()) {
      const auto next = static_cast<unsigned char>(role[i + 1]);
      if (next >= 0xA0 && next <= 0xA3) {
        folded += 'a';
        // Steps over the second byte of the pair, which the loop would otherwise append as a stray
        // byte.
        ++i;
        continue;
      }
      if (next >= 0x80 && next <= 0x83) {
        folded += 'A';
        ++i;
        continue;
      }
    }
    folded += role[i];
  }
  return text::ascii_lower(text::trim(folded)).starts_with("mandatario");
}

// Punctuation and spaces are ignored: "21 345 67 89" reduces to 213456789, nine digits starting
// with 2, and passes. The size test comes first, so front() is not called on an empty string.
bool looks_like_landline(std::string_view value) {
  std::string digits;
  for (char c : value)
    if (c >= '0' && c <= '9') digits += c;
  return digits.size() >= 9 && digits.front() == '2';
}

PartyDetail parse_party_detail(std::string_view page) {
  PartyDetail detail;
  auto document = base::html::Document::parse(page);

  const std::string all = base::html::joined_text(document.document());
  // ASCII lowering keeps the byte length, so the position found in the lowered copy is valid in
  // the original text. The first "nif" on the page is the one used.
  if (std::size_t at = text::ascii_lower(all).find("nif"); at != std::string::npos) {
    std::string_view rest = std::string_view(all).substr(at + 3);
    // Skips colons and whitespace in any mixture, as in "NIF : 123". It stops when trimming
    // removes nothing, which means the next character is neither.
    while (!rest.empty()) {
      if (rest.front() == ':') {
        rest.remove_prefix(1);
        continue;
      }
      std::string_view trimmed = text::trim_start(rest);
      if (trimmed.size() == rest.size()) break;
      rest = trimmed;
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Without digits right after the label, the tax number stays unset.
    if (digits > 0) detail.tax_id = std::string(rest.substr(0, digits));
  }

  for (Node row : document.select("table tr")) {
    auto cells = base::html::select(row, "td");
    // A contact row needs an icon cell and a value cell; layout rows and rows without an icon are
    // skipped.
    if (cells.size() < 2) continue;
    Node icon = base::html::select_first(cells[0], "img");
    if (!icon) continue;
    auto src = icon.attr("src");
    if (!src || src->empty()) continue;
    const std::string name = text::ascii_lower(*src);
    std::string value = html::element_text(cells[1]);
    // A value cell without text can still hold a link, whose own text is tried first and then its
    // mailto address.
    if (value.empty()) {
      if (Node link = base::html::select_first(cells[1], "a[href]")) {
        value = html::element_text(link);
        if (value.empty()) value = mailto_rest(link).value_or("");
      }
    }
    value = html::normalize_whitespace(value);
    if (value.empty()) continue;
    auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    std::string type;
    // The order of the tests decides. An "@" in the value makes it an email whatever the icon, and
    // the digits are examined for a landline just when neither the icon's path nor an "http" start
    // has settled the type.
    if (has("email") || value.find('@') != std::string::npos)
      type = "email";
    else if (has("court") || has("morada") || has("home"))
      type = "address";
    else if (has("phone") || has("telem") || has("mobile"))
      type = "mobile";
    else if (has("www") || has("web") || value.starts_with("http"))
      type = "website";
    else if (has("fax"))
      type = "other";
    else if (looks_like_landline(value))
      type = "landline";
    else
      type = "other";
    // Must come before the push, which moves value away. With several email rows the last one ends
    // up here, while contacts keeps them all.
    if (type == "email") detail.email = value;
    detail.contacts.push_back({std::move(type), std::move(value), std::nullopt});
  }

  // Fallback for pages whose rows gave no email: the first mailto link with usable text or address
  // serves as both the email and a contact.
  if (!detail.email) {
    for (Node link : document.select("a[href^='mailto:']")) {
      std::string candidate = html::element_text(link);
      if (candidate.empty()) candidate = mailto_rest(link).value_or("");
      if (candidate.empty()) continue;
      detail.email = candidate;
      detail.contacts.push_back({"email", std::move(candidate), std::nullopt});
      break;
    }
  }
  return detail;
}

Result<std::vector<TreeParty>> fetch_intervenientes_tree(CitiusClient& client, std::string_view id,
                                                          std::string_view uno) {
  auto page = client.get_text(page_path("i.aspx", id, uno));
  if (!page) return std::unexpected(std::move(page.error()));
  if (auto ok = require_2xx("i.aspx", *page); !ok) return std::unexpected(ok.error());
  return parse_intervenientes_tree(page->body);
}

Result<PartyDetail> fetch_party_detail(CitiusClient& client, std::string_view party_id) {
  auto page = client.get_text(page_path("id.aspx", party_id));
  if (!page) return std::unexpected(std::move(page.error()));
  if (auto ok = require_2xx("id.aspx", *page); !ok) return std::unexpected(ok.error());
  return parse_party_detail(page->body);
}

// Sends one request for the tree and one more per lawyer in it, in sequence.
Result<std::vector<std::string>> fetch_mandatario_emails(CitiusClient& client, std::string_view id,
                                                         std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<std::string> addresses;
  // A linear, case-insensitive search keeps the first spelling and the order of arrival. Blank
  // candidates are dropped.
  auto add = [&](const std::string& candidate) {
    if (text::trim(candidate).empty()) return;
    for (const std::string& known : addresses)
      if (text::equals_ignore_ascii_case(known, candidate)) return;
    addresses.push_back(candidate);
  };
  for (const TreeParty& party : *tree) {
    if (!is_mandatario_role(party.role)) continue;
    auto detail = fetch_party_detail(client, party.id);
    if (!detail) continue;  // one lawyer's page failing leaves the others
    // The main email goes in first, and its repeat among the contacts is discarded by add. If a
    // page lists A and then B, the main email is B, so the result is B, A.
    if (detail->email) add(*detail->email);
    for (const PartyContact& contact : detail->contacts)
      if (contact.type == "email") add(contact.value);
  }
  return addresses;
}

Result<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view id, std::string_view uno) {
  auto tree = fetch_intervenientes_tree(client, id, uno);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<Party> parties;
  parties.reserve(tree->size());
  for (TreeParty& entry : *tree) {
    // The fetch has to precede the moves below, since it reads entry.id. A failure is replaced by
    // an empty detail, so the result has as many parties as the tree.
    PartyDetail detail = fetch_party_detail(client, entry.id).value_or(PartyDetail{});
    parties.push_back({std::move(entry.id), std::move(entry.role), std::move(entry.name), std::move(entry.parent_id),
                       std::move(detail.contacts), std::move(detail.tax_id), std::move(detail.email)});
  }
  return parties;
}

}  // namespace kestrova::citius
