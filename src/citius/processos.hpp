#pragma once
// The lawyer's court tree on the "Processos" page: courts, their sections and
// the processes of each section. The page carries the courts; the children of
// a node come from a form post to the tree endpoint, one node at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/citius/client.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius {

inline constexpr std::string_view processos_path = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr std::string_view tree_elements_path = "/habilus/Ajax/TreeElements.ashx";

struct TreeSpan {
  std::string id;  // trimmed, percent-decoded, never empty
  std::string label;
};

struct ProcessRef {
  std::string id;
  std::string uno;  // the section the process was listed under
  std::string label;
};

// The "span.{kind}" nodes of a page or fragment, in document order.
std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view kind);

// What the tree forms send besides the node: the searched text and the
// "chkM" flag ("" and "False" for the whole walk).
struct TreeQuery {
  std::string text;
  std::string chk_m = "False";
};
FormFields court_form(std::string_view court, const TreeQuery& query);
FormFields section_form(std::string_view court, std::string_view section, const TreeQuery& query);

// Posts the fields to the tree endpoint; the body of a 2xx answer.
Result<std::string> tree_elements(CitiusClient& client, const FormFields& fields);

// Every process of the lawyer, courts in page order, then sections and
// processes in answer order. The first failing expansion fails the whole.
Result<std::vector<ProcessRef>> list_active_processes(CitiusClient& client);

// The process whose label names the case number, found by the Processos
// page's own search and the tree expanded with the search's values; nothing
// when no process matches. The number is sent as given, trimmed only to compare.
Result<std::optional<ProcessRef>> search_by_process_number(CitiusClient& client, std::string_view court_case_number);

// The label's text before the first " - ", trimmed; the whole trimmed label
// when there is none or nothing before it.
std::string court_case_number_from_label(std::string_view label);
// The label's case number equals the trimmed number, A-Z folded.
bool process_label_matches(std::string_view label, std::string_view number);

}  // namespace kestrova::citius
