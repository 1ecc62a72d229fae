/*
 * Draws a court tree, case pages, histories, document pop-ups and a notifications grid from one
 * in-memory model and serves them through session-checked routes on the fake platform. The
 * constructor ties paths to handlers; a handler works on its own copy of the model, finds what the
 * query or form names and builds the answer from it. Tests change the model under the mutex that
 * also guards the copying, so later requests see the new state. The handlers hold a pointer to
 * this object, which must therefore stay alive while requests can still arrive.
 */
#include "tests/support/citius_fake_cases.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/html.hpp"
#include "base/url.hpp"

namespace kestrova::testing {

namespace {

using base::html::escape_text;

Reply page(int status, std::string body) { return Reply::text(status, std::move(body), "text/html; charset=utf-8"); }

std::string span(std::string_view kind, const std::string& id, const std::string& label) {
  return fmt::format("<li><span class=\"{}\" id=\"{}\">{}</span></li>", kind, escape_text(id), escape_text(label));
}

// Calls itself for dependants, whose list sits inside the parent's li, so nesting in the HTML
// mirrors nesting in the model. entry_html goes in unescaped because it is markup; a party without
// dependants gets no inner list.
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

// Searches depth first, a party before its dependants. The result points into the given vector, so
// the caller must keep that vector alive while using it.
const FakeParty* find_party(const std::vector<FakeParty>& parties, std::string_view id) {
  for (const FakeParty& party : parties) {
    // The stored id is the attribute as written, while the id from a request is already decoded: a
    // stored "12%2F3" has to match a requested "12/3".
    if (base::url::percent_decode(party.id) == id) return &party;
    if (const FakeParty* inner = find_party(party.dependants, id)) return inner;
  }
  return nullptr;
}

}  // namespace

CitiusCases::CitiusCases(CitiusFake& fake) {
  // The search post answers with the same tree; the tree forms it sends
  // then list what the model holds, and the client matches the labels.
  fake.protected_route("*", "/habilus/myhabilus/myhabilus.aspx",
                       [this](const RecordedRequest&) { return page(200, processos_page(model().courts)); });
  // An unknown case still answers 200, with the message in lblError, so a client has to read the
  // page to notice it.
  fake.protected_route("GET", "/habilus/myhabilus/dp.aspx", [this](const RecordedRequest& r) {
    auto process = process_of(r);
    if (!process) return page(200, "<html><body><span id=\"lblError\">Processo inexistente</span></body></html>");
    return page(process->header_status, case_page(*process));
  });
  // The history and pop-up handlers tell a POST from other methods themselves, hence one route for
  // both.
  fake.protected_route("*", "/habilus/myhabilus/h.aspx", [this](const RecordedRequest& r) { return history(r); });
  fake.protected_route("*", "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx",
                       [this](const RecordedRequest& r) { return popup(r); });
  fake.protected_route("GET", "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
                       [this](const RecordedRequest& r) { return document(r); });
  fake.protected_route("POST", "/habilus/Ajax/TreeElements.ashx",
                       [this](const RecordedRequest& r) { return tree_elements(r); });
  fake.protected_route("GET", "/habilus/myhabilus/i.aspx", [this](const RecordedRequest& r) { return parties(r); });
  fake.protected_route("GET", "/habilus/myhabilus/id.aspx",
                       [this](const RecordedRequest& r) { return party_detail(r); });
  fake.protected_route("GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx",
                       [this](const RecordedRequest&) {
                         // One copy supplies both the status and the rows, so an update between
                         // two reads cannot mix old and new.
                         Model m = model();
                         return page(m.notifications_status, notifications_page(m.notifications));
                       });
}

// The change runs with the mutex held, and the mutex is not recursive: the function passed in must
// not call update() or model() on this object.
void CitiusCases::update(const std::function<void(Model&)>& change) {
  std::lock_guard lock(mutex_);
  change(model_);
}

// Returns a copy, so pages are built without the lock and a test may update the model meanwhile.
CitiusCases::Model CitiusCases::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

// Lists the courts alone; sections and processes come later, one level at a time, from
// tree_elements.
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
  // The literal is split before "es" because a hex escape takes in all hex digits that follow, and
  // "e" would become part of \xB5.
  std::string out = "<html><head><title>Notifica\xC3\xA7\xC3\xB5" "es</title></head><body><table id=\"gvNot\">\n";
  // Row ids start at 2 and are padded to two digits: the first row's cells begin with gvNot_ctl02,
  // the next row's with gvNot_ctl03.
  int n = 2;
  for (const FakeNotification& row : rows) {
    const std::string p = fmt::format("gvNot_ctl{:02}", n++);
    auto cell = [&](std::string_view suffix, const std::string& text) {
      return fmt::format("<td><span id=\"{}{}\">{}</span></td>", p, suffix, escape_text(text));
    };
    // The process number has no span or id. It can be found only by position, as the seventh cell,
    // after an empty sixth one.
    out += "<tr>" + cell("_lblOrigem", row.origem) + cell("_DataElaboracao", row.data_elaboracao) +
           cell("_NomeActo", row.acto) + cell("_NomeTribunal", row.tribunal) +
           cell("_DescricaoUnidadeOrganica", row.un_org) + "<td></td><td>" + escape_text(row.processo) + "</td>" +
           cell("_DescricaoEspecie", row.especie) + cell("_IdDoc", row.referencia) + "</tr>\n";
  }
  return out + "</table></body></html>\n";
}

// Gives nullopt both without a query and without the name; of repeated names the first one wins.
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

// Expands one tree node: type "court" yields the court's sections, type "section" the section's
// processes. With type=section, court=C1 and section=S1 the answer lists the processes of S1
// within C1.
Reply CitiusCases::tree_elements(const RecordedRequest& request) const {
  Model m = model();
  const auto type = form_value(request, "type");
  const auto court_id = form_value(request, "court");
  for (const FakeCourt& court : m.courts) {
    // A missing court field is an empty optional, which equals no id, so the loop then skips each
    // court.
    if (court.id != court_id) continue;
    if (type == "court") return page(court.status, sections_fragment(court));
    const auto section_id = form_value(request, "section");
    for (const FakeSection& section : court.sections)
      if (type == "section" && section.id == section_id) return page(section.status, processes_fragment(section));
  }
  // An unknown court, section or type gives an empty list with status 200, not an error.
  return page(200, "<ul></ul>");
}

// Both ID and UNO must match, so the same process id may appear in two sections. The process is
// returned by value because the model copy ends with this call.
std::optional<FakeProcess> CitiusCases::process_of(const RecordedRequest& request) const {
  Model m = model();
  const auto id = query_value(request, "ID");
  const auto uno = query_value(request, "UNO");
  for (const FakeCourt& court : m.courts)
    for (const FakeSection& section : court.sections)
      for (const FakeProcess& process : section.processes)
        if (process.id == id && section.id == uno) return process;
  return std::nullopt;
}

Reply CitiusCases::parties(const RecordedRequest& request) const {
  if (auto process = process_of(request)) return page(process->parties_status, parties_page(process->parties));
  return page(200, "<html><body><p>Sem intervenientes</p></body></html>");
}

// A non-empty header_html replaces the whole page, html tags included. Otherwise only the process
// label varies and the other fields are fixed text.
std::string CitiusCases::case_page(const FakeProcess& process) {
  if (!process.header_html.empty()) return process.header_html;
  return "<html><body><span id=\"lblTribunal\">Tribunal Judicial da Comarca de Lisboa</span>"
         "<span id=\"lblUnOrganica\">Ju\xC3\xADzo Local C\xC3\xADvel de Lisboa - Juiz 2</span>"
         "<span id=\"lblNProcesso\">" + escape_text(process.label) + "</span><span id=\"lblEsp\">A\xC3\xA7\xC3\xA3o de Processo Comum</span>"
         "<span id=\"lblVal\">1.234,56 \xE2\x82\xAC</span><span id=\"lblDA\">12/05/2021</span><span id=\"lblError\"></span></body></html>";
}

// An index past the end is allowed and gives a table without movements.
std::string CitiusCases::history_page(const std::vector<std::vector<FakeMovement>>& pages, std::size_t index,
                                      std::string_view action) {
  std::string out = fmt::format(
      "<html><body><form method=\"post\" action=\"{}\"><input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VSH{}\">"
      "<table id=\"dgHist\"><tr><td>Data</td><td>Ref.</td><td>Doc</td><td>Acto</td><td>Destino</td><td>Interveniente</td>"
      "<td>Qualidade</td></tr>\n",
      escape_text(action), index);
  if (index < pages.size()) {
    for (const FakeMovement& m : pages[index]) {
      // The pop-up address appears only inside the onclick script, since href is just "#"; a
      // reader has to take the token from there.
      std::string doc = m.popup_token ? "<a href=\"#\" onclick=\"abrir('ProcessosMandatario/DocHistoricoPopup.aspx?w=" +
                                            escape_text(*m.popup_token) + "')\">ver</a>"
                                      : std::string();
      // The link and doc_cell_extra share the third cell and go in unescaped, as both may hold
      // markup.
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                         escape_text(m.date), escape_text(m.reference), doc, m.doc_cell_extra, escape_text(m.act),
                         escape_text(m.destination), escape_text(m.party), escape_text(m.quality));
    }
  }
  // The pager is a row of the same table, with one cell across seven columns, so a reader must not
  // take it for a movement.
  out += "<tr><td colspan=\"7\">1 2</td></tr></table>";
  out += fmt::format("<input type=\"hidden\" name=\"DrpPager\" value=\"20\"><input type=\"hidden\" name=\"pindex\" value=\"{}\">"
                     "<input type=\"hidden\" name=\"pcount\" value=\"{}\">",
                     index, pages.size());
  // Adding to the index rather than subtracting from the size avoids unsigned wrap-around when
  // there are no pages. With two pages, index 0 gets the button and index 1 does not.
  if (index + 1 < pages.size())
    out += "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" src=\"seg.gif\">";
  // The page count shown is at least 1, so an empty history reads "1 / 1".
  out += fmt::format("<span>P\xC3\xA1gina {} / {}</span></form></body></html>\n", index + 1, std::max<std::size_t>(pages.size(), 1));
  return out;
}

Reply CitiusCases::history(const RecordedRequest& request) const {
  auto process = process_of(request);
  if (!process) return page(200, "<html><body>Sem hist\xC3\xB3rico</body></html>");
  std::size_t index = 0;
  // A POST means "next page": the form sends back the pindex it was drawn with, so 0 leads to
  // index 1. history_status applies to the first page alone, as a POST skips that check.
  if (request.method == "POST") index = std::stoul(form_value(request, "pindex").value_or("0")) + 1;
  else if (process->history_status != 200) return page(process->history_status, "<html><body>Erro</body></html>");
  // The form's action repeats the raw query, because process_of needs ID and UNO again when the
  // form is posted.
  return page(200, history_page(process->history, index, "h.aspx?" + request.query.value_or("")));
}

std::string CitiusCases::popup_page(const FakePopup& popup, std::string_view token, std::size_t annex,
                                    std::size_t file) {
  std::string out = fmt::format(
      "<html><body><form method=\"post\" action=\"DocHistoricoPopup.aspx?w={}\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VSP{}-{}\">",
      escape_text(token), annex, file);
  if (popup.listed) {
    out += "<select name=\"lstAnexos\" id=\"lstAnexos\">";
    for (std::size_t i = 0; i < popup.annexes.size(); ++i)
      out += fmt::format("<option{} value=\"{}\">{}</option>", i == annex ? " selected=\"selected\"" : "",
                         escape_text(popup.annexes[i].value), escape_text(popup.annexes[i].text));
    out += "</select>";
  }
  // Indexes out of range simply leave out the part they would select, which also covers a pop-up
  // without annexes. An annex with files shows the chosen file's token; one without files shows
  // its own token, or no iframe if that is empty.
  if (annex < popup.annexes.size()) {
    const FakeAnnex& a = popup.annexes[annex];
    if (a.files.empty()) {
      if (!a.token.empty()) out += "<iframe src=\"ActoProcessual.aspx?w=" + escape_text(a.token) + "\"></iframe>";
    } else {
      out += "<select name=\"ucActoView$ucDocumentosAto$ddlDocumentos\" id=\"ucActoView_ucDocumentosAto_ddlDocumentos\">";
      for (std::size_t i = 0; i < a.files.size(); ++i)
        out += fmt::format("<option{} value=\"{}\">{}</option>", i == file ? " selected=\"selected\"" : "",
                           escape_text(a.files[i].value), escape_text(a.files[i].text));
      out += "</select>";
      if (file < a.files.size())
        out += "<iframe src=\"ActoProcessual.aspx?w=" + escape_text(a.files[file].token) + "\"></iframe>";
    }
  }
  return out + "</form></body></html>\n";
}

// The checks run in order: an unknown token gives 404, then error_page answers with 200 whatever
// the status field says, then a status other than 200 gives a bare error page.
Reply CitiusCases::popup(const RecordedRequest& request) const {
  Model m = model();
  const std::string token = query_value(request, "w").value_or("");
  auto found = m.popups.find(token);
  if (found == m.popups.end()) return page(404, "<html><body>Not found</body></html>");
  const FakePopup& p = found->second;
  if (p.error_page) return page(200, CitiusFake::erro_page());
  if (p.status != 200) return page(p.status, "<html><body>Erro</body></html>");
  // A missing or unknown value keeps the fallback instead of failing.
  auto index_of = [](const auto& items, const std::optional<std::string>& value, std::size_t fallback) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].value == value) return i;
    return fallback;
  };
  // Returns 0 for an empty list too, so the result must be checked against the size before it is
  // used as an index.
  auto first_selected = [](const auto& items) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].selected) return i;
    return std::size_t{0};
  };
  std::size_t annex = first_selected(p.annexes);
  std::size_t file = annex < p.annexes.size() ? first_selected(p.annexes[annex].files) : 0;
  if (request.method == "POST") {
    const auto target = form_value(request, "__EVENTTARGET");
    annex = index_of(p.annexes, form_value(request, "lstAnexos"), annex);
    // The conditional yields a temporary vector, which the const reference keeps alive to the end
    // of this block.
    const auto& files = annex < p.annexes.size() ? p.annexes[annex].files : std::vector<FakeFile>{};
    // When the annex list caused the post, the posted file still belongs to the previous annex and
    // is ignored. If annex B preselects its second file, choosing B gives annex B with file 1; a
    // post from another control takes the posted file, or 0.
    file = target == "lstAnexos" ? first_selected(files)
                                 : index_of(files, form_value(request, "ucActoView$ucDocumentosAto$ddlDocumentos"), 0);
  }
  return page(200, popup_page(p, token, annex, file));
}

Reply CitiusCases::document(const RecordedRequest& request) const {
  Model m = model();
  const std::string token = query_value(request, "w").value_or("");
  if (auto found = m.documents.find(token); found != m.documents.end())
    return Reply::text(found->second.status, found->second.body, "application/pdf");
  // A token without a document of its own gets a body that repeats it, so a test can tell which
  // link was followed.
  return Reply::text(200, "%PDF-1.4 " + token, "application/pdf");
}

// The query names no process, so parties across the whole model are searched and the first match
// wins; ids should be unique for a predictable answer.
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
