#include "framework/ipc.hpp"

#include <atomic>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_core.hpp"

namespace fw {

struct Resolver::State {
  std::weak_ptr<AppCore> core;
  std::string cmd;
  std::string webview;
  Json callback;
  std::atomic<bool> answered{false};

  bool answer(Outgoing::Kind kind, Json value) {
    if (answered.exchange(true)) return false;
    if (auto app = core.lock()) {
      app->enqueue(webview, Outgoing{kind, callback, {}, std::move(value)});
    }
    return true;
  }

  // A call nobody answered must not leave the page's promise pending.
  ~State() {
    if (!answered) {
      answer(Outgoing::Kind::answer_err, fmt::format("command {} ended without an answer", cmd));
    }
  }
};

Resolver::Resolver(std::shared_ptr<AppCore> core, std::string cmd, std::string webview, Json callback)
    : state_(std::make_shared<State>()) {
  state_->core = core;
  state_->cmd = std::move(cmd);
  state_->webview = std::move(webview);
  state_->callback = std::move(callback);
  core->call_started();
}

bool Resolver::resolve(Json value) const {
  return state_ && state_->answer(Outgoing::Kind::answer_ok, std::move(value));
}

bool Resolver::reject(std::string_view text) const {
  return state_ && state_->answer(Outgoing::Kind::answer_err, Json(std::string(text)));
}

bool Resolver::answered() const { return !state_ || state_->answered; }

Invoke::Invoke(std::shared_ptr<AppCore> core, std::string cmd, InvokeBody body, std::string window,
               std::string webview, Caller origin, std::vector<const AccessEntry*> entries,
               Resolver resolver)
    : core_(std::move(core)),
      cmd_(std::move(cmd)),
      body_(std::move(body)),
      window_(std::move(window)),
      webview_(std::move(webview)),
      origin_(std::move(origin)),
      entries_(std::move(entries)),
      resolver_(std::move(resolver)) {}

Scope Invoke::command_scope() const { return core_->context_.authority->command_scope(entries_); }

Scope Invoke::global_scope() const {
  const std::string_view service = service_of(cmd_);
  const Scope* scope = core_->context_.authority->global_scope(service.empty() ? app_manifest_key : service);
  return scope ? *scope : Scope{};
}

App Invoke::app() const { return App(core_); }

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview, Json id)
    : core_(std::move(core)), webview_(std::move(webview)), id_(std::move(id)) {}

void Channel::send(Json message) const {
  core_->enqueue(webview_, Outgoing{Outgoing::Kind::channel, id_, {}, std::move(message)});
}

std::string_view service_of(std::string_view name) {
  if (!name.starts_with("plugin:")) return {};
  name.remove_prefix(7);
  return name.substr(0, name.find('|'));
}

}  // namespace fw
