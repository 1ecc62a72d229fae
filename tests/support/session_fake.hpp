#pragma once
// The desktop-session endpoint of the fake API server, as a small model:
// enrolment codes issue credentials for an account, the check answers the
// credential's account, and a sign-out (or revoke() from the test) ends it.
//
//   SessionServer sessions(api);                       // serves /desktop/v1/session
//   sessions.code("c-1", tenant, user);                // a code the page may send
//   ... sessions.revoke_all();                         // the server forgets them
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/support/api_fake.hpp"

namespace kestrova::testing {

class SessionServer {
 public:
  struct Account {
    std::string tenant_id;
    std::string user_id;
  };

  explicit SessionServer(ApiFake& api) {
    api.on("/desktop/v1/session", [this](const ApiRequest& r) { return handle(r); });
  }

  // Enrolling with `code` gives a fresh credential for the account.
  void code(const std::string& code, Account account) {
    std::lock_guard l(mutex_);
    codes_[code] = std::move(account);
  }
  // A credential the server accepts (as a kept grant of an earlier run).
  void accept(const std::string& credential, Account account) {
    std::lock_guard l(mutex_);
    live_[credential] = std::move(account);
  }
  void revoke_all() {
    std::lock_guard l(mutex_);
    live_.clear();
  }
  bool live(const std::string& credential) const {
    std::lock_guard l(mutex_);
    return live_.count(credential) > 0;
  }
  // The verifier of each enrolment, in order.
  std::vector<std::string> verifiers() const {
    std::lock_guard l(mutex_);
    return verifiers_;
  }

 private:
  ApiAnswer handle(const ApiRequest& r) {
    std::lock_guard l(mutex_);
    if (r.method == "POST") {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("code")) return ApiAnswer::json("{}", 400);
      auto it = codes_.find(body["code"].get<std::string>());
      if (it == codes_.end()) return ApiAnswer::json("{}", 403);
      verifiers_.push_back(body.value("verifier", ""));
      const std::string credential = "cred-" + std::to_string(++issued_);
      live_[credential] = it->second;
      codes_.erase(it);
      return ApiAnswer::json(nlohmann::json{{"credential", credential},
                                            {"tenantId", live_[credential].tenant_id},
                                            {"userId", live_[credential].user_id}}
                                 .dump());
    }
    const std::string auth = r.header("Authorization");
    const std::string credential = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    auto it = live_.find(credential);
    if (it == live_.end()) return ApiAnswer::json("{}", 401);
    if (r.method == "DELETE") {
      live_.erase(it);
      return ApiAnswer{204, "", {}, ApiAnswer::Fault::none, {}};
    }
    return ApiAnswer::json(nlohmann::json{{"tenantId", it->second.tenant_id}, {"userId", it->second.user_id}}.dump());
  }

  mutable std::mutex mutex_;
  std::map<std::string, Account> codes_;
  std::map<std::string, Account> live_;
  std::vector<std::string> verifiers_;
  int issued_ = 0;
};

}  // namespace kestrova::testing
