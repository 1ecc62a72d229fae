#pragma once
// The notifications and citations the lawyer has not opened yet: one grid
// row per notified document on "NotCitIndex.aspx?Lidas=0".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/html.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius {

inline constexpr std::string_view notifications_path = "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

struct NotificationRow {
  std::string origem;
  std::string data_elaboracao;
  std::string acto;
  std::string tribunal;
  std::string un_org;
  std::string processo;
  std::string especie;
  std::string referencia;  // never empty
};
// The eight keys in field order, every value a string.
void to_json(nlohmann::ordered_json& j, const NotificationRow& row);

Result<std::vector<NotificationRow>> fetch_unread_notifications(CitiusClient& client);
std::vector<NotificationRow> parse_notifications_grid(std::string_view page);

namespace notifications {
// element_text of the first element whose id is `id` exactly.
std::optional<std::string> text_by_id(const base::html::Document& document, std::string_view id);
}  // namespace notifications

}  // namespace kestrova::citius
