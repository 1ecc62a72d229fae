#include "tests/support/citius_fake_cases.hpp"

#include <fmt/format.h>

#include "base/html.hpp"
#include "base/url.hpp"

namespace kestrova::testing {

namespace {

using base::html::escape_text;

Reply page(int status, std::string body) { return Reply::text(status, std::move(body), "text/html; charset=utf-8"); }

std::string span(std::string_view kind, const std::string& id, const std::string& label) {
  return fmt::format("<li><span class=\"{}\" id=\"{}\">{}</span></li>", kind, escape_text(id), escape_text(label));
}

void party_items(std::string& out, const std::vector<FakeParty>& parties) {
  for (const FakeParty& party : parties) {
    out += fmt::format("<li><img src=\"/imagens/pessoa.gif\"> <span class=\"interv\" id=\"{}\">{}</span>",
                       escape_text(party.id), party.entry_html);
    if (!party.dependants.empty()) {
      out += "\n<ul id=\"dependentes\">";
      party_items(out, party.dependants);
      out += "</ul>";
    }
    out += "</li>\n";
  }
}

const FakeParty* find_party(const std::vector<FakeParty>& parties, std::string_view id) {
  for (const FakeParty& party : parties) {
    if (base::url::percent_decode(party.id) == id) return &party;
    if (const FakeParty* inner = find_party(party.dependants, id)) return inner;
  }
  return nullptr;
}

}  // namespace

CitiusCases::CitiusCases(CitiusFake& fake) {
  fake.protected_route("GET", "/habilus/myhabilus/myhabilus.aspx",
                       [this](const RecordedRequest&) { return page(200, processos_page(model().courts)); });
  fake.protected_route("POST", "/habilus/Ajax/TreeElements.ashx",
                       [this](const RecordedRequest& r) { return tree_elements(r); });
  fake.protected_route("GET", "/habilus/myhabilus/i.aspx", [this](const RecordedRequest& r) { return parties(r); });
  fake.protected_route("GET", "/habilus/myhabilus/id.aspx",
                       [this](const RecordedRequest& r) { return party_detail(r); });
  fake.protected_route("GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx",
                       [this](const RecordedRequest&) {
                         Model m = model();
                         return page(m.notifications_status, notifications_page(m.notifications));
                       });
}

void CitiusCases::update(const std::function<void(Model&)>& change) {
  std::lock_guard lock(mutex_);
  change(model_);
}

CitiusCases::Model CitiusCases::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::string CitiusCases::processos_page(const std::vector<FakeCourt>& courts) {
  std::string out =
      "<html><head><title>CITIUS - Processos</title></head><body><form method=\"post\" action=\"myhabilus.aspx\">\n"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"/wEPDwUProc\">\n<ul id=\"tree\">";
  for (const FakeCourt& court : courts) out += span("court", court.id, court.label);
  out += "</ul></form></body></html>\n";
  return out;
}

std::string CitiusCases::sections_fragment(const FakeCourt& court) {
  std::string out = "<ul>";
  for (const FakeSection& section : court.sections) out += span("section", section.id, section.label);
  return out + "</ul>";
}

std::string CitiusCases::processes_fragment(const FakeSection& section) {
  std::string out = "<ul>";
  for (const FakeProcess& process : section.processes) out += span("process", process.id, process.label);
  return out + "</ul>";
}

std::string CitiusCases::parties_page(const std::vector<FakeParty>& parties) {
  std::string out = "<html><head><title>Intervenientes</title></head><body>\n<ul id=\"interv\">\n";
  party_items(out, parties);
  return out + "</ul></body></html>\n";
}

std::string CitiusCases::notifications_page(const std::vector<FakeNotification>& rows) {
  std::string out = "<html><head><title>Notifica\xC3\xA7\xC3\xB5" "es</title></head><body><table id=\"gvNot\">\n";
  int n = 2;
  for (const FakeNotification& row : rows) {
    const std::string p = fmt::format("gvNot_ctl{:02}", n++);
    auto cell = [&](std::string_view suffix, const std::string& text) {
      return fmt::format("<td><span id=\"{}{}\">{}</span></td>", p, suffix, escape_text(text));
    };
    out += "<tr>" + cell("_lblOrigem", row.origem) + cell("_DataElaboracao", row.data_elaboracao) +
           cell("_NomeActo", row.acto) + cell("_NomeTribunal", row.tribunal) +
           cell("_DescricaoUnidadeOrganica", row.un_org) + "<td></td><td>" + escape_text(row.processo) + "</td>" +
           cell("_DescricaoEspecie", row.especie) + cell("_IdDoc", row.referencia) + "</tr>\n";
  }
  return out + "</table></body></html>\n";
}

std::optional<std::string> CitiusCases::query_value(const RecordedRequest& request, std::string_view name) {
  if (!request.query) return std::nullopt;
  for (auto& [key, value] : CitiusFake::form_fields(*request.query))
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string> CitiusCases::form_value(const RecordedRequest& request, std::string_view name) {
  for (auto& [key, value] : CitiusFake::form_fields(request.body))
    if (key == name) return value;
  return std::nullopt;
}

Reply CitiusCases::tree_elements(const RecordedRequest& request) const {
  Model m = model();
  const auto type = form_value(request, "type");
  const auto court_id = form_value(request, "court");
  for (const FakeCourt& court : m.courts) {
    if (court.id != court_id) continue;
    if (type == "court") return page(court.status, sections_fragment(court));
    const auto section_id = form_value(request, "section");
    for (const FakeSection& section : court.sections)
      if (type == "section" && section.id == section_id) return page(section.status, processes_fragment(section));
  }
  return page(200, "<ul></ul>");
}

Reply CitiusCases::parties(const RecordedRequest& request) const {
  Model m = model();
  const auto id = query_value(request, "ID");
  const auto uno = query_value(request, "UNO");
  for (const FakeCourt& court : m.courts)
    for (const FakeSection& section : court.sections)
      for (const FakeProcess& process : section.processes)
        if (process.id == id && section.id == uno) return page(process.parties_status, parties_page(process.parties));
  return page(200, "<html><body><p>Sem intervenientes</p></body></html>");
}

Reply CitiusCases::party_detail(const RecordedRequest& request) const {
  Model m = model();
  const auto id = query_value(request, "ID").value_or("");
  for (const FakeCourt& court : m.courts)
    for (const FakeSection& section : court.sections)
      for (const FakeProcess& process : section.processes)
        if (const FakeParty* party = find_party(process.parties, id))
          return page(party->detail_status, "<html><body>" + party->detail_html + "</body></html>");
  return page(404, "<html><body>Not found</body></html>");
}

}  // namespace kestrova::testing
