#include "src/citius/processos.hpp"

#include "base/html.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/citius/html.hpp"

namespace kestrova::citius {

namespace {

using Code = CitiusErrorCode;

}  // namespace

std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view kind) {
  std::vector<TreeSpan> spans;
  auto selector = base::html::Selector::parse("span." + std::string(kind));
  if (!selector) return spans;
  auto document = base::html::Document::parse_fragment(html);
  for (base::html::Node span : document.select(*selector)) {
    auto id = span.attr("id");
    if (!id) continue;
    std::string decoded = base::text::utf8_lossy(base::url::percent_decode(base::text::trim(*id)));
    if (decoded.empty()) continue;
    spans.push_back({std::move(decoded), html::element_text(span)});
  }
  return spans;
}

FormFields court_form(std::string_view court, const TreeQuery& query) {
  return {{"type", "court"},     {"court", std::string(court)}, {"text", query.text},
          {"chkPM", "False"},    {"chkM", query.chk_m},         {"searchOption", "1"}};
}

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

Result<std::vector<ProcessRef>> list_active_processes(CitiusClient& client) {
  auto page = client.get_text(processos_path);
  if (!page) return std::unexpected(std::move(page.error()));
  if (html::looks_like_login_page(page->body) || base::text::contains_ascii_lower(page->url, "login.aspx"))
    return fail(Code::InvalidCredentials, "session expired while opening Processos");
  const TreeQuery query;
  std::vector<ProcessRef> processes;
  for (const TreeSpan& court : parse_tree_spans(page->body, "court")) {
    auto sections = tree_elements(client, court_form(court.id, query));
    if (!sections) return std::unexpected(std::move(sections.error()));
    for (const TreeSpan& section : parse_tree_spans(*sections, "section")) {
      auto found = tree_elements(client, section_form(court.id, section.id, query));
      if (!found) return std::unexpected(std::move(found.error()));
      for (TreeSpan& process : parse_tree_spans(*found, "process"))
        processes.push_back({std::move(process.id), section.id, std::move(process.label)});
    }
  }
  return processes;
}

std::string court_case_number_from_label(std::string_view label) {
  std::string_view t = base::text::trim(label);
  std::size_t dash = t.find(" - ");
  if (dash != std::string_view::npos) {
    std::string_view before = base::text::trim(t.substr(0, dash));
    if (!before.empty()) return std::string(before);
  }
  return std::string(t);
}

bool process_label_matches(std::string_view label, std::string_view number) {
  return base::text::equals_ignore_ascii_case(court_case_number_from_label(label), base::text::trim(number));
}

}  // namespace kestrova::citius
