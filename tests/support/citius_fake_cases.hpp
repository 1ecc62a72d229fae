#pragma once
// The lawyer's cases on the substitute courts' platform: the court tree of
// the "Processos" page and its tree endpoint, the parties tree and party
// detail pages, and the unread notifications grid, all drawn from a model
// that a test fills and may change between runs.
//
//   kestrova::testing::CitiusFake fake(ca);
//   kestrova::testing::CitiusCases cases(fake);
//   cases.update([](auto& m) {
//     m.courts = {{"C1", "Comarca de Lisboa", {{"S1", "Juízo Local", {{"P1", "1/20.0T8LSB - Acção", {...}}}}}}};
//   });
//
// Every page needs a live session, as on the platform.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/citius_fake.hpp"

namespace kestrova::testing {

struct FakeParty {
  std::string id;          // the tree entry's "id" attribute as written
  std::string entry_html;  // the entry's contents, e.g. "<b>Autor:</b> JOÃO SILVA"
  std::string detail_html;  // the body of its detail page
  int detail_status = 200;
  std::vector<FakeParty> dependants;  // listed in a "dependentes" list below it
};

// One file of an annex in a movement's document pop-up.
struct FakeFile {
  std::string value;
  std::string text;
  std::string token;  // its document link's "w" value
  bool selected = false;
};

// One annex: either a list of files or, without one, a single document.
struct FakeAnnex {
  std::string value;
  std::string text;
  std::vector<FakeFile> files;
  std::string token;  // the single document's "w" value
  bool selected = false;
};

struct FakePopup {
  // No annex list when `listed` is false: the first annex is what the page shows.
  bool listed = true;
  std::vector<FakeAnnex> annexes;
  int status = 200;
  bool error_page = false;
};

struct FakeMovement {
  std::string reference;
  std::string date = "12/03/2024";
  std::string act = "Despacho";
  std::string destination;
  std::string party;
  std::string quality;
  std::optional<std::string> popup_token;  // a key of Model::popups
  std::string doc_cell_extra;  // more of the third cell, e.g. " (2 anexos)"
};

struct FakeProcess {
  std::string id;
  std::string label;
  std::vector<FakeParty> parties;
  int parties_status = 200;
  std::string header_html;  // the case page's body; a plain header when empty
  int header_status = 200;
  std::vector<std::vector<FakeMovement>> history;  // pages, newest first
  int history_status = 200;
};

struct FakeDocument {
  int status = 200;
  std::string body;
};

struct FakeSection {
  std::string id;
  std::string label;
  std::vector<FakeProcess> processes;
  int status = 200;  // of its expansion
};

struct FakeCourt {
  std::string id;
  std::string label;
  std::vector<FakeSection> sections;
  int status = 200;  // of its expansion
};

struct FakeNotification {
  std::string origem, data_elaboracao, acto, tribunal, un_org, processo, especie, referencia;
};

class CitiusCases {
 public:
  struct Model {
    std::vector<FakeCourt> courts;
    std::vector<FakeNotification> notifications;
    int notifications_status = 200;
    std::map<std::string, FakePopup> popups;        // by token
    std::map<std::string, FakeDocument> documents;  // by token; others answer "%PDF-1.4 " + token
  };

  explicit CitiusCases(CitiusFake& fake);
  CitiusCases(const CitiusCases&) = delete;
  CitiusCases& operator=(const CitiusCases&) = delete;

  void update(const std::function<void(Model&)>& change);
  Model model() const;

  // Fixture pages, for reader tests too.
  static std::string processos_page(const std::vector<FakeCourt>& courts);
  static std::string sections_fragment(const FakeCourt& court);
  static std::string processes_fragment(const FakeSection& section);
  static std::string parties_page(const std::vector<FakeParty>& parties);
  static std::string notifications_page(const std::vector<FakeNotification>& rows);
  static std::string case_page(const FakeProcess& process);
  // One history page; `index` counts from 0, and all but the last page offer the next.
  static std::string history_page(const std::vector<std::vector<FakeMovement>>& pages, std::size_t index,
                                  std::string_view action);
  static std::string popup_page(const FakePopup& popup, std::string_view token, std::size_t annex, std::size_t file);

  // A raw query's value by name, percent-decoded.
  static std::optional<std::string> query_value(const RecordedRequest& request, std::string_view name);
  // A form body's value by name.
  static std::optional<std::string> form_value(const RecordedRequest& request, std::string_view name);

 private:
  Reply tree_elements(const RecordedRequest& request) const;
  Reply parties(const RecordedRequest& request) const;
  Reply party_detail(const RecordedRequest& request) const;
  Reply history(const RecordedRequest& request) const;
  Reply popup(const RecordedRequest& request) const;
  Reply document(const RecordedRequest& request) const;
  std::optional<FakeProcess> process_of(const RecordedRequest& request) const;

  mutable std::mutex mutex_;
  Model model_;
};

}  // namespace kestrova::testing
