/*
 * Runs the whole application on a background thread so a test can call commands and read the
 * replies from its own. send posts a numbered call to the backend, and answer searches the
 * recorded deliveries for the reply with that number; call joins the two, while ok and err also
 * check the outcome. Events come from the same record. The constructor returns once the backend
 * reports ready, and the destructor stops the loop and joins the thread.
 */
#pragma once
// The application's e-mail side on the headless driver, in this process: the
// real command table and permissions, an EmailState on a throwaway data
// folder with an in-memory secret store, and IMAP trust for the test CA given
// through the state (never through the environment).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "src/email/graph/settings.hpp"
#include "src/email/commands/state.hpp"
#include "src/lib/dispatch.hpp"
#include "tests/email/cache/cache_fixture.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace kestrova::email::testing {

using Json = nlohmann::ordered_json;

// Holds the result when ok is true and the error otherwise. The default, false with a null value,
// is what a timed-out call returns.
struct Answer {
  bool ok = false;
  Json value;
};

class EmailApp {
 public:
  // `graph`: how the Microsoft services are reached (a fake server).
  explicit EmailApp(const std::string& ca_pem, std::shared_ptr<const graph::Connection> graph = nullptr) {
    // The folder's path is copied into the callback, so it does not depend on this constructor's
    // scope.
    auto state = EmailState::create([dir = dir_.path()]() -> std::expected<std::filesystem::path, std::string> { return dir; },
                                    secrets_, std::move(graph));
    imap::Options options;
    options.extra_roots_pem = ca_pem;
    options.inactivity_timeout = std::chrono::seconds(10);
    // Has to happen before the state is moved into the builder.
    state.set_imap_options(options);
    fw::Builder builder;
    builder.manage(std::move(state));
    builder.invoke_handler(&dispatch_command);
    auto context = config::build_context();
    EXPECT_TRUE(context) << context.error();
    // Read before the context is moved into build; every call later gives it as its page URL.
    url_ = context->frontend_url.href();
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    // The app takes ownership of the backend, so this plain pointer is kept for the tests and is
    // valid only while app_ lives.
    backend_ = backend.get();
    app_.emplace(builder.build(std::move(*context), std::move(backend)).value());
    thread_ = std::thread([this] { (void)app_->run(); });
    // Waits for the loop on the other thread, so that no call is sent before the app can take it.
    EXPECT_TRUE(backend_->wait_ready(std::chrono::seconds(10)));
  }
  ~EmailApp() {
    // exit makes run return, and the join must follow before any member is destroyed: destroying a
    // thread that is still joinable ends the process.
    app_->exit(0);
    thread_.join();
  }

  // Sends a call; its id.
  int send(const std::string& cmd, Json args) {
    // Ids start at 1 and are never reused. The counter is a plain int, so calls should be sent
    // from one thread.
    const int id = ++next_id_;
    fw::IpcMessage m;
    m.cmd = cmd;
    m.body = std::move(args);
    m.callback = id;
    m.window = "main";
    m.webview = "main";
    m.page_url = url_;
    backend_->send(std::move(m));
    return id;
  }
  // Waits for the answer of call `id`.
  Answer answer(int id, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches from the start on each pass, so replies may arrive in any order and can be
      // collected long after the call was sent.
      for (const auto& d : backend_->delivered()) {
        const auto& msg = d.message;
        if (msg.callback == Json(id) &&
            (msg.kind == fw::Outgoing::Kind::answer_ok || msg.kind == fw::Outgoing::Kind::answer_err))
          return {msg.kind == fw::Outgoing::Kind::answer_ok, msg.value};
      }
      seen = backend_->delivered().size();
      // The 200 ms limit bounds each wait, so a reply that lands between the search and the count
      // is still found on the next pass.
      backend_->wait_delivered(seen + 1, std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "call " << id << " got no answer";
    return {};
  }
  Answer call(const std::string& cmd, Json args) { return answer(send(cmd, std::move(args))); }
  Json ok(const std::string& cmd, Json args) {
    Answer a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  std::string err(const std::string& cmd, Json args) {
    Answer a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " succeeded: " << a.value.dump();
    // A string error is returned without JSON quotes so tests can compare it directly; other
    // values come back as JSON text.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // The payloads of "email-sync" events so far, in order.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& d : backend_->delivered())
      if (d.message.kind == fw::Outgoing::Kind::event && d.message.event == "email-sync") out.push_back(d.message.value);
    return out;
  }
  EmailState& state() { return app_->state<EmailState>(); }
  std::filesystem::path cache_file() const { return dir_.path() / "email.sqlite"; }
  kestrova::testing::MemorySecretStore& secrets() { return *secrets_; }

 private:
  // Declared first and therefore destroyed last, so the data folder outlives the app that has
  // files in it.
  TempDir dir_;
  std::shared_ptr<kestrova::testing::MemorySecretStore> secrets_ =
      std::make_shared<kestrova::testing::MemorySecretStore>();
  fw::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<fw::App> app_;
  std::thread thread_;
  std::string url_;
  int next_id_ = 0;
};

// Builds the payload a test expects, with folder and providerMessageId null, for comparison with
// what events returns.
inline Json event(const std::string& account, const std::string& kind, const Json& message = nullptr) {
  return Json{{"accountId", account}, {"kind", kind}, {"folder", nullptr}, {"providerMessageId", nullptr},
              {"message", message}};
}

}  // namespace kestrova::email::testing
