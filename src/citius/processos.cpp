/*
 * Walks the court tree to list the lawyer's processes or to find one by case number. Both
 * operations open the Processos page first, then expand courts and sections through form posts in
 * a shared walk that hands processes to a callback. Listing collects them and lets the walk
 * finish; searching first submits the page's own search form, walks the tree of the answer and
 * stops at the first match. A failed expansion ends the walk with its error.
 */
#include "src/citius/processos.hpp"

#include <functional>

#include "base/html.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace {

using Code = CitiusErrorCode;

}  // namespace

// The kind is used as a CSS class, here "court", "section" or "process". A kind that makes no
// valid selector gives an empty list, as does markup without such spans.
std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view kind) {
  std::vector<TreeSpan> spans;
  auto selector = base::html::Selector::parse("span." + std::string(kind));
  if (!selector) return spans;
  auto document = base::html::Document::parse_fragment(html);
  for (base::html::Node span : document.select(*selector)) {
    auto id = span.attr("id");
    if (!id) continue;
    std::string decoded = base::text::utf8_lossy(base::url::percent_decode(base::text::trim(*id)));
    // An id is needed to request a node's children, so spans whose id is missing or decodes to
    // nothing are left out.
    if (decoded.empty()) continue;
    spans.push_back({std::move(decoded), html::element_text(span)});
  }
  return spans;
}

// Asks for the sections of one court. The query must be the same one used in section_form, so that
// both levels are expanded under the same filter.
FormFields court_form(std::string_view court, const TreeQuery& query) {
  return {{"type", "court"},     {"court", std::string(court)}, {"text", query.text},
          {"chkPM", "False"},    {"chkM", query.chk_m},         {"searchOption", "1"}};
}

// Asks for the processes of one section; the court goes along with the section id.
FormFields section_form(std::string_view court, std::string_view section, const TreeQuery& query) {
  return {{"type", "section"}, {"court", std::string(court)}, {"section", std::string(section)},
          {"text", query.text}, {"chkPM", "False"},            {"chkM", query.chk_m},
          {"searchOption", "1"}};
}

Result<std::string> tree_elements(CitiusClient& client, const FormFields& fields) {
  auto answer = client.post_form(tree_elements_path, fields);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto ok = require_2xx("TreeElements.ashx", *answer); !ok) return std::unexpected(ok.error());
  return std::move(answer->body);
}

namespace {

// The Processos page, refused when the platform answered with its login page.
Result<TextResponse> open_processos(CitiusClient& client) {
  auto page = client.get_text(processos_path);
  if (!page) return std::unexpected(std::move(page.error()));
  // An expired session can show up as a normal page, so both the body and the address of the
  // answer are examined. Without this check a login page would parse as a tree with no courts and
  // look like an empty result.
  if (html::looks_like_login_page(page->body) || base::text::contains_ascii_lower(page->url, "login.aspx"))
    return fail(Code::InvalidCredentials, "session expired while opening Processos");
  return page;
}

// Expands every court, then every section, in order; `visit` sees each
// process with its section and returns true to end the walk there.
Result<void> expand_tree(CitiusClient& client, std::string_view courts_page, const TreeQuery& query,
                         const std::function<bool(const TreeSpan& section, TreeSpan& process)>& visit) {
  // Costs one post per court and one per section: two courts with three sections each take 2 + 6 =
  // 8 posts, sent one after another.
  for (const TreeSpan& court : parse_tree_spans(courts_page, "court")) {
    auto sections = tree_elements(client, court_form(court.id, query));
    if (!sections) return std::unexpected(std::move(sections.error()));
    for (const TreeSpan& section : parse_tree_spans(*sections, "section")) {
      auto found = tree_elements(client, section_form(court.id, section.id, query));
      if (!found) return std::unexpected(std::move(found.error()));
      // The process is passed as mutable so that visit can move its strings out. Ending early
      // counts as success, and the caller learns of it through what its callback stored.
      for (TreeSpan& process : parse_tree_spans(*found, "process"))
        if (visit(section, process)) return {};
    }
  }
  return {};
}

}  // namespace

Result<std::vector<ProcessRef>> list_active_processes(CitiusClient& client) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<ProcessRef> processes;
  auto walked = expand_tree(client, page->body, TreeQuery{}, [&](const TreeSpan& section, TreeSpan& process) {
    // The section id is copied, not moved, because the section's other processes need it too.
    processes.push_back({std::move(process.id), section.id, std::move(process.label)});
    // Returning false keeps the walk going to the last section.
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return processes;
}

Result<std::optional<ProcessRef>> search_by_process_number(CitiusClient& client, std::string_view number) {
  auto page = open_processos(client);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto hidden = html::parse_aspnet_fields(page->body);
  // Web Forms expects its state field back with a post, so a page without it can't be searched and
  // is reported before anything is sent.
  if (hidden.viewstate.empty()) return fail(Code::UnexpectedResponse, "myhabilus.aspx missing __VIEWSTATE");
  auto document = base::html::Document::parse(page->body);
  // Naming containers are joined with "$" in Web Forms input names; "sh" is therefore read and
  // posted as "ctl00$ctl00$Conteudo$cpHabilus$sh".
  const std::string prefix = "ctl00$ctl00$Conteudo$cpHabilus$";
  // Echoes what the page holds and uses the fallback when the input is absent.
  auto value = [&](std::string_view name, std::string_view fallback) {
    return html::input_value(document, prefix + std::string(name)).value_or(std::string(fallback));
  };
  const std::string chk_pm_cache = value("chkPMCache", "False");
  const std::string chk_m_cache = value("chkMCache", "False");
  const std::string rdb_opt_cache = value("rdbOptCache", "1");
  const std::string txt_find_cache = value("txtFindCache", "");
  const std::string sh = value("sh", "0");
  const std::string idn = value("IDN", "0");
  const std::string uno = value("UnO", "0");
  // Replays the submission of the page's form. The btnGet.x and btnGet.y pair is how a browser
  // reports a click on an image button, so it stands in for pressing the search button.
  const FormFields search = {
      {"appPath", "/habilus"},
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", hidden.viewstate},
      {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
      {"__EVENTVALIDATION", hidden.event_validation},
      {prefix + "chkPMCache", chk_pm_cache},
      {prefix + "chkM", "on"},
      {prefix + "chkMCache", chk_m_cache},
      {prefix + "rdbOpt", "1"},
      {prefix + "rdbOptCache", rdb_opt_cache},
      {prefix + "txtFindCache", txt_find_cache},
      {prefix + "txtFind", std::string(number)},
      {prefix + "btnGet.x", "15"},
      {prefix + "btnGet.y", "19"},
      {prefix + "sh", sh},
      {prefix + "IDN", idn},
      {prefix + "UnO", uno},
  };
  auto answer = client.post_form(processos_path, search);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (html::looks_like_login_page(answer->body))
    return fail(Code::InvalidCredentials, "session expired during process search");
  std::optional<ProcessRef> match;
  // Starts from the courts in the search answer, not from the page opened first, and sends the
  // number and "True" with the expansions.
  auto walked = expand_tree(client, answer->body, TreeQuery{std::string(number), "True"},
                            [&](const TreeSpan& section, TreeSpan& process) {
                              // The label is compared before its strings are moved into the match;
                              // a process that doesn't match is left untouched and the walk goes
                              // on.
                              if (!process_label_matches(process.label, number)) return false;
                              match = ProcessRef{std::move(process.id), section.id, std::move(process.label)};
                              return true;
                            });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // An empty optional here means the whole tree was walked without a match, which is distinct from
  // an error.
  return match;
}

// The separator needs its spaces: "12/20 - Sale" gives "12/20", while "12-A/20" has none and is
// returned whole. Later separators stay in the discarded part.
std::string court_case_number_from_label(std::string_view label) {
  std::string_view t = base::text::trim(label);
  std::size_t dash = t.find(" - ");
  if (dash != std::string_view::npos) {
    std::string_view before = base::text::trim(t.substr(0, dash));
    if (!before.empty()) return std::string(before);
  }
  return std::string(t);
}

// Equality, not a prefix test, so "12/20" does not match a label numbered "12/20-A".
bool process_label_matches(std::string_view label, std::string_view number) {
  return base::text::equals_ignore_ascii_case(court_case_number_from_label(label), base::text::trim(number));
}

}  // namespace kestrova::citius
