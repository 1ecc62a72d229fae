#pragma once
// A fake of the Microsoft identity platform and of Graph v1.0 on one fake
// HTTPS server (127.0.0.1, a port the system picks, the test CA).
//
//   kestrova::testing::GraphFake fake(ca);
//   fake.folder("", "F1", "Inbox", "inbox");           // top level
//   fake.folder("F1", "F2", "Clients");                // a child of F1
//   fake.message("m1", raw_rfc5322);
//   fake.delta("F1", {{.entries = {fake.entry("m1", "2025-07-02T09:00:00Z")}, .delta = true}});
//   ... graph code with identity_base() and graph_base() ...
//   EXPECT_EQ(fake.violations(), std::vector<std::string>{});
//
// Served:
// - POST /common/oauth2/v2.0/token: queued answers first, else 200 with the
//   current access token, a new refresh token ("RT-2", "RT-3", ...) and
//   expires_in 3600. A code exchange's verifier is checked against the
//   challenges given to expect_challenge().
// - GET /v1.0/me?$select=mail,userPrincipalName: the profile body.
// - GET /v1.0/me/mailFolders and /v1.0/me/mailFolders/{id}/childFolders:
//   the folder items in pages of page_size() with "@odata.nextLink".
// - GET /v1.0/me/mailFolders/{id}/messages/delta: the scripted pages; page
//   k's links carry "$skiptoken=k+1" (next) and "$deltatoken=k+1" (delta),
//   and either token selects page k+1.
// - GET /v1.0/me/mailFolders/{id}/messages?$orderby=...&$top=N&$filter=...:
//   the back-fill entries (newest first) received before the filter's date,
//   at most N (the lower bound is not applied: the client stops there).
// - GET /v1.0/me/messages/{id}/$value: the raw message, or 404.
// fail_next() answers pre-empt any of these, one per request, in order.
//
// Every Graph request must carry "Authorization: Bearer <access token>" and
// "Prefer: IdType="ImmutableId"" (401 or 400 otherwise); token requests must
// carry neither. Each breach is recorded in violations().
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_https_server.hpp"

namespace kestrova::testing {

class GraphFake {
 public:
  struct DeltaPage {
    std::vector<std::string> entries;  // JSON objects
    bool next = false;                 // "@odata.nextLink" to page k+1
    bool delta = false;                // "@odata.deltaLink" to page k+1
  };

  explicit GraphFake(const TestCa& ca);

  std::string identity_base() const { return server_.origin(); }
  std::string graph_base() const { return server_.origin() + "/v1.0"; }
  FakeHttpsServer& server() { return server_; }

  // The bearer token Graph accepts; the token endpoint hands it out.
  void access_token(std::string token);
  std::string access_token() const;
  void queue_token(int status, std::string body);
  // Once called, code exchanges must send the verifier of one of the
  // challenges given (else 400).
  void expect_challenge(std::string challenge);

  void profile(std::string body, int status = 200);

  void folder(const std::string& parent, const std::string& id, const std::string& name,
              std::optional<std::string> well_known = {});
  // An item given as JSON text, for items that are not well-formed folders.
  void folder_item(const std::string& parent, std::string json);
  void page_size(std::size_t n);

  void message(const std::string& id, std::string raw);
  static std::string entry(const std::string& id, const std::string& received);
  static std::string removed(const std::string& id);
  void delta(const std::string& folder, std::vector<DeltaPage> pages);
  // (id, receivedDateTime), newest first.
  void backfill(const std::string& folder, std::vector<std::pair<std::string, std::string>> entries);

  // The next request whose raw path is `path` gets this answer instead.
  void fail_next(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers = {});

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Request targets, without the origin ("GET /v1.0/me/mailFolders?...").
  std::vector<std::string> targets() const;
  std::vector<std::string> violations() const;
  // For a test that breaks a rule on purpose.
  void clear_violations();

 private:
  Reply answer(const RecordedRequest& r);
  Reply token(const RecordedRequest& r);
  Reply folders(const std::string& parent, const RecordedRequest& r);
  Reply delta_page(const std::string& folder, const RecordedRequest& r);
  Reply backfill_page(const std::string& folder, const RecordedRequest& r);

  FakeHttpsServer server_;
  mutable std::mutex mutex_;
  std::string access_token_ = "AT-1";
  int refresh_serial_ = 1;
  std::vector<std::pair<int, std::string>> token_queue_;
  std::set<std::string> challenges_;
  std::pair<std::string, int> profile_{R"({"mail":"ana@firma.pt"})", 200};
  std::vector<std::string> folder_order_;  // every parent met, for child routes
  std::map<std::string, std::vector<std::string>> folders_;
  std::size_t page_size_ = 100;
  std::map<std::string, std::string> messages_;
  std::map<std::string, std::vector<DeltaPage>> deltas_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> backfills_;
  std::map<std::string, std::vector<Reply>> failures_;
  std::vector<std::string> violations_;
};

}  // namespace kestrova::testing
