/*
 * Reads the unread notifications page and turns its grid into rows. The fetcher passes on a
 * transport error, then rejects a status outside 2xx, and hands the body to the parser. The parser
 * takes the document reference span as the anchor of a row and finds the row's other elements by
 * the id prefix they share with it. The case number is the exception: it is located by its
 * position after the organic unit's cell.
 */
#include "src/citius/notifications.hpp"

#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace {

using base::html::Node;

// The case number: the first non-empty cell after the one that directly
// holds the organic unit's element.
std::string processo_after(Node unit) {
  if (!unit) return {};
  Node cell = unit.parent();
  if (!cell.is_element() || cell.tag_name() != "td") return {};
  // Whitespace text nodes sit between cells as siblings too, so non-elements are stepped over.
  // Blank cells are passed as well, and running out of siblings gives an empty case number, not an
  // error.
  for (Node next = cell.next_sibling(); next; next = next.next_sibling()) {
    if (!next.is_element() || next.tag_name() != "td") continue;
    std::string text = html::element_text(next);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NotificationRow& row) {
  j = nlohmann::ordered_json::object();
  j["origem"] = row.origem;
  j["dataElaboracao"] = row.data_elaboracao;
  j["acto"] = row.acto;
  j["tribunal"] = row.tribunal;
  j["unOrg"] = row.un_org;
  j["processo"] = row.processo;
  j["especie"] = row.especie;
  j["referencia"] = row.referencia;
}

namespace notifications {

std::optional<std::string> text_by_id(const base::html::Document& document, std::string_view id) {
  // An attribute match takes the id as a quoted string, so characters with a meaning in "#id"
  // syntax need no escaping.
  Node element = document.select_first("[id=\"" + std::string(id) + "\"]");
  if (!element) return std::nullopt;
  return html::element_text(element);
}

}  // namespace notifications

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
  std::vector<NotificationRow> rows;
  auto document = base::html::Document::parse(page);
  for (Node span : document.select("span[id$='_IdDoc']")) {
    const std::string id(span.attr("id").value_or(""));
    // Six is the length of "_IdDoc", which the selector guarantees as the ending:
    // "grid_ctl02_IdDoc" leaves "grid_ctl02", and "_NomeActo" is then appended to reach that row's
    // act.
    const std::string prefix = id.substr(0, id.size() - 6);
    std::string reference = html::element_text(span);
    // Keeps the rule that referencia is never empty; a missing element for another field just
    // leaves that field empty.
    if (reference.empty()) continue;
    auto field = [&](std::string_view suffix) {
      return notifications::text_by_id(document, prefix + std::string(suffix)).value_or("");
    };
    NotificationRow row;
    row.origem = field("_lblOrigem");
    row.data_elaboracao = field("_DataElaboracao");
    row.acto = field("_NomeActo");
    row.tribunal = field("_NomeTribunal");
    row.un_org = field("_DescricaoUnidadeOrganica");
    row.especie = field("_DescricaoEspecie");
    Node unit;
    if (auto selector = base::html::Selector::parse("[id=\"" + prefix + "_DescricaoUnidadeOrganica\"]"))
      unit = document.select_first(*selector);
    row.processo = html::normalize_whitespace(processo_after(unit));
    row.referencia = html::normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<NotificationRow>> fetch_unread_notifications(CitiusClient& client) {
  auto page = client.get_text(notifications_path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (auto ok = require_2xx("NotCitIndex.aspx", *page); !ok) return std::unexpected(ok.error());
  return parse_notifications_grid(page->body);
}

}  // namespace kestrova::citius
